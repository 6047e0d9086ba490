#pragma once
// The road's report: the table and the lines after it, or the --json
// object.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/ctl/BackupRun.h"
#include "tools/ctl/CallThreads.h"
#include "tools/ctl/RoadOutcome.h"

namespace ctl {
namespace road {

std::string Seconds(double seconds);

// The --json report (the fields are listed in the README and the help).
nlohmann::json BuildReport(const BackupSettings& settings, const std::vector<HostCall>& calls,
                           const Outcome& outcome);

// The "held up by" column of the table.
std::string HoldingText(const HostCall& call);

void PrintText(std::FILE* out, const BackupSettings& settings, const std::string& clockPlace,
               const std::vector<HostCall>& calls, const Outcome& outcome, double totalSeconds);

}  // namespace road
}  // namespace ctl
