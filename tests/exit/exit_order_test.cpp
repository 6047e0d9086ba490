// Process exit is safe whatever the order of the first guard frame and the
// first use of the reliable-event service: the helper exits while a poll is
// inside the service and must end with status 0.
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

class ExitOrder : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitOrder, ExitWithAPollInsideTheServiceEndsCleanly) {
    const std::string helper = DBBACKUP_EXIT_HELPER;
    std::string order = GetParam();
    char* argv[] = {const_cast<char*>(helper.c_str()), &order[0], nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ExitOrder, ::testing::Values("guard-first", "service-first"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.param[0] == 'g' ? std::string("GuardFirst") : std::string("ServiceFirst");
                         });

// Another thread of the host unloads the module while the process exits:
// during the periodic tasks' exit quiesce (which must not then use the
// poller the unload freed), and after the process was marked as exiting
// but before that quiesce (the poller must stop before its code goes).
class ExitUnload : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitUnload, UnloadOnAnotherThreadWhileExitingEndsCleanly) {
    const std::string helper = DBBACKUP_EXIT_UNLOAD_HELPER;
    std::string module = DBBACKUP_MODULE;
    std::string when = GetParam();
    char* argv[] = {const_cast<char*>(helper.c_str()), &module[0], &when[0], nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(BothMoments, ExitUnload, ::testing::Values("during-exit-quiesce", "before-exit-quiesce"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.param[0] == 'd' ? std::string("DuringTheExitQuiesce")
                                                         : std::string("BeforeTheExitQuiesce");
                         });

}  // namespace
