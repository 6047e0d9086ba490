// The controller's TLS files: each from its option, else from its
// environment variable; all three or none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools/common/Args.h"
#include "tools/ctl/ControllerTls.h"

namespace {

// Checks how ctl::ResolveControllerTls picks the certificate, key and CA paths. A case gives three
// options and three environment values; the test puts the latter into the real environment,
// resolves, and compares the paths or looks for part of the tools::UsageError text. An option wins
// over the variable for its own file alone, so a set may be mixed from both sources, and a set
// that is still incomplete is refused.
struct TlsCase {
    const char* name;
    std::vector<std::string> options;  // cert, key, ca ("" for not given)
    std::vector<std::string> env;      // DBBACKUPCTL_TLS_CERT, _KEY, _CA ("" for unset)
    std::vector<std::string> expected;  // cert, key, ca; empty: a usage error
    const char* errorPart;
};

void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class ControllerTls : public ::testing::TestWithParam<TlsCase> {
protected:
    // Runs after failed cases too, so no path stays behind in the environment for other tests.
    void TearDown() override {
        for (const char* name : {ctl::kTlsCertVariable, ctl::kTlsKeyVariable, ctl::kTlsCaVariable}) ::unsetenv(name);
    }
};

TEST_P(ControllerTls, ResolvesOptionsOverEnvironment) {
    const TlsCase& c = GetParam();
    const char* names[] = {ctl::kTlsCertVariable, ctl::kTlsKeyVariable, ctl::kTlsCaVariable};
    for (int i = 0; i < 3; ++i) {
        // An empty entry removes the variable instead of skipping it, as the environment of the
        // test run may already hold one.
        if (c.env[i].empty()) {
            ::unsetenv(names[i]);
        } else {
            ::setenv(names[i], c.env[i].c_str(), 1);
        }
    }
    // An empty list is not the same as three empty strings: the case none expects the latter, a
    // valid result without TLS.
    if (c.expected.empty()) {
        try {
            ctl::ResolveControllerTls(c.options[0], c.options[1], c.options[2]);
            FAIL() << "no usage error";
        } catch (const tools::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.errorPart), std::string::npos) << e.what();
        }
        return;
    }
    const ovexctl::TlsFiles files = ctl::ResolveControllerTls(c.options[0], c.options[1], c.options[2]);
    EXPECT_EQ(files.certFile, c.expected[0]);
    EXPECT_EQ(files.keyFile, c.expected[1]);
    EXPECT_EQ(files.caFile, c.expected[2]);
    // A resolved set is complete or empty, so the certificate alone tells which answer to expect.
    EXPECT_EQ(ctl::HasTlsFiles(files), !c.expected[0].empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControllerTls,
    ::testing::Values(
        TlsCase{"none", {"", "", ""}, {"", "", ""}, {"", "", ""}, ""},
        TlsCase{"options", {"c.pem", "c.key", "ca.pem"}, {"", "", ""}, {"c.pem", "c.key", "ca.pem"}, ""},
        TlsCase{"environment", {"", "", ""}, {"e.pem", "e.key", "eca.pem"}, {"e.pem", "e.key", "eca.pem"}, ""},
        TlsCase{"option_wins_per_file",
                {"c.pem", "", ""},
                {"e.pem", "e.key", "eca.pem"},
                {"c.pem", "e.key", "eca.pem"},
                ""},
        TlsCase{"only_a_certificate",
                {"c.pem", "", ""},
                {"", "", ""},
                {},
                "missing --tls-key (or DBBACKUPCTL_TLS_KEY), --tls-ca"},
        TlsCase{"no_ca", {"", "", ""}, {"e.pem", "e.key", ""}, {}, "missing --tls-ca (or DBBACKUPCTL_TLS_CA)"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

}  // namespace
