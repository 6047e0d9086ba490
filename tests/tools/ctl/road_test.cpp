// The backup road run in-process, end to end: a scripted target and hosts
// served by real control servers on Unix sockets in a scratch directory.
// One case per way the road can end; each checks the exit code, the result
// word of the JSON report, the reason in words and the order of the
// target's steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/asn/AsnType.h"
#include "platform/asn/asn_frame_dbbackup.h"
#include "channel/ControlServer.h"
#include "platform/ovex/OvexTask.h"
#include "support/ScratchDir.h"
#include "support/StatusText.h"
#include "tools/ctl/BackupRun.h"

namespace {

using ::testing::HasSubstr;

// Goes into the settings of every run. The scripted target checks that the same id comes back when
// it is asked to announce, to clear and to write the manifest.
const std::string kBackupId = "road-test";

// What a fake host does when clean-environment arrives.
enum class OnCleanEnv {
    Clean,      // answers 0
    TimeOut,    // answers the application time-out
    Silent,     // never answers (until the test ends)
    Error,      // answers with an error reply
    Interrupt,  // the operator presses Ctrl-C, and the host stays silent
};

// How the scripted target's announcement goes.
enum class Announcing { Announced, Busy, Failed };

// What the scripted target does at each step.
struct TargetScript {
    // The defaults describe a run in which every step succeeds, so a case has to state only what
    // goes wrong in it.
    bool prepareOk = true;
    Announcing announce = Announcing::Announced;
    std::int64_t clock = 5;  // what every reading of the announcement shows
    // Empty means that clearing succeeds; otherwise this is the text of the failure.
    std::string clearError;
    bool snapshotOk = true;
    // Interrupted differs from Fails in that the target also raises the shared interrupt flag, as
    // a Ctrl-C during the copy would.
    enum class CompleteStep { Ok, Fails, Interrupted } complete = CompleteStep::Ok;
    bool verifyOk = true;
    bool publishOk = true;
    bool manifestFails = false;
};

// One row of the table. Rows are initialised by position, so a member added or moved here shifts
// the values of every row in kCases.
struct Case {
    const char* name;
    TargetScript target;
    OnCleanEnv host2 = OnCleanEnv::Clean;
    bool host2Missing = false;       // no server at host2's address
    bool host2CancelFails = false;   // host2 answers cancel with an error
    int exitCode;
    const char* word;
    const char* message;             // part of the reason in words; "" for none
    std::vector<std::string> steps;  // the target's calls, readings of the announcement left out
};

// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The target: each step as the script says; every call recorded in order.
class ScriptedTarget : public ctl::BackupTarget {
public:
    // Keeps references to the script and the flag, so both must outlive the target. In the test
    // they are the parameter and an earlier local.
    ScriptedTarget(const TargetScript& script, std::atomic<bool>& interrupted)
        : m_script(script), m_interrupted(interrupted) {}

    // Compared in full with the case's steps, so a missing, extra or misplaced call fails the
    // test.
    std::vector<std::string> calls;

    // Appears in the reasons given in words, as in "cannot announce the backup in fake-clock".
    std::string ClockPlace() const override { return "fake-clock"; }
    // No row of the table lists this call, so a run that made it would fail on its steps.
    dbbackup::Status Check() override {
        calls.push_back("Check");
        return dbbackup::Status::Ok();
    }
    dbbackup::Status Announce(const std::string& backupId, std::int64_t) override {
        calls.push_back("Announce");
        EXPECT_EQ(backupId, kBackupId);
        // Busy and Failed must stay apart: the first ends the run with the busy exit code, the
        // second as unreachable. Neither leaves an announcement behind, so ClearOwn does not
        // follow.
        switch (m_script.announce) {
            case Announcing::Announced:
                return dbbackup::Status::Ok();
            case Announcing::Busy:
                return dbbackup::Status::Busy("backup other, clock 7 s");
            case Announcing::Failed:
                break;
        }
        return dbbackup::Status::Failed("database is locked");
    }
    // The announcement is always present and always this run's own, so the clock is the one thing
    // here that can stop a run. At 5 it goes on; at 2396 it is past the limit of 2395 and ends as
    // lapsed. The call is not recorded because the number of readings depends on timing.
    dbbackup::Result<ctl::AnnouncementState> ReadAnnouncement() override {
        ctl::AnnouncementState state;
        state.present = true;
        state.backupId = kBackupId;
        state.clock = m_script.clock;
        return state;
    }
    // A failure here does not stop the copy. The run still completes, verifies and publishes, and
    // the trouble shows in the result word not_released.
    dbbackup::Result<ctl::AnnouncementState> ClearOwn(const std::string& backupId) override {
        calls.push_back("ClearOwn");
        EXPECT_EQ(backupId, kBackupId);
        if (!m_script.clearError.empty()) return dbbackup::Status::Failed(m_script.clearError);
        return ctl::AnnouncementState();
    }
    // Comes before Announce, so after a failure there is no announcement to clear and the steps
    // are just Prepare and Discard.
    dbbackup::Status Prepare(const std::atomic<bool>&, const ctl::NoteFn&) override {
        calls.push_back("Prepare");
        return m_script.prepareOk ? dbbackup::Status::Ok() : dbbackup::Status::Failed("no base backup");
    }
    // Ignores the deadline and the interrupt flag; the result depends on the script alone. After a
    // failure the announcement is still cleared, and then the copy is discarded.
    dbbackup::Status FixSnapshot(const std::atomic<bool>&, std::chrono::steady_clock::time_point,
                                 const ctl::NoteFn&, std::chrono::milliseconds) override {
        calls.push_back("FixSnapshot");
        return m_script.snapshotOk ? dbbackup::Status::Ok() : dbbackup::Status::Failed("locked");
    }
    dbbackup::Status Complete(const std::atomic<bool>&, std::optional<std::chrono::steady_clock::time_point>,
                              const ctl::NoteFn&, std::chrono::milliseconds) override {
        calls.push_back("Complete");
        switch (m_script.complete) {
            case TargetScript::CompleteStep::Ok:
                return dbbackup::Status::Ok();
            case TargetScript::CompleteStep::Fails:
                return dbbackup::Status::Failed("disk full");
            case TargetScript::CompleteStep::Interrupted:
                // The flag is raised before returning, so the caller sees both the flag and the
                // Interrupted status.
                m_interrupted.store(true);
                return dbbackup::Status::Interrupted("stopped");
        }
        // Reached only for a value outside the enum, as each case above returns.
        return dbbackup::Status::Failed("unscripted");
    }
    ctl::CopyCheck Verify(const std::atomic<bool>&) override {
        calls.push_back("Verify");
        ctl::CopyCheck check;
        // On success the status keeps its default. The text and the JSON are filled in either way,
        // and the JSON carries the scripted outcome.
        if (!m_script.verifyOk) check.status = dbbackup::Status::Failed("rows differ");
        check.text = "fake check";
        check.json = nlohmann::json{{"fake", m_script.verifyOk}};
        return check;
    }
    nlohmann::json ReportDetails() const override { return nlohmann::json::object(); }
    // Failing with AlreadyExists stands for a destination that was taken in the meantime. The copy
    // is then discarded and no manifest is asked for.
    dbbackup::Status Publish() override {
        calls.push_back("Publish");
        return m_script.publishOk ? dbbackup::Status::Ok() : dbbackup::Status::AlreadyExists("already exists");
    }
    void Discard() override { calls.push_back("Discard"); }
    // Runs after Publish. When it fails, the published copy stays where it is, so the steps are
    // those of a successful run and contain no Discard.
    dbbackup::Result<std::string> WriteManifest(const nlohmann::json& report) override {
        calls.push_back("WriteManifest");
        // A report without the key yields an empty string and fails this comparison, where
        // operator[] on a const object would have no defined result.
        EXPECT_EQ(report.value("backup_id", ""), kBackupId);
        if (m_script.manifestFails) return dbbackup::Status::Failed("no space left");
        // Nothing is written; the path is only handed back.
        return std::string("/nowhere/manifest.json");
    }

private:
    const TargetScript& m_script;
    std::atomic<bool>& m_interrupted;
};

// A host's control channel with a scripted dispatch: it serves
// clean-environment and cancel (the probe's undecodable body is refused as a
// registered command refuses it), and no function listing (an older host).
class FakeHost {
public:
    FakeHost(OnCleanEnv onCleanEnv, bool cancelFails, std::atomic<bool>& interrupted)
        : m_onCleanEnv(onCleanEnv), m_cancelFails(cancelFails), m_interrupted(interrupted) {}
    // Covers a test that returns early through a failed ASSERT: a call still held by a silent host
    // is let go here as well.
    ~FakeHost() { Stop(); }

    bool Start(const std::string& address, std::string& error) {
        ovexctl::ControlServer::Options options;
        // The handler captures this, so the host has to stay in place for as long as its server
        // runs.
        options.dispatch = [this](std::uint32_t code, const std::uint8_t* body, std::size_t length,
                                  std::vector<std::uint8_t>& response, std::string& message) {
            return Dispatch(code, body, length, response, message);
        };
        m_server = std::make_unique<ovexctl::ControlServer>(options);
        return testsupport::Ok(m_server->Start(address), error);
    }

    // Lets a silent host's call end, then stops the server.
    void Stop() {
        {
            // The flag is set under the mutex so that a dispatch about to wait cannot miss it. The
            // lock is given up before the server is stopped, because a waiting dispatch needs the
            // mutex again in order to return.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ending = true;
        }
        m_changed.notify_all();
        // A second call, such as the destructor's after the test's own, finds no server and does
        // nothing more. The same holds for a host that was never started.
        if (m_server) m_server->Stop();
        m_server.reset();
    }

    // Takes the mutex because the dispatch that counts may be running on another thread.
    int Cancels() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancels;
    }

private:
    // The order of the checks matters: unknown codes first, then the probe for either command,
    // then cancel, and only then the scripted answer to clean-environment.
    std::uint32_t Dispatch(std::uint32_t code, const std::uint8_t* body, std::size_t length,
                           std::vector<std::uint8_t>& response, std::string& message) {
        if (code != ctl::kCleanEnvCode && code != ctl::kCancelCleanEnvCode) {
            message = "unknown command";
            return OVEX_ERR_UNKNOWN_CMD;
        }
        // Answered before anything is counted or held. A probe of the cancel command therefore
        // does not raise m_cancels, which must stay 0 when nothing was announced, and a silent
        // host still answers its probe.
        const bool probe = length == 2 && body[0] == 0x05 && body[1] == 0x00;
        if (probe) {
            message = "cannot decode";
            return OVEX_ERR_DECODE;
        }
        if (code == ctl::kCancelCleanEnvCode) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counts cancels that arrive, even those then refused. The case where host2 fails
            // cancel still expects its count to be above 0.
            ++m_cancels;
            if (!m_cancelFails) return OVEX_SUCCESS;
            message = "cancel refused";
            return OVEX_ERR_TASK;
        }
        asn_frame_dbbackup::AsnCleanEnvRes answer;
        answer.procId = 4242;
        answer.procHandle = 7;
        switch (m_onCleanEnv) {
            case OnCleanEnv::Clean:
                answer.result = ctl::kResultClean;
                break;
            case OnCleanEnv::TimeOut:
                // A time-out is a successful call that carries a bad result, and ends the run as
                // "timeout". The error reply below is a failed call, and ends it as "unreachable".
                answer.result = ctl::kResultAppTimeout;
                break;
            case OnCleanEnv::Error:
                message = "the task failed";
                return OVEX_ERR_TASK;
            case OnCleanEnv::Interrupt:
                // The flag goes up while the call is under way, and falling through keeps the host
                // silent, so no answer can arrive to compete with the interruption.
                m_interrupted.store(true);
                [[fallthrough]];
            case OnCleanEnv::Silent: {
                std::unique_lock<std::mutex> lock(m_mutex);
                // The predicate covers spurious wake-ups, and also the case where Stop has set the
                // flag before the wait begins.
                m_changed.wait(lock, [this] { return m_ending; });
                message = "the host stops";
                return OVEX_ERR_TASK;
            }
        }
        // Only the Clean and TimeOut cases get this far; the others have returned an error with no
        // response body.
        response = AsnEncodeMessage(answer);
        return OVEX_SUCCESS;
    }

    // This and the next member are fixed at construction, so dispatches read them without the
    // lock.
    const OnCleanEnv m_onCleanEnv;
    const bool m_cancelFails;
    std::atomic<bool>& m_interrupted;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex, as is m_cancels. Once true it stays true, so a clean-environment call
    // arriving late to a silent host does not block either.
    bool m_ending = false;
    int m_cancels = 0;
    std::unique_ptr<ovexctl::ControlServer> m_server;
};

// Lets a table row change single fields of the default script in place. It takes a plain function
// pointer, so the lambdas passed to it cannot capture.
TargetScript With(void (*change)(TargetScript&)) {
    TargetScript script;
    change(script);
    return script;
}

// ClearOwn follows FixSnapshot directly, ahead of Complete: the announcement lasts only until the
// snapshot is fixed, not for the whole copy. Three failing rows share this list, because their
// trouble does not keep the copy from being published. It must be defined before kCases, which
// copies it during initialisation.
const std::vector<std::string> kPublished = {"Prepare",  "Announce", "FixSnapshot", "ClearOwn",
                                             "Complete", "Verify",   "Publish",     "WriteManifest"};
// The run was announced but never reached its snapshot, so the announcement is cleared first and
// the prepared copy is discarded after it.
const std::vector<std::string> kHeldUpAfterAnnouncing = {"Prepare", "Announce", "ClearOwn", "Discard"};

// After the name and the script, a row gives what host2 does, whether it is missing, whether its
// cancel fails, and then the expected exit code, result word, part of the reason and steps. Names
// become part of the test names, so they must be unique and use only letters, digits and
// underscores.
const Case kCases[] = {
    {"ok", {}, OnCleanEnv::Clean, false, false, ctl::kExitOk, "ok", "", kPublished},
    {"host_answers_the_time_out", {}, OnCleanEnv::TimeOut, false, false, ctl::kExitFailed, "timeout",
     "host2 answered 1207888202 (application time-out): application functions were still running",
     kHeldUpAfterAnnouncing},
    {"host_never_answers", {}, OnCleanEnv::Silent, false, false, ctl::kExitFailed, "no_answer",
     "no answer from every host within", kHeldUpAfterAnnouncing},
    {"host_cannot_be_reached_before_announcing", {}, OnCleanEnv::Clean, true, false, ctl::kExitFailed,
     "unreachable", "host2 could not be asked: ", {"Discard"}},
    {"host_fails_the_call_after_announcing", {}, OnCleanEnv::Error, false, false, ctl::kExitFailed,
     "unreachable", "host2 could not be asked: ", kHeldUpAfterAnnouncing},
    {"clock_database_cannot_announce", With([](TargetScript& s) { s.announce = Announcing::Failed; }),
     OnCleanEnv::Clean, false, false, ctl::kExitFailed, "unreachable",
     "cannot announce the backup in fake-clock: database is locked", {"Prepare", "Announce", "Discard"}},
    {"another_backup_is_announced", With([](TargetScript& s) { s.announce = Announcing::Busy; }),
     OnCleanEnv::Clean, false, false, ctl::kExitBusy, "busy",
     "another backup is announced in fake-clock (backup other, clock 7 s)", {"Prepare", "Announce", "Discard"}},
    {"prepare_fails", With([](TargetScript& s) { s.prepareOk = false; }), OnCleanEnv::Clean, false, false,
     ctl::kExitCopyFailed, "copy_failed", "the backup could not be prepared: no base backup",
     {"Prepare", "Discard"}},
    {"snapshot_fails", With([](TargetScript& s) { s.snapshotOk = false; }), OnCleanEnv::Clean, false, false,
     ctl::kExitCopyFailed, "copy_failed", "the snapshot could not be taken: locked",
     {"Prepare", "Announce", "FixSnapshot", "ClearOwn", "Discard"}},
    {"copy_fails", With([](TargetScript& s) { s.complete = TargetScript::CompleteStep::Fails; }),
     OnCleanEnv::Clean, false, false, ctl::kExitCopyFailed, "copy_failed", "the copy failed: disk full",
     {"Prepare", "Announce", "FixSnapshot", "ClearOwn", "Complete", "Discard"}},
    {"copy_fails_its_checks", With([](TargetScript& s) { s.verifyOk = false; }), OnCleanEnv::Clean, false,
     false, ctl::kExitCopyFailed, "copy_failed", "the copy failed its checks: rows differ",
     {"Prepare", "Announce", "FixSnapshot", "ClearOwn", "Complete", "Verify", "Discard"}},
    {"copy_cannot_be_published", With([](TargetScript& s) { s.publishOk = false; }), OnCleanEnv::Clean, false,
     false, ctl::kExitCopyFailed, "copy_failed", "could not be put at ",
     {"Prepare", "Announce", "FixSnapshot", "ClearOwn", "Complete", "Verify", "Publish", "Discard"}},
    {"manifest_cannot_be_written", With([](TargetScript& s) { s.manifestFails = true; }), OnCleanEnv::Clean,
     false, false, ctl::kExitCopyFailed, "copy_failed", "but its manifest could not be written: no space left",
     kPublished},
    {"cancel_does_not_reach_a_host", {}, OnCleanEnv::Clean, false, true, ctl::kExitNotReleased,
     "not_released", "cancel reached 1 of 2 host(s)", kPublished},
    {"announcement_cannot_be_cleared", With([](TargetScript& s) { s.clearError = "clock database locked"; }),
     OnCleanEnv::Clean, false, false, ctl::kExitNotReleased, "not_released",
     "the announcement could not be cleared: clock database locked", kPublished},
    {"clock_near_the_end_of_the_hold", With([](TargetScript& s) { s.clock = 2396; }), OnCleanEnv::Clean, false,
     false, ctl::kExitLapsed, "lapsed",
     "the hold may have lapsed before the snapshot: the backup clock reads 2396 s, past 2395 s",
     kHeldUpAfterAnnouncing},
    {"interrupted_while_waiting", {}, OnCleanEnv::Interrupt, false, false, ctl::kExitInterrupted,
     "interrupted", "interrupted while waiting for the hosts", kHeldUpAfterAnnouncing},
    {"interrupted_during_the_copy",
     With([](TargetScript& s) { s.complete = TargetScript::CompleteStep::Interrupted; }), OnCleanEnv::Clean,
     false, false, ctl::kExitInterrupted, "interrupted", "interrupted during the copy: stopped",
     {"Prepare", "Announce", "FixSnapshot", "ClearOwn", "Complete", "Discard"}},
};

std::string ReadBack(std::FILE* file) {
    // Flushing and rewinding are needed between writing a stream and reading it. Rewinding also
    // makes the whole text readable, not just what follows the last write.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

class RoadTable : public ::testing::TestWithParam<Case> {};

// Runs one row against two live control servers, then checks the exit code, the printed report,
// the words, the steps and the cancels that reached the hosts.
TEST_P(RoadTable, EndsAsScripted) {
    const Case& c = GetParam();
    testsupport::ScratchDir dir;
    // Shared by the hosts, the target and the run itself. It is declared before them, so it is
    // destroyed after everything that refers to it.
    std::atomic<bool> interrupted{false};
    // This host always behaves; only host2 varies. That is why a failing cancel is reported as
    // having reached 1 of 2 hosts.
    FakeHost host1(OnCleanEnv::Clean, false, interrupted);
    FakeHost host2(c.host2, c.host2CancelFails, interrupted);
    std::string error;
    ASSERT_TRUE(host1.Start(dir.File("host1.sock"), error)) << error;
    // A missing host is simply not started: its socket never exists, yet it stays in the settings
    // and the run has to ask it.
    if (!c.host2Missing) {
        ASSERT_TRUE(host2.Start(dir.File("host2.sock"), error)) << error;
    }

    ctl::BackupSettings settings;
    settings.outPath = dir.File("backup.db");
    settings.hosts = {{"host1", dir.File("host1.sock")}, {"host2", dir.File("host2.sock")}};
    settings.backupId = kBackupId;
    // A short poll period of the hosts: the wait for a silent host ends a
    // few seconds after the announcement (dated past the hosts' time-out).
    settings.hostPeriodUnit = std::chrono::milliseconds(1);
    settings.agoSeconds = 700;
    settings.json = true;
    // In quiet mode a run that succeeds writes nothing to the progress stream, which the check on
    // an empty message relies on.
    settings.progressMode = ctl::ProgressMode::Quiet;
    // Receives the same report as the one printed, so the two can be compared below.
    nlohmann::json report;
    settings.report = &report;

    ScriptedTarget target(c.target, interrupted);
    // A temporary file has no lasting name and is gone once closed. If tmpfile fails, the pointer
    // is null and fclose is not called on it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> progress(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(out && progress);
    std::size_t abandoned = 0;
    const int code = ctl::RunBackup(settings, target, interrupted, out.get(), progress.get(), abandoned);

    EXPECT_EQ(code, c.exitCode);
    // The whole output must be one JSON document; stray text around it would make parse throw and
    // fail the test.
    const nlohmann::json printed = nlohmann::json::parse(ReadBack(out.get()));
    EXPECT_EQ(printed, report);
    // The defaults "" and -1 match no row, so a report that lacks either key fails plainly.
    EXPECT_EQ(printed.value("result", ""), c.word);
    EXPECT_EQ(printed.value("exit_code", -1), c.exitCode);
    const std::string words = ReadBack(progress.get());
    // An empty message asks for complete silence, not just for any text: the words must then be
    // empty. Otherwise the result word, a colon and the reason must appear.
    if (*c.message == '\0') {
        EXPECT_EQ(words, "");
    } else {
        EXPECT_THAT(words, HasSubstr(std::string(c.word) + ": "));
        EXPECT_THAT(words, HasSubstr(c.message));
    }
    EXPECT_EQ(target.calls, c.steps);

    // Whatever happened after the announcement, every host got cancel; none
    // did when nothing was announced.
    const bool announced = std::find(c.steps.begin(), c.steps.end(), "ClearOwn") != c.steps.end();
    // Whether the run was announced is read from ClearOwn. Announce would not do, since it also
    // stands in the steps of the busy and failed cases, where no announcement was made.
    EXPECT_EQ(printed["announced_at_ms"].is_null(), !announced);
    EXPECT_EQ(host1.Cancels() > 0, announced);
    if (!c.host2Missing) {
        EXPECT_EQ(host2.Cancels() > 0, announced);
    }
    const bool published = printed["out"].is_string();
    // Judged by WriteManifest and not by Publish, which is also recorded when publishing fails.
    // With a failed manifest the report still names the copy, because the copy is in place.
    EXPECT_EQ(published, std::find(c.steps.begin(), c.steps.end(), "WriteManifest") != c.steps.end());
    if (published) {
        EXPECT_EQ(printed["out"], settings.outPath);
    }
    // Lets go of a clean-environment call that host2 may still be holding, while the flag and the
    // scratch directory exist. The destructors then find nothing left to stop.
    host2.Stop();
    host1.Stop();
}

INSTANTIATE_TEST_SUITE_P(Road, RoadTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
