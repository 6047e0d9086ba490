#pragma once
// A GoogleTest fixture with a running PostgreSQL server. A server that
// cannot start fails the test with its log: tests on the server never skip.
#include <gtest/gtest.h>

#include "pgfixture/PgServer.h"

namespace pgfixture {

class PgServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_pg.Start()) << m_pg.Error(); }

    PgServer m_pg;
};

}  // namespace pgfixture
