// The --version text carries the versions the build configured.
#include <gtest/gtest.h>

#include "tools/common/Version.h"

namespace {

// Compares the strings from tools/common/Version.h with macros set by the build.
TEST(Version, TextNamesProgramProjectAndSoname) {
    EXPECT_STREQ(tools::ProjectVersion(), DBBACKUP_TEST_PROJECT_VERSION);
    EXPECT_EQ(tools::LibrarySoname(), DBBACKUP_TEST_LIBRARY_SONAME);
    EXPECT_EQ(tools::VersionText("dbbackupctl"), std::string("dbbackupctl ") + DBBACKUP_TEST_PROJECT_VERSION + "\n" +
                                                     DBBACKUP_TEST_LIBRARY_SONAME + " (SONAME version " +
                                                     tools::LibrarySoVersion() + ")\n");
    // LibrarySoVersion() is on the expected side above as well, so a wrong number there is caught
    // by this comparison with the SONAME.
    EXPECT_EQ(std::string(DBBACKUP_TEST_LIBRARY_SONAME), std::string("libdbbackupframe.so.") + tools::LibrarySoVersion());
}

}  // namespace
