/*
 * Checks the status and result types: the code and text of a status, the context put in front of
 * it, its making from a caught exception, and the rule that a result holds either a value or a
 * failure. Converted runs a throwing function and catches what comes out, so the exception cases
 * read as plain comparisons of two statuses. The tests share no state and can run in any order.
 */
#include "base/Status.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using dbbackup::Result;
using dbbackup::Status;
using dbbackup::StatusCode;

struct FactoryCase {
    Status status;
    StatusCode code;
    const char* name;
};

TEST(Status, EachFactoryGivesItsCodeAndKeepsTheMessage) {
    const FactoryCase cases[] = {
        {Status::InvalidArgument("m"), StatusCode::kInvalidArgument, "invalid argument"},
        {Status::NotFound("m"), StatusCode::kNotFound, "not found"},
        {Status::AlreadyExists("m"), StatusCode::kAlreadyExists, "already exists"},
        {Status::Busy("m"), StatusCode::kBusy, "busy"},
        {Status::Unavailable("m"), StatusCode::kUnavailable, "unavailable"},
        {Status::TimedOut("m"), StatusCode::kTimedOut, "timed out"},
        {Status::Interrupted("m"), StatusCode::kInterrupted, "interrupted"},
        {Status::PermissionDenied("m"), StatusCode::kPermissionDenied, "permission denied"},
        {Status::Failed("m"), StatusCode::kFailed, "failed"},
    };
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.status.ok());
        EXPECT_EQ(c.status.code(), c.code);
        EXPECT_EQ(c.status.message(), "m");
        EXPECT_EQ(c.status.ToString(), "m");
        EXPECT_STREQ(dbbackup::StatusCodeName(c.code), c.name);
        // With an empty message the text falls back to the name of the code, so kBusy without a
        // message prints as "busy".
        EXPECT_EQ(Status(c.code, "").ToString(), c.name);
    }
}

TEST(Status, OkCarriesNoMessageAndContextLeavesItOk) {
    EXPECT_TRUE(Status().ok());
    EXPECT_EQ(Status::Ok(), Status());
    // Text handed in together with kOk is dropped, so an ok status has no message to show.
    const Status okWithText(StatusCode::kOk, "ignored");
    EXPECT_TRUE(okWithText.ok());
    EXPECT_EQ(okWithText.message(), "");
    EXPECT_EQ(Status().ToString(), "ok");
    EXPECT_TRUE(Status().WithContext("reading the clock").ok());
}

TEST(Status, ContextGoesInFrontAndTheCodeStays) {
    const Status s = Status::Unavailable("connection refused").WithContext("host a");
    EXPECT_EQ(s.code(), StatusCode::kUnavailable);
    EXPECT_EQ(s.message(), "host a: connection refused");
    // Same code but different message: the text takes part in the comparison, which the exception
    // cases below rely on.
    EXPECT_NE(s, Status::Unavailable("connection refused"));
}

// Turns whatever thrower throws into a status. The conversion is called inside the catch block
// because an exception is current only there. A thrower that returns normally gives an ok status,
// which matches none of the failures expected below.
Status Converted(const std::function<void()>& thrower, StatusCode code = StatusCode::kFailed) {
    try {
        thrower();
    } catch (...) {
        return Status::FromCurrentException(code);
    }
    return Status();
}

TEST(Status, ExceptionsBecomeStatusesAtTheBoundary) {
    EXPECT_EQ(Converted([] { throw std::runtime_error("disk full"); }), Status::Failed("disk full"));
    // The text is fixed here, since what bad_alloc::what() says is up to the standard library.
    EXPECT_EQ(Converted([] { throw std::bad_alloc(); }), Status::Failed("out of memory"));
    EXPECT_EQ(Converted([] { throw 42; }), Status::Failed("unknown error"));
    EXPECT_EQ(Converted([] { throw std::invalid_argument("bad"); }, StatusCode::kInvalidArgument),
              Status::InvalidArgument("bad"));
}

TEST(Result, HoldsAValueOrTheReasonThereIsNone) {
    Result<std::string> good(std::string("value"));
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(good.status().ok());
    EXPECT_EQ(*good, "value");
    EXPECT_EQ(good->size(), 5u);
    EXPECT_EQ(good.value_or("fallback"), "value");

    const Result<std::string> bad(Status::NotFound("no entry x"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status(), Status::NotFound("no entry x"));
    EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

TEST(Result, TakesMoveOnlyValues) {
    Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
    ASSERT_TRUE(r.ok());
    // Calling value() on an rvalue moves the pointer out; a unique_ptr could not be copied.
    std::unique_ptr<int> taken = std::move(r).value();
    EXPECT_EQ(*taken, 7);
}

TEST(Result, AnOkStatusWithoutAValueIsNotASuccess) {
    // An ok status brings no value along, so the result has to become a failure; otherwise ok()
    // would invite a read of a value that does not exist.
    const Result<int> r{Status()};
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), StatusCode::kFailed);
}

TEST(ResultDeathTest, ReadingTheValueOfAFailureAborts) {
    const Result<int> r(Status::Failed("no"));
    // The statement runs in a child process, so its abort does not end the test run.
    EXPECT_DEATH((void)r.value(), "");
}

}  // namespace
