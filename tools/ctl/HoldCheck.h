#pragma once
// The hold check: where the hold stands in readings of the backup clock,
// and whether it still stands for another moment.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/Status.h"

namespace ctl {

struct BackupSettings;
class BackupTarget;

// The reading of the backup clock at which the hosts end the hold by
// themselves (the module's backup time-out): from there on their functions
// run again whatever the backup does, so the hold must be over before it,
// and an announcement that old holds no one and may be replaced.
constexpr std::int64_t kHoldEndsClock = 2400;

// Where the hold stands, in readings of the backup clock (whole seconds
// since the announcement), for hosts with the given period unit.
//
// A host reads the clock once per poll period and checks its functions in
// 3 s steps, so what it does lags the clock by up to one period plus one
// step. The controller therefore keeps that much margin on its side of
// every threshold, and one second more because a reading is truncated.
struct HoldLimits {
    std::chrono::milliseconds margin;  // one poll period plus one step
    // The highest reading at which the hold still stands with the margin to
    // spare (below kHoldEndsClock, where the hosts resume on their own).
    std::int64_t lastSafeClock;
    // Past this reading every host has had the time to answer the time-out
    // (which they do at 600): a host still silent is reported "no answer".
    std::int64_t giveUpClock;
};
HoldLimits ComputeHoldLimits(std::chrono::milliseconds hostPeriodUnit);

// Empty when a backup can pass the hold check with hosts of this period
// unit; otherwise why none ever could: a host may take one poll period and
// one step (the margin) to learn of the announcement and answer, so the
// last safe reading must lie above the margin.
std::string HoldCannotPass(std::chrono::milliseconds hostPeriodUnit);

namespace road {

// Whether the hold stands for another moment, as the announcement shows.
enum class Hold { Stands, Unreadable, Gone, ClockOff };

// Reads the announcement and tells, in words, why the hold may not stand
// with the margin for another moment: the clock cannot be read, the
// announcement is gone or another backup's, or the clock reads past
// lastSafeClock. Ok when it stands; clock is the reading then.
dbbackup::Status HoldProblem(const BackupSettings& settings, BackupTarget& target, const HoldLimits& limits,
                             std::int64_t& clock, Hold& hold);

}  // namespace road
}  // namespace ctl
