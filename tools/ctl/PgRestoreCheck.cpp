// The restore check: a copy of the backup, a scratch server on it
// (PgRestoredServer.h), stopped and removed again.
#include "tools/ctl/PgRestoreCheck.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tools/ctl/PgRestoredServer.h"

namespace ctl {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The scratch server runs as this user when the controller is root.
constexpr char kServerUser[] = "postgres";

// The copy of the backup the scratch server runs on, in the caller's
// scratch directory; removed again when the object goes.
class ScratchCopy {
public:
    explicit ScratchCopy(const PgRestoreCheckOptions& options)
        : m_options(options), m_data(options.scratchDir + "/data") {}
    ~ScratchCopy() {
        std::error_code ignored;
        // A data directory that was there before is not this object's, so it is left alone.
        if (m_made) fs::remove_all(m_data, ignored);
    }
    // A second object with the same path would remove the directory while the first still needs
    // it.
    ScratchCopy(const ScratchCopy&) = delete;
    ScratchCopy& operator=(const ScratchCopy&) = delete;

    const std::string& DataDir() const { return m_data; }

    // Copies the backup entry by entry, so that an interruption stops it.
    // As root the copy is the server's user's, and the server's user passes
    // through the scratch directory to it.
    std::string Make() {
        bool switchUser = false;
        uid_t uid = 0;
        gid_t gid = 0;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam(kServerUser);
            if (pw == nullptr) {
                return std::string("as root the scratch server runs as ") + kServerUser + ", which does not exist";
            }
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            switchUser = true;
            // Mode 0711 lets other users pass through the directory to a name they know, but not
            // list it.
            if (::chmod(m_options.scratchDir.c_str(), 0711) != 0) return "cannot open " + m_options.scratchDir;
        }
        std::error_code error;
        // create_directory returns false without an error when the directory exists already, so an
        // old copy is refused rather than mixed with the new one. The server does not accept a
        // data directory open to all users, hence 0700.
        if (!fs::create_directory(m_data, error) || ::chmod(m_data.c_str(), 0700) != 0) {
            return "cannot create " + m_data;
        }
        // Set before the first entry is copied, so the destructor also removes a copy that stopped
        // halfway.
        m_made = true;
        if (switchUser && ::lchown(m_data.c_str(), uid, gid) != 0) {
            return "cannot give " + m_data + " to " + kServerUser;
        }
        fs::recursive_directory_iterator it(m_options.backupDir, error);
        // increment reports through error where ++ would throw. A failure to open the backup or to
        // advance ends the loop and is reported after it.
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (m_options.interrupt != nullptr && m_options.interrupt->load()) {
                return "interrupted while copying the backup";
            }
            const fs::path to = fs::path(m_data) / fs::relative(it->path(), m_options.backupDir);
            const fs::file_status status = it->symlink_status();
            if (fs::is_directory(status)) {
                // The iterator yields a directory before its contents, so the parent of each later
                // entry exists already.
                fs::create_directory(to, error);
                if (!error) fs::permissions(to, fs::perms::owner_all, error);
            } else if (fs::is_symlink(status)) {
                fs::copy_symlink(it->path(), to, error);
            } else if (fs::is_regular_file(status)) {
                fs::copy_file(it->path(), to, error);
            }
            if (error) return "cannot copy " + it->path().string() + ": " + error.message();
            if (switchUser && ::lchown(to.c_str(), uid, gid) != 0) {
                return "cannot give " + to.string() + " to " + kServerUser;
            }
        }
        if (error) return "cannot copy " + m_options.backupDir + ": " + error.message();
        return std::string();
    }

private:
    // A reference, so the options must outlive this object; RunPgRestoreCheck's caller holds them
    // for the whole run.
    const PgRestoreCheckOptions& m_options;
    const std::string m_data;
    bool m_made = false;
};

}  // namespace

// recovered_to_restore_point can be true in a failed result, when the rows differ or could not be
// counted. rows_equal follows ok, so it is false also when the check ended before comparing.
nlohmann::json PgRestoreCheckResult::Json() const {
    nlohmann::json json;
    json["result"] = ok ? "ok" : "failed";
    json["recovered_to_restore_point"] = recovered;
    json["rows_equal"] = ok;
    json["tables"] = counts;
    json["differences"] = differences;
    json["error"] = ok ? nlohmann::json(nullptr) : nlohmann::json(error);
    // The cast drops the fraction: 1.2345 seconds become 1234 ms.
    json["ms"] = static_cast<std::int64_t>(seconds * 1000);
    return json;
}

PgRestoreCheckResult RunPgRestoreCheck(const PgRestoreCheckOptions& options) {
    const Clock::time_point start = Clock::now();
    PgRestoreCheckResult result;
    {
        // The inner block ends the lives of server and copy before the time is taken, so seconds
        // includes the stop and the removal.
        ScratchCopy copy(options);
        PgRestoredServerOptions serverOptions;
        serverOptions.dataDir = copy.DataDir();
        // The access files go beside the copy, not into it; the server's RemoveFiles deletes them
        // again.
        serverOptions.configDir = options.scratchDir;
        serverOptions.binDir = options.binDir;
        serverOptions.interrupt = options.interrupt;
        serverOptions.limit = options.limit;
        // Declared after the copy: the server stops before its copy goes.
        PgRestoredServer server(serverOptions);
        // Prepare reads PG_VERSION from the copy, so Make must come first. If Make fails, the
        // server was never started and its destructor has nothing to stop.
        result.error = copy.Make();
        if (result.error.empty()) result.error = server.Prepare();
        if (result.error.empty()) result.error = server.Start();
        if (result.error.empty()) {
            const PgRecoveryCheck check = server.Check(options.dbConnInfo, options.restorePoint, options.tables,
                                                       options.expected);
            // All results are taken over even after an error, so the report still shows the tables
            // counted before a failure.
            result.error = check.error;
            result.recovered = check.recovered;
            result.counts = check.counts;
            result.differences = check.differences;
        }
        // Differing rows are a finding about the backup and keep their own text; other failures
        // are marked as coming from the scratch server's run.
        if (!result.error.empty() && result.differences.empty()) result.error = "scratch server: " + result.error;
    }
    result.ok = result.error.empty();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

}  // namespace ctl
