/*
 * Turns command-line arguments into what the commands work with, and gives them one way to report.
 * Addresses become labelled hosts, options become call settings and time limits, and failures
 * become an stderr line plus, on request, a JSON object. Bad input found here is thrown as a
 * UsageError, whereas problems while removing leftovers are only printed and do not reach the
 * caller.
 */
#include "tools/ctl/commands/CommandHelpers.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "platform/frameutil/PgSession.h"
#include "tools/common/Environment.h"
#include "tools/common/HostsFile.h"
#include "tools/common/Json.h"
#include "tools/common/Output.h"
#include "tools/ctl/BackupTarget.h"
#include "tools/ctl/ControllerTls.h"
#include "tools/ctl/MetricsFile.h"
#include "tools/ctl/OwnedTemp.h"

namespace cli {

std::atomic<bool> g_interrupted{false};

void PrintJson(const nlohmann::json& object) {
    std::printf("%s\n", tools::DumpJson(object).c_str());
}

nlohmann::json FailureJson(int code, const std::string& message) {
    return {{"ok", false}, {"exit_code", code}, {"error", message}};
}

int Fail(const tools::Args& args, int code, const std::string& message) {
    std::fprintf(stderr, "dbbackupctl: %s\n", message.c_str());
    if (args.Has("json")) PrintJson(FailureJson(code, message));
    return code;
}

void AddOutputExitCode(tools::CommandDef& def) {
    // Steps over the codes below kExitOutputNotWritten and inserts before the first that is not.
    // The list must therefore be complete and ascending when this is called; a code appended later
    // would end up out of order.
    auto at = def.exitCodes.begin();
    while (at != def.exitCodes.end() && at->first < ctl::kExitOutputNotWritten) ++at;
    def.exitCodes.insert(at, {ctl::kExitOutputNotWritten, tools::kOutputNotWrittenText});
}

tools::OptionDef WaitLimitOption(const std::string& fallback) {
    return tools::OptionDef{"wait-limit", 0, "SECONDS", "give up after SECONDS (default: " + fallback + ")"};
}

ctl::HostTarget ParseTarget(const std::string& text) {
    const std::size_t eq = text.find('=');
    // An '=' separates a name only when something stands before it and no '/' comes earlier.
    // "db1=/run/a.sock" gives the label db1, but in "/run/a=b.sock" the slash comes first, so the
    // whole text is the address. With no slash at all find returns npos, which is above eq, so
    // "a=b.sock" is split too.
    if (eq != std::string::npos && eq > 0 && text.find('/') > eq) {
        return ctl::HostTarget{text.substr(0, eq), text.substr(eq + 1)};
    }
    // Without a slash find_last_of returns npos, and adding 1 wraps to 0, so the whole text
    // becomes the name.
    std::string name = text.substr(text.find_last_of('/') + 1);
    const std::size_t dot = name.rfind(".sock");
    // Cuts ".sock" only at the very end and only when something is left before it:
    // "/run/app/host1.sock" becomes host1, while a file called just ".sock" keeps its name. A text
    // ending in '/' leaves no name, and the whole text then serves as the label.
    if (dot != std::string::npos && dot > 0 && dot + 5 == name.size()) name.resize(dot);
    return ctl::HostTarget{name.empty() ? text : name, text};
}

std::vector<ctl::HostTarget> Targets(const tools::Args& args) {
    std::vector<ctl::HostTarget> targets;
    for (const std::string& text : args.All("socket")) targets.push_back(ParseTarget(text));
    std::vector<std::string> files = args.All("hosts");
    // The default file counts only when the command line names no host at all; a single --socket
    // is enough to leave it out.
    if (files.empty() && targets.empty() && !tools::DefaultHostsFile().empty()) {
        files.push_back(tools::DefaultHostsFile());
    }
    for (const std::string& file : files) {
        try {
            for (const tools::HostsEntry& entry : tools::ReadHostsFile(file)) {
                targets.push_back(ctl::HostTarget{entry.name, entry.address});
            }
        } catch (const tools::HostsFileError& e) {
            throw tools::UsageError(e.what());
        }
    }
    return targets;
}

void CheckUniqueNames(const std::vector<ctl::HostTarget>& targets) {
    std::set<std::string> names;
    std::map<std::string, std::string> addresses;  // AddressKey to the name
    for (const ctl::HostTarget& target : targets) {
        if (!names.insert(target.label).second) throw tools::UsageError("two hosts are named " + target.label);
        // Addresses are compared by AddressKey, not by their raw text. On a duplicate, emplace
        // leaves the map alone and returns the earlier element, so the message can name both
        // hosts.
        const auto first = addresses.emplace(tools::AddressKey(target.address), target.label);
        if (!first.second) {
            throw tools::UsageError("the hosts " + first.first->second + " and " + target.label +
                                    " have one address, " + target.address);
        }
    }
}

ctl::CallOptions CallOptionsOf(const tools::Args& args) {
    ctl::CallOptions options;
    if (args.Has("host-uid")) {
        options.requireHostUid = true;
        // The upper bound leaves out 0xffffffff, which as a 32-bit uid_t is -1, a value system
        // calls reserve for "no user given".
        options.hostUid = static_cast<uid_t>(args.Int("host-uid", 0, 0, 0xfffffffe));
    }
    options.tls =
        ctl::ResolveControllerTls(args.Value("tls-cert", ""), args.Value("tls-key", ""), args.Value("tls-ca", ""));
    return options;
}

std::chrono::milliseconds WaitLimit(const tools::Args& args, std::chrono::milliseconds fallback) {
    if (!args.Has("wait-limit")) return fallback;
    return std::chrono::seconds(args.Int("wait-limit", 0, 1, 24 * 3600));
}

std::string NewBackupId() {
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps the name terminated even if gethostname
    // cuts it. An error or an empty name falls back to "host".
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "host");
    std::random_device random;
    char id[320];
    // At most 255 bytes of host, 20 of pid, 16 hex digits, two slashes and the terminator make
    // 294, which fits in 320. The zero padding keeps the random part at 16 digits, as in
    // "db1/4242/0a1b2c3d99887766".
    std::snprintf(id, sizeof id, "%s/%ld/%08x%08x", host, static_cast<long>(::getpid()), random(), random());
    return id;
}

std::string PgClockOf(const tools::Args& args) {
    std::string dsn = args.Value("clock", "");
    // A non-empty --clock wins; --db is considered only without one, and only if it looks like a
    // PostgreSQL address.
    if (dsn.empty() && args.Has("db") && ctl::IsPgAddress(args.Required("db"))) dsn = args.Required("db");
    if (dsn.empty()) return dsn;
    std::string error;
    if (!FrameUtil::CheckPgConnInfo(dsn, error)) throw tools::UsageError("--clock: " + error);
    return dsn;
}

void RemoveLeftoversBeside(const std::string& out) {
    std::vector<std::string> problems;
    for (const std::string& path : ctl::RemoveLeftovers(out, problems)) {
        std::fprintf(stderr, "dbbackupctl: removed %s, left by a controller that has ended\n", path.c_str());
    }
    for (const std::string& problem : problems) std::fprintf(stderr, "dbbackupctl: %s\n", problem.c_str());
}

// Takes the lock itself, not a path, so a caller must already hold the repository as its writer
// before anything is removed.
void RemoveRepositoryLeftovers(const ctl::RepositoryLock& lock) {
    std::vector<std::string> problems;
    for (const std::string& path : ctl::RemoveLeftovers(lock, problems)) {
        std::fprintf(stderr, "dbbackupctl: removed %s, left by a writer that has ended\n", path.c_str());
    }
    for (const std::string& problem : problems) std::fprintf(stderr, "dbbackupctl: %s\n", problem.c_str());
}

}  // namespace cli
