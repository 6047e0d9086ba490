// The metrics file's text on its own: label escaping, the last success
// read back, what is left out when the report does not have it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tools/ctl/MetricsFile.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Works on text in memory, with no file on disk: FormatMetrics renders a MetricsRun, LastSuccessIn
// parses a timestamp back out of such text, and EscapeLabelValue prepares label values. The
// optional second argument of FormatMetrics carries an earlier success time into the text of a
// failed run, so the value outlives the run that set it. A time, size or answer that is missing
// gives no sample at all, which the negative matches check.
TEST(MetricsFileText, EscapesLabelValues) {
    struct Case {
        std::string value, escaped;
    };
    // The invalid byte 0xff becomes U+FFFD (ef bf bd), while the valid two-byte c3 a9 passes
    // unchanged. The literals are split before "b" because a hex escape would otherwise take it as
    // one more hex digit.
    const Case cases[] = {
        {"alpha", "alpha"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ctl::EscapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(MetricsFileText, LastSuccessIsReadBackForItsCommandOnly) {
    ctl::MetricsRun run;
    run.command = "backup";
    run.exitCode = 0;
    run.result = "ok";
    run.startSeconds = 1700000000.25;
    // Half a second is exact in binary, so the value can be compared for equality after its trip
    // through text.
    run.endSeconds = 1700000012.5;
    const std::string text = ctl::FormatMetrics(run, std::nullopt);
    EXPECT_EQ(ctl::LastSuccessIn(text, "backup"), 1700000012.5);
    EXPECT_EQ(ctl::LastSuccessIn(text, "verify"), std::nullopt);
    // The second line has the right metric name and label, but "x" is no number, so the result is
    // nullopt.
    EXPECT_EQ(ctl::LastSuccessIn("garbage\ndbbackup_last_success_timestamp_seconds{command=\"backup\"} x\n",
                                 "backup"),
              std::nullopt);

    run.exitCode = 1;
    run.result = "timeout";
    // The run still has its own end time, 1700000012.5, but exit code 1 keeps it out: the earlier
    // success is what comes back.
    const std::string failed = ctl::FormatMetrics(run, 1600000000.0);
    EXPECT_EQ(ctl::LastSuccessIn(failed, "backup"), 1600000000.0);
    const std::string never = ctl::FormatMetrics(run, std::nullopt);
    EXPECT_THAT(never, Not(HasSubstr("dbbackup_last_success_timestamp_seconds")));
}

TEST(MetricsFileText, LeavesOutWhatTheReportDoesNotHave) {
    ctl::MetricsRun run;
    run.command = "backup";
    run.exitCode = 1;
    run.result = "timeout";
    run.report = nlohmann::json{{"clean_at_ms", nullptr},
                                {"released_at_ms", 1700000000000},
                                {"hosts", {{{"name", "a"}, {"answer", 1207888202}, {"wait_ms", 600000}},
                                           {{"name", "b"}, {"answer", nullptr}, {"wait_ms", nullptr}}}}};
    const std::string text = ctl::FormatMetrics(run, std::nullopt);
    // The release time alone gives no hold sample. The "{" ties the match to a sample with labels,
    // so the bare name elsewhere in the text would not fail the test.
    EXPECT_THAT(text, Not(HasSubstr("dbbackup_hold_seconds{")));
    EXPECT_THAT(text, Not(HasSubstr("dbbackup_backup_size_bytes{")));
    // 600000 ms is written as seconds with three decimals.
    EXPECT_THAT(text, HasSubstr("dbbackup_host_wait_seconds{command=\"backup\",host=\"a\"} 600.000\n"));
    EXPECT_THAT(text, Not(HasSubstr("dbbackup_host_wait_seconds{command=\"backup\",host=\"b\"}")));
    // Both hosts get a clean sample of 0, even b with its null answer; the wait and the answer
    // code are left out for b instead.
    EXPECT_THAT(text, HasSubstr("dbbackup_host_clean{command=\"backup\",host=\"a\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("dbbackup_host_clean{command=\"backup\",host=\"b\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("dbbackup_host_answer_code{command=\"backup\",host=\"a\"} 1207888202\n"));
    EXPECT_THAT(text, Not(HasSubstr("dbbackup_host_answer_code{command=\"backup\",host=\"b\"}")));
}

}  // namespace
