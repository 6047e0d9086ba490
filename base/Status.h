#pragma once
// One way to say how an operation went: a Status is a code and a message
// (ok, or why not), and a Result<T> is a value or the Status that says why
// there is none. Both are cheap to return, are [[nodiscard]], and never
// throw on their own; code that meets an exception from below converts it
// at its boundary with Status::FromCurrentException().
//
// The code says what a caller may do about it (retry, give up, report the
// other party); the message says it to a person, whole, in the words the
// operator reads. Messages are never parsed.
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace dbbackup {

enum class StatusCode {
    kOk = 0,
    kInvalidArgument,   // the caller's input is wrong; retrying will not help
    kNotFound,          // what was named does not exist
    kAlreadyExists,     // the place to create is taken
    kBusy,              // someone else holds it (another backup, another writer)
    kUnavailable,       // the other side cannot be reached, or went away
    kTimedOut,          // no answer within the limit
    kInterrupted,       // the operator asked to stop
    kPermissionDenied,  // the peer or the file is not trusted or allowed
    kFailed,            // it was tried and did not work (I/O, the database, a check)
};

// The code's name in words, for logs and JSON ("ok", "busy", "timed out", ...).
inline const char* StatusCodeName(StatusCode code) {
    switch (code) {
        case StatusCode::kOk: return "ok";
        case StatusCode::kInvalidArgument: return "invalid argument";
        case StatusCode::kNotFound: return "not found";
        case StatusCode::kAlreadyExists: return "already exists";
        case StatusCode::kBusy: return "busy";
        case StatusCode::kUnavailable: return "unavailable";
        case StatusCode::kTimedOut: return "timed out";
        case StatusCode::kInterrupted: return "interrupted";
        case StatusCode::kPermissionDenied: return "permission denied";
        case StatusCode::kFailed: return "failed";
    }
    return "failed";
}

class [[nodiscard]] Status {
public:
    // Ok.
    Status() = default;
    // A code other than kOk with the reason in words. A kOk code with a
    // message is still ok (the message is dropped).
    Status(StatusCode code, std::string message)
        : code_(code), message_(code == StatusCode::kOk ? std::string() : std::move(message)) {}

    static Status Ok() { return Status(); }
    static Status InvalidArgument(std::string m) { return Status(StatusCode::kInvalidArgument, std::move(m)); }
    static Status NotFound(std::string m) { return Status(StatusCode::kNotFound, std::move(m)); }
    static Status AlreadyExists(std::string m) { return Status(StatusCode::kAlreadyExists, std::move(m)); }
    static Status Busy(std::string m) { return Status(StatusCode::kBusy, std::move(m)); }
    static Status Unavailable(std::string m) { return Status(StatusCode::kUnavailable, std::move(m)); }
    static Status TimedOut(std::string m) { return Status(StatusCode::kTimedOut, std::move(m)); }
    static Status Interrupted(std::string m) { return Status(StatusCode::kInterrupted, std::move(m)); }
    static Status PermissionDenied(std::string m) { return Status(StatusCode::kPermissionDenied, std::move(m)); }
    static Status Failed(std::string m) { return Status(StatusCode::kFailed, std::move(m)); }

    // The exception being handled, as a status: call it only inside a catch
    // block. std::bad_alloc and anything not derived from std::exception
    // get a message of their own; every other exception's what() is kept.
    static Status FromCurrentException(StatusCode code = StatusCode::kFailed) {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            return Status(code, "out of memory");
        } catch (const std::exception& e) {
            return Status(code, e.what());
        } catch (...) {
            return Status(code, "unknown error");
        }
    }

    bool ok() const { return code_ == StatusCode::kOk; }
    StatusCode code() const { return code_; }
    // "" when ok.
    const std::string& message() const { return message_; }
    // "ok", or the message (the code's name when the message is empty).
    std::string ToString() const {
        if (ok()) return "ok";
        return message_.empty() ? StatusCodeName(code_) : message_;
    }

    // The same code with context put in front: "reading the clock: <message>".
    Status WithContext(const std::string& context) const {
        if (ok()) return *this;
        return Status(code_, context + ": " + message_);
    }

    friend bool operator==(const Status& a, const Status& b) {
        return a.code_ == b.code_ && a.message_ == b.message_;
    }
    friend bool operator!=(const Status& a, const Status& b) { return !(a == b); }

private:
    StatusCode code_ = StatusCode::kOk;
    std::string message_;
};

// A value, or the status that says why there is none. Constructed from a
// value (ok) or from a status that is not ok; reading value() of a result
// that is not ok is a programming error (it aborts, never undefined).
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like a return of the value
    Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit, like a return of the status
        if (status_.ok()) status_ = Status::Failed("a result was made from an ok status without a value");
    }

    bool ok() const { return value_.has_value(); }
    // Ok when there is a value.
    const Status& status() const { return status_; }

    T& value() & { return Checked(value_); }
    const T& value() const& { return Checked(value_); }
    T&& value() && { return std::move(Checked(value_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // The value, or fallback when there is none.
    T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

private:
    template <typename Optional>
    static auto& Checked(Optional& value) {
        if (!value) std::terminate();
        return *value;
    }

    std::optional<T> value_;
    Status status_;
};

}  // namespace dbbackup
