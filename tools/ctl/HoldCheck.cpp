/*
 * Turns the hosts' poll period into limits on the backup clock and judges a reading of the
 * announcement against them. ComputeHoldLimits does the arithmetic, HoldCannotPass uses it to turn
 * down a period unit that leaves no usable window, and HoldProblem takes finished limits from its
 * caller and reads the announcement through the target. Nothing is kept between calls, so a
 * verdict is only as fresh as the reading behind it.
 */
#include "tools/ctl/HoldCheck.h"

#include "tools/ctl/BackupRun.h"

namespace ctl {

namespace {

// What the hosts' guard uses: the "CheckTimeFlag" poller runs every 30
// period units, a clean-environment or suspended function checks every 3 s,
// the application time-out is reported at 600 and the hosts resume by
// themselves at kHoldEndsClock.
constexpr std::int64_t kHostPollPeriodUnits = 30;
constexpr std::chrono::milliseconds kHostWaitStep{3000};
constexpr std::int64_t kAppTimeoutClock = 600;

}  // namespace

namespace road {

dbbackup::Status HoldProblem(const BackupSettings& settings, BackupTarget& target, const HoldLimits& limits,
                             std::int64_t& clock, Hold& hold) {
    // hold is set ahead of the check it belongs to, so an early return leaves the matching reason
    // behind. clock is written only once the announcement is known to be this backup's; on
    // Unreadable and Gone it keeps the caller's value.
    hold = Hold::Unreadable;
    const dbbackup::Result<AnnouncementState> read = target.ReadAnnouncement();
    if (!read.ok()) return read.status();
    const AnnouncementState& announcement = *read;
    hold = Hold::Gone;
    if (!announcement.present) return dbbackup::Status::NotFound("the announcement was cleared by someone else");
    if (announcement.backupId != settings.backupId) {
        return dbbackup::Status::Busy("the announcement was replaced by " + DescribeAnnouncement(announcement));
    }
    hold = Hold::ClockOff;
    clock = announcement.clock;
    if (clock < 0) {
        return dbbackup::Status::Failed("the backup clock reads " + std::to_string(clock) +
                                        ": the hosts do not hold for it");
    }
    // A reading equal to lastSafeClock still stands.
    if (clock > limits.lastSafeClock) {
        return dbbackup::Status::TimedOut("the backup clock reads " + std::to_string(clock) + " s, past " +
                                          std::to_string(limits.lastSafeClock) + " s (" +
                                          std::to_string(kHoldEndsClock) +
                                          " less one poll period of the hosts and one step)");
    }
    hold = Hold::Stands;
    return dbbackup::Status::Ok();
}

}  // namespace road

HoldLimits ComputeHoldLimits(std::chrono::milliseconds hostPeriodUnit) {
    HoldLimits limits{};
    limits.margin = hostPeriodUnit * kHostPollPeriodUnits + kHostWaitStep;
    // Rounded up so that the margin never shrinks: a unit of 10 ms gives 3300 ms, counted as 4 s,
    // hence lastSafeClock 2395 and giveUpClock 604.
    const std::int64_t marginSeconds = (limits.margin.count() + 999) / 1000;
    limits.lastSafeClock = kHoldEndsClock - 1 - marginSeconds;
    limits.giveUpClock = kAppTimeoutClock + marginSeconds;
    return limits;
}

std::string HoldCannotPass(std::chrono::milliseconds hostPeriodUnit) {
    const HoldLimits limits = ComputeHoldLimits(hostPeriodUnit);
    const std::int64_t marginSeconds = (limits.margin.count() + 999) / 1000;
    // A margin of 1199 s just passes (1200 > 1199), one of 1200 s does not (1199). Past 2399 s
    // lastSafeClock is negative, and the text below names the announcement instead of a reading.
    if (limits.lastSafeClock > marginSeconds) return std::string();
    return "with a period unit of " + std::to_string(hostPeriodUnit.count()) +
           " ms no backup can pass the hold check: the hosts may answer as late as " +
           std::to_string(marginSeconds) + " s after the announcement (one poll period of 30 units and one 3 s step), " +
           "but the copy must end by " +
           (limits.lastSafeClock >= 0 ? std::to_string(limits.lastSafeClock) + " s" : std::string("the announcement"));
}

}  // namespace ctl
