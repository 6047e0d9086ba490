#pragma once
// Tests that read a status as its text: what a check of an error message
// needs. Each returns whether the status (or result) is ok and leaves its
// message in error ("" when ok); Got also hands the value over.
#include <string>
#include <utility>

#include "base/Status.h"

namespace testsupport {

inline bool Ok(const dbbackup::Status& status, std::string& error) {
    error = status.message();
    return status.ok();
}

template <typename T>
bool Got(dbbackup::Result<T> result, T& value, std::string& error) {
    error = result.status().message();
    if (!result.ok()) return false;
    value = std::move(result).value();
    return true;
}

}  // namespace testsupport
