// The test server itself: a server that cannot start fails with what its
// programs said, and a server is stopped when its fixture goes.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include "pgfixture/PgServer.h"
#include "support/Eventually.h"
#include "support/ScratchDir.h"

namespace {

// True while pid is a live process: a zombie waiting for its reaper (the
// server's parent is init) counts as gone.
bool Alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return stat && field != "Z";
}

TEST(PgFixture, ServerThatCannotStartFailsWithItsLog) {
    testsupport::ScratchDir bin;
    const std::string initdb = bin.File("initdb");
    std::ofstream(initdb) << "#!/bin/sh\necho 'initdb: the disk is on fire' >&2\nexit 1\n";
    chmod(initdb.c_str(), 0755);
    chmod(bin.Path().c_str(), 0755);
    setenv("DBBACKUP_PG_BINDIR", bin.Path().c_str(), 1);

    pgfixture::PgServer server;
    EXPECT_FALSE(server.Start());
    unsetenv("DBBACKUP_PG_BINDIR");
    EXPECT_NE(server.Error().find("initdb failed"), std::string::npos) << server.Error();
    EXPECT_NE(server.Error().find("the disk is on fire"), std::string::npos) << server.Error();
}

TEST(PgFixture, ServerIsStoppedAndRemovedWhenTheFixtureGoes) {
    std::string dir;
    long pid = 0;
    {
        pgfixture::PgServer server;
        ASSERT_TRUE(server.Start()) << server.Error();
        dir = server.Dir();
        std::ifstream(server.DataDir() + "/postmaster.pid") >> pid;
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(Alive(pid));
    }
    // pg_ctl returns once the pid file is gone, a moment before the
    // process itself ends.
    (void)dbftest::Eventually([&] { return !Alive(pid); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
    EXPECT_FALSE(Alive(pid)) << "the server still runs";
    struct stat info;
    EXPECT_NE(stat(dir.c_str(), &info), 0) << dir << " is left behind";
}

}  // namespace
