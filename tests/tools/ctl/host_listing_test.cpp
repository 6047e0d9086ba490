// The controller's side of the function listing: parsing the module's
// lines, and hosts that cannot give a listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/ovex/OvexCommand.h"
#include "channel/ControlServer.h"
#include "support/ScratchDir.h"
#include "support/StatusText.h"
#include "tools/common/FuncListing.h"
#include "tools/ctl/HostListing.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Takes the listing format from raw lines to results. The marker strings and two line builders
// supply the rows of a case table, and one parameterised test parses each row and compares either
// the handle lists or the error text. A valid listing is the running section, then the suspended
// one, each between its begin and end marker; the holding handles are worked out from both. The
// other tests fill a listing by hand for the JSON, or ask for one at a socket path in a scratch
// directory.
const std::string kRunBegin = "[TraceAppFuncHandle.m_vecAppFuncHandle] begin ------------------";
const std::string kRunEnd = "[TraceAppFuncHandle.m_vecAppFuncHandle] end ------------------";
// The parser matches this text, so m_vecSuspentFuncHandle must be spelled exactly as it expects,
// here and in Sus, or the valid cases fail.
const std::string kSusBegin = "[TraceAppFuncHandle.m_vecSuspentFuncHandle] begin ------------------";
const std::string kSusEnd = "[TraceAppFuncHandle.m_vecSuspentFuncHandle] end ------------------";

// Run("Work_1") gives "[TraceAppFuncHandle.m_vecAppFuncHandle][listing]: Work_1". The default
// label has to equal the kFuncListingLabel handed to the parser; other_label passes an empty one
// to get its line refused.
std::string Run(const std::string& handle, const std::string& label = "listing") {
    return "[TraceAppFuncHandle.m_vecAppFuncHandle][" + label + "]: " + handle;
}
std::string Sus(const std::string& handle, const std::string& label = "listing") {
    return "[TraceAppFuncHandle.m_vecSuspentFuncHandle][" + label + "]: " + handle;
}

struct Case {
    const char* name;
    std::vector<std::string> lines;
    // False tells the parser that the host cut the listing off: running out of lines is then
    // accepted and the handles read so far are kept. With true the same shortage is an error.
    bool complete;
    // Holding is running less suspended: Work_1 and Stubborn_2 running with Work_1 suspended
    // leaves Stubborn_2. Order counts in the comparison.
    std::vector<std::string> running, suspended, holding;
    std::string error;  // empty: parses
};

// Test names show the case name only.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The rows copy the marker strings during start-up, and globals of one source file are initialised
// in order of definition, so the markers must stay above this table.
const Case kCases[] = {
    {"empty_registries", {kRunBegin, kRunEnd, kSusBegin, kSusEnd}, true, {}, {}, {}, ""},
    {"one_suspended_one_holding",
     {kRunBegin, Run("Work_1"), Run("Stubborn_2"), kRunEnd, kSusBegin, Sus("Work_1"), kSusEnd},
     true,
     {"Work_1", "Stubborn_2"},
     {"Work_1"},
     {"Stubborn_2"},
     ""},
    {"suspended_without_running_twin",
     {kRunBegin, Run("A_1"), kRunEnd, kSusBegin, Sus("B_2"), kSusEnd},
     true,
     {"A_1"},
     {"B_2"},
     {"A_1"},
     ""},
    {"handle_with_brackets_and_colon",
     {kRunBegin, Run("f]: x_1"), kRunEnd, kSusBegin, kSusEnd},
     true,
     {"f]: x_1"},
     {},
     {"f]: x_1"},
     ""},
    {"cut_short_by_the_host", {kRunBegin, Run("A_1"), Run("B_2")}, false, {"A_1", "B_2"}, {}, {"A_1", "B_2"}, ""},
    {"ends_early", {kRunBegin, Run("A_1"), kRunEnd}, true, {}, {}, {}, "the listing ends early, after 3 lines"},
    {"other_label", {kRunBegin, Run("A_1", "")}, true, {}, {}, {}, "line 2 of the listing is out of place"},
    {"sections_swapped", {kSusBegin, kSusEnd, kRunBegin, kRunEnd}, true, {}, {}, {}, "line 1 of the listing"},
    {"entry_outside_section", {Run("A_1")}, true, {}, {}, {}, "line 1 of the listing is out of place"},
    {"suspended_entry_in_running_section",
     {kRunBegin, Sus("A_1"), kRunEnd, kSusBegin, kSusEnd},
     true, {}, {}, {}, "line 2 of the listing is out of place"},
    {"trailing_line", {kRunBegin, kRunEnd, kSusBegin, kSusEnd, kSusEnd}, true, {}, {}, {}, "line 5"},
};

class ListingTable : public ::testing::TestWithParam<Case> {};

TEST_P(ListingTable, Parses) {
    const Case& c = GetParam();
    ctl::FuncListing listing;
    std::string error;
    const bool ok = ctl::ParseFuncListing(c.lines, tools::kFuncListingLabel, c.complete, listing, error);
    // Rows that expect an error end here, with the text matched as a substring; whatever the
    // parser left in the listing is not checked.
    if (!c.error.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_THAT(error, HasSubstr(c.error));
        return;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(listing.running, c.running);
    EXPECT_EQ(listing.suspended, c.suspended);
    EXPECT_EQ(listing.Holding(), c.holding);
}

INSTANTIATE_TEST_SUITE_P(Lines, ListingTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HostListing, JsonHasTheListsAndTheHolding) {
    ctl::FuncListing listing;
    listing.running = {"W_1", "S_2"};
    listing.suspended = {"W_1"};
    // The whole text is compared, so key order and spacing count too. S_2 is holding because only
    // W_1 is suspended.
    EXPECT_EQ(ctl::ToJson(listing).dump(),
              R"({"holding":["S_2"],"omitted":0,"running":["W_1","S_2"],"suspended":["W_1"]})");
}

// A host built before the listing existed: the same channel and dispatch,
// without the listing command (this test program registers no command).
TEST(HostListing, OlderHostSaysListingNotAvailable) {
    testsupport::ScratchDir dir;
    const std::string socket = dir.File("old.sock");
    ovexctl::ControlServer::Options options;
    // Requests go on to OvexDispatchCommand unchanged, so the reply to an unregistered command is
    // the real dispatcher's and not one made up for the test.
    options.dispatch = [](std::uint32_t code, const std::uint8_t* body, std::size_t length,
                          std::vector<std::uint8_t>& response, std::string& error) -> std::uint32_t {
        return static_cast<std::uint32_t>(OvexDispatchCommand(code, body, length, response, error));
    };
    ovexctl::ControlServer server(options);
    std::string error;
    ASSERT_TRUE(testsupport::Ok(server.Start(socket), error)) << error;

    ctl::FuncListing listing;
    EXPECT_EQ(ctl::AskFuncListing(socket, std::chrono::seconds(5), listing, error), ctl::ListingStatus::NotAvailable);
    EXPECT_EQ(error, "listing not available: " + socket + " does not serve the function listing (an older host)");
    server.Stop();
}

TEST(HostListing, UnreachableHostFailsNamingTheSocket) {
    testsupport::ScratchDir dir;
    // Nothing creates this file, so the attempt ends with the system's own "No such file or
    // directory", which must reach the caller's message.
    const std::string socket = dir.File("none.sock");
    ctl::FuncListing listing;
    std::string error;
    EXPECT_EQ(ctl::AskFuncListing(socket, std::chrono::seconds(5), listing, error), ctl::ListingStatus::Failed);
    EXPECT_THAT(error, HasSubstr("cannot get the function listing from " + socket));
    EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

}  // namespace
