// The connection-pool shells and the connection guard.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "frameutil/CDBConnectionGuard.h"
#include "frameutil/CDBConnectionPool.h"
#include "frameutil/DBConnectionPool.h"
#include "platform/dbaccess/RWDBAccess.h"

namespace {

using FrameUtil::CDBConnectionGuard;
using FrameUtil::CDBConnectionPool;
using FrameUtil::DBConnectionPool;

// A pool that keeps the default SetMaxCapacity and counts what it hands out.
class CountingPool : public CDBConnectionPool {
public:
    // An attempt is counted even when the pool is empty. The connection handed out is a member of
    // the pool, so it is not the caller's to delete and the pool must outlive any guard on it.
    RWDBConnection* CheckOut() override {
        ++m_nCheckOuts;
        return m_bEmpty ? nullptr : &m_connection;
    }
    void Checkin(RWDBConnection*) override { ++m_nCheckins; }
    // A fixed value, large enough to stand apart from the lease number and the status in the
    // assignment test.
    std::uint32_t NumOfIdleConn() override { return 1000; }
    std::uint32_t Capacity() const override { return m_nCapacity; }
    // Stores the value as given. SetMaxCapacity is left alone, so calls to it reach the default of
    // the base class.
    void SetCapacity(std::uint32_t nCapacity) override { m_nCapacity = nCapacity; }

    RWDBConnection m_connection;
    std::uint32_t m_nCapacity = 0;
    int m_nCheckOuts = 0;
    int m_nCheckins = 0;
    bool m_bEmpty = false;
};

TEST(ConnectionPool, DefaultSetMaxCapacityChangesNothing) {
    CountingPool pool;
    pool.SetCapacity(8);
    CDBConnectionPool& base = pool;
    // One value below the capacity of 8 and one above it, so neither lowering nor raising can go
    // unnoticed.
    base.SetMaxCapacity(2);
    base.SetMaxCapacity(20);
    EXPECT_EQ(base.Capacity(), 8u);
}

TEST(ConnectionPool, BaseAssignmentCopiesNothingAndReturnsTheTarget) {
    CountingPool target;
    target.SetCapacity(3);
    CountingPool source;
    source.SetCapacity(9);
    CDBConnectionPool& base = target;
    // Through the base reference just the base part is assigned, so the target keeps its own 3 and
    // does not take over the source's 9.
    EXPECT_EQ(&(base = source), &base);
    EXPECT_EQ(target.Capacity(), 3u);
}

TEST(ConnectionPool, CopiesKeepTheMemberAndAssignmentReturnsTheTarget) {
    const DBConnectionPool source(5);
    const DBConnectionPool copy(source);
    EXPECT_EQ(copy.Capacity(), 5u);
    DBConnectionPool target(9);
    // Starting from 9, the target shows by its 5 that the member was really copied.
    EXPECT_EQ(&(target = source), &target);
    EXPECT_EQ(target.Capacity(), 5u);
    EXPECT_EQ(source.Capacity(), 5u);
}

TEST(ConnectionPool, FrameworkPoolOpensAConnectionPerCheckOut) {
    DBConnectionPool pool(4);
    CDBConnectionPool& base = pool;
    RWDBConnection* a = base.CheckOut();
    RWDBConnection* b = base.CheckOut();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two check-outs with no check-in between them must not share a connection.
    EXPECT_NE(a, b);
    EXPECT_EQ(base.NumOfIdleConn(), 0u);
    base.Checkin(a);
    base.Checkin(b);
    // Unlike the default in the base class, this pool treats the value as an upper bound: 2 cuts
    // the capacity of 4 down, while 6 later leaves it at 2.
    base.SetMaxCapacity(2);
    EXPECT_EQ(base.Capacity(), 2u);
    base.SetMaxCapacity(6);
    EXPECT_EQ(base.Capacity(), 2u);
    RWDBTable table;
    pool.GetDBTable("accounts", table);
    EXPECT_EQ(table.Name(), "accounts");
}

TEST(ConnectionGuard, WithoutArgumentsHoldsNothing) {
    CDBConnectionGuard guard;
    EXPECT_EQ(guard.Status(), CDBConnectionGuard::kNoPool);
    // Lease 0 stands for no lease.
    EXPECT_EQ(guard.LeaseId(), 0u);
    EXPECT_EQ(guard.Connection(), nullptr);
}

// The check-in comes from the guard's destructor, so the count must be 0 inside the scope and 1
// after it.
TEST(ConnectionGuard, HoldsTheConnectionForItsScope) {
    CountingPool pool;
    {
        CDBConnectionGuard guard(&pool);
        EXPECT_EQ(guard.Status(), CDBConnectionGuard::kConnectionHeld);
        EXPECT_EQ(guard.Connection(), &pool.m_connection);
        EXPECT_EQ(guard.IdleConnAtCheckout(), 1000u);
        EXPECT_EQ(pool.m_nCheckins, 0);
    }
    EXPECT_EQ(pool.m_nCheckOuts, 1);
    EXPECT_EQ(pool.m_nCheckins, 1);
}

TEST(ConnectionGuard, PoolWithoutConnectionLeavesNothingToCheckIn) {
    CountingPool pool;
    // Makes CheckOut() return null. The guard must remember that it got nothing, since checking in
    // a null connection would count here.
    pool.m_bEmpty = true;
    {
        CDBConnectionGuard guard(&pool);
        EXPECT_EQ(guard.Status(), CDBConnectionGuard::kPoolGaveNone);
        EXPECT_EQ(guard.Connection(), nullptr);
    }
    EXPECT_EQ(pool.m_nCheckins, 0);
}

TEST(ConnectionGuard, AssignmentKeepsTheThreeValuesInOrderAndChecksInOnce) {
    CountingPool pool;
    {
        CDBConnectionGuard source(&pool);
        // Three different values, so that a mix-up of members shows.
        const std::set<std::uint32_t> values = {source.LeaseId(), source.Status(),
                                                source.IdleConnAtCheckout()};
        // With two equal values, an assignment that swapped those members would still pass the
        // comparisons below.
        ASSERT_EQ(values.size(), 3u);
        {
            // Declared in an inner scope so that the copy dies before the source, which is the
            // order that could lead to a double check-in.
            CDBConnectionGuard target;
            EXPECT_EQ(&(target = source), &target);
            EXPECT_EQ(target.LeaseId(), source.LeaseId());
            EXPECT_EQ(target.Status(), source.Status());
            EXPECT_EQ(target.IdleConnAtCheckout(), source.IdleConnAtCheckout());
            EXPECT_EQ(target.Connection(), &pool.m_connection);
        }
        // The copy closed the shared lease; the source finds it closed.
        EXPECT_EQ(pool.m_nCheckins, 1);
        // The source must not hand out a connection that has already gone back to the pool.
        EXPECT_EQ(source.Connection(), nullptr);
    }
    // The source has been destroyed as well by now, and the count stays at 1.
    EXPECT_EQ(pool.m_nCheckins, 1);
}

}  // namespace
