#pragma once
// Settings that the tools take from the environment and must read the way
// the library reads them.
#include <chrono>

namespace tools {

constexpr char kPeriodUnitVariable[] = "DBBACKUP_LOGTASK_PERIOD_UNIT_MS";

// The hosts' period unit from DBBACKUP_LOGTASK_PERIOD_UNIT_MS: 1 s when it is
// unset or empty, else its value, read by the library's own rule
// (LogTask::ParsePeriodUnitMs: digits only, 1 .. 3600000). The library falls
// back to 1 s on a value it refuses; a host and its controller must agree on
// the unit, so the tools refuse such a value instead: throws UsageError
// naming the variable and the value.
std::chrono::milliseconds PeriodUnitFromEnvironment();

}  // namespace tools
