// Faults of the clock database during a backup: the file removed, locked by
// another connection, corrupted, and finally restored. The real poller reads
// the SQLite clock; it must keep the last clock it read through every fault
// (so a suspended function stays suspended and the controller's answer
// stays right) and pick up the restored database at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbbackupframe/detail/DBBackupCommands.h"
#include "dbbackupframe/DBBackupGuard.h"
#include "support/Eventually.h"
#include "support/GuardFixture.h"
#include "support/ScratchDir.h"

using DBBACKUP_FRAME::DBBackupGuard;
using FrameUtil::SqliteBackupClock;
using NSTE_util::BackupPauseCall;
using testsupport::ReadWholeFile;
using testsupport::ScratchDir;
using testsupport::WriteWholeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Lines = std::vector<std::string>;

// Whole seconds of the exact real-time clock, the one SQLite's 'now' reads.
// std::time() may read a coarser clock that lags it by a tick at a second
// boundary.
std::int64_t Now() {
    return static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::uint64_t Polls() {
    const std::vector<LogTask::Status> running = LogTask::Running();
    return running.empty() ? 0 : running[0].runs;
}

// Waits until the poller has completed n more polls.
bool PollsPass(std::uint64_t n) {
    const std::uint64_t target = Polls() + n;
    return dbftest::Eventually([target] { return Polls() >= target; });
}

std::string RandomBytes(std::size_t size) {
    std::mt19937 random(987);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

bool HasLine(const Lines& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

bool HasLineContaining(const Lines& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class ClockFaultTest : public dbftest::GuardTest {
protected:
    void SetUp() override {
        GuardTest::SetUp();
        path = dir.File("clock.db");
        // Real wait steps would make each Suspent step last 3 s.
        dbftest::WaitSteps::Install([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }

    std::string FailureLine(const std::string& message) const {
        return "[CFrameStoreProc::GetTimeDiffForDbBackup] clock database " + path + ": " + message;
    }

    ScratchDir dir;
    std::string path;
};

TEST_F(ClockFaultTest, PollerKeepsTheLastClockThroughFaultsAndRecoversOnRestore) {
    // A backup announced 100 s ago; the restored copy will carry one
    // announced 2500 s ago, so its clock is told apart from the first.
    ASSERT_EQ(SqliteBackupClock::Announce(path, Now() - 100), 0u);
    const std::string announced = ReadWholeFile(path);
    const std::string restoredCopy = dir.File("restored.db");
    ASSERT_EQ(SqliteBackupClock::Announce(restoredCopy, Now() - 2500), 0u);
    FrameUtil::SetBackupClockSource(std::make_shared<SqliteBackupClock>(path, 20));

    Frame().SuspendRelEvtOnBackup();
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));  // a poll every 30 ms
    ASSERT_TRUE(PollsPass(1));
    ASSERT_GE(Proxy().GetTimeFlag(), 100);
    ASSERT_LT(Proxy().GetTimeFlag(), 600);

    // An application function that the backup blocks suspends itself, and
    // the controller's clean-environment is answered clean.
    std::atomic<bool> suspended{false};
    std::atomic<bool> resumed{false};
    std::thread function([&] {
        DBBackupGuard guard("NightlyImport");
        if (guard.IsBlocked()) {
            suspended.store(true);
            guard.Suspend();
        }
        resumed.store(true);
    });
    ASSERT_TRUE(dbftest::Eventually([&] { return suspended.load() && Read().suspended.size() == 1; }));
    asn_frame_dbbackup::AsnCleanEnvReq req;
    asn_frame_dbbackup::AsnCleanEnvRes res;
    DBBACKUP_FRAME::OnAsnCleanEnvReq(&req, &res, nullptr);
    EXPECT_EQ(res.result.Value(), asn_frame_dbbackup::kResultClean);

    struct Fault {
        const char* name;
        std::function<void()> apply;
        std::string message;  // as SQLite words the failed read
    };
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> locker(nullptr, &sqlite3_close_v2);
    const Fault faults[] = {
        {"removed", [&] { ASSERT_EQ(std::remove(path.c_str()), 0); }, "unable to open database file"},
        {"locked",
         [&] {
             WriteWholeFile(path, announced);
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
             locker.reset(db);
             ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         },
         "database is locked"},
        {"corrupted",
         [&] {
             locker.reset();
             WriteWholeFile(path, RandomBytes(announced.size()));
         },
         "file is not a database"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        trace->Clear();
        fault.apply();
        ASSERT_TRUE(dbftest::Eventually([&] { return HasLine(trace->Texts(), FailureLine(fault.message)); }))
            << "the failed read is traced";
        const std::int32_t kept = Proxy().GetTimeFlag();
        ASSERT_TRUE(PollsPass(3));

        EXPECT_EQ(Proxy().GetTimeFlag(), kept) << "failed polls keep the last clock";
        EXPECT_GE(kept, 100);
        EXPECT_TRUE(Proxy().IsBlock());
        EXPECT_FALSE(resumed.load()) << "the function stays suspended";
        EXPECT_EQ(Read().suspended.size(), 1u);
        EXPECT_TRUE(HasLine(trace->Texts(), "[CheckTimeFlag] block m_nTimeFromDbBackup: -1"))
            << "a failed poll still pauses, with its own preset value";
    }

    // Restored from a copy, moved into place in one step: the next poll
    // reads it, and the overdue backup resumes events and releases the
    // suspended function.
    trace->Clear();
    NSTE_util::ProcessReliableEventService().ClearBackupCalls();
    ASSERT_EQ(std::rename(restoredCopy.c_str(), path.c_str()), 0);
    ASSERT_TRUE(dbftest::Eventually([&] { return resumed.load(); }));
    function.join();

    EXPECT_GE(Proxy().GetTimeFlag(), 2500);
    const Lines lines = trace->Texts();
    EXPECT_TRUE(HasLine(lines, "[CFrameStoreProc::GetTimeDiffForDbBackup] clock database " + path +
                                   " readable again"));
    EXPECT_TRUE(HasLineContaining(lines, "[CheckTimeFlag] dbbackup timeout m_nTimeFromDbBackup: 25"));
    EXPECT_FALSE(HasLineContaining(lines, ": file is not a database"));
    const auto calls = Calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](const BackupPauseCall& c) { return c.kind == BackupPauseCall::Resume; }));
    EXPECT_THAT(Read().running, IsEmpty());
    EXPECT_THAT(Read().suspended, IsEmpty());

    // The backup is cleared in the database: the clock follows.
    ASSERT_EQ(SqliteBackupClock::Clear(path), 0u);
    EXPECT_TRUE(dbftest::Eventually([&] { return Proxy().GetTimeFlag() == -1; }));
}

}  // namespace
