/*
 * Describes the last run of a command as gauges in the Prometheus text format and puts them in a
 * file that is replaced as a whole. WriteMetricsFile first reads the old file for the time of the
 * last success, because a failed run has none of its own and the rename at the end discards the
 * old text. FormatMetrics then builds the new text through Writer, which labels each series with
 * the command. Values that the report lacks are left out rather than written as zero.
 */
#include "tools/ctl/MetricsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "tools/common/Json.h"

namespace ctl {

namespace {

// Written by FormatMetrics and searched for by LastSuccessIn. Both must use the same name, or a
// failed run would drop the time of the last success.
constexpr char kLastSuccess[] = "dbbackup_last_success_timestamp_seconds";

// A string with every byte that is not UTF-8 replaced by U+FFFD, the way
// the JSON output does it (Json.h).
std::string ValidUtf8(const std::string& text) {
    return nlohmann::json::parse(tools::DumpJson(nlohmann::json(text), -1)).get<std::string>();
}

// Three decimals keep milliseconds: 3.5 becomes "3.500".
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Collects the text in the order of the calls. Family must come right before the samples of its
// name, since the format wants a family's lines together; One does both for a family with a single
// series.
class Writer {
public:
    explicit Writer(std::string command) : m_command(std::move(command)) {}

    // HELP and TYPE once per family, then the series.
    void Family(const std::string& name, const std::string& help) {
        m_out << "# HELP " << name << " " << help << "\n# TYPE " << name << " gauge\n";
    }
    void Sample(const std::string& name, const std::string& value,
                const std::vector<std::pair<std::string, std::string>>& labels = {}) {
        // Label values are escaped, names are written as given. A sample with a host looks like
        // name{command="x",host="y"} 1, and LastSuccessIn depends on command coming first.
        m_out << name << "{command=\"" << EscapeLabelValue(m_command) << "\"";
        for (const auto& label : labels) m_out << "," << label.first << "=\"" << EscapeLabelValue(label.second) << "\"";
        m_out << "} " << value << "\n";
    }
    void One(const std::string& name, const std::string& help, const std::string& value) {
        Family(name, help);
        Sample(name, value);
    }
    std::string Text() const { return m_out.str(); }

private:
    std::string m_command;
    std::ostringstream m_out;
};

// Gives nothing for a report that is no object, a missing key or a value that is no number, so
// callers can leave the metric out.
std::optional<double> Millis(const nlohmann::json& report, const char* key) {
    if (!report.is_object() || !report.contains(key) || !report[key].is_number()) return std::nullopt;
    return report[key].get<double>();
}

std::string Errno(const std::string& what, const std::string& path) {
    // Saved first, because building the strings may change errno.
    const int error = errno;
    return what + " " + path + ": " + std::strerror(error);
}

}  // namespace

// Goes through the text once, so a backslash added here is not escaped again: a"b becomes a\"b. A
// raw newline would end the sample line early and break the file for its reader.
std::string EscapeLabelValue(const std::string& value) {
    std::string escaped;
    for (const char c : ValidUtf8(value)) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string FormatMetrics(const MetricsRun& run, std::optional<double> lastSuccess) {
    Writer w(run.command);
    const bool success = run.exitCode == 0;
    w.One("dbbackup_last_run_success", "Whether the last run succeeded (exit code 0).", success ? "1" : "0");
    w.One("dbbackup_last_run_exit_code", "Exit code of the last run.", std::to_string(run.exitCode));
    w.Family("dbbackup_last_run_info", "The last run's result, as the label result.");
    w.Sample("dbbackup_last_run_info", "1", {{"result", run.result}});
    w.One("dbbackup_last_run_start_timestamp_seconds", "When the last run started, Unix time.",
          Number(run.startSeconds));
    w.One("dbbackup_last_run_end_timestamp_seconds", "When the last run ended, Unix time.", Number(run.endSeconds));
    w.One("dbbackup_last_run_duration_seconds", "How long the last run took.", Number(run.durationSeconds));
    // A success replaces the time carried over from the old file. After a failure the old time
    // stays, and if there was none the metric is missing.
    if (success) lastSuccess = run.endSeconds;
    if (lastSuccess) {
        w.One(kLastSuccess, "When the last successful run ended, Unix time.", Number(*lastSuccess));
    }
    const std::optional<double> clean = Millis(run.report, "clean_at_ms");
    const std::optional<double> released = Millis(run.report, "released_at_ms");
    // Needs both times in the right order, so a hold is never negative. With clean at 1200 ms and
    // release at 4700 ms the value is 3.500 seconds.
    if (clean && released && *released >= *clean) {
        w.One("dbbackup_hold_seconds", "How long the hosts were held, from their clean answers to the release.",
              Number((*released - *clean) / 1000.0));
    }
    if (run.sizeBytes) {
        w.One("dbbackup_backup_size_bytes", "Size of the backup on disk.", std::to_string(*run.sizeBytes));
    }
    if (run.report.is_object() && run.report.contains("hosts") && run.report["hosts"].is_array() &&
        !run.report["hosts"].empty()) {
        const nlohmann::json& hosts = run.report["hosts"];
        // A host without a name still gets its samples, with an empty host label.
        auto name = [](const nlohmann::json& host) {
            return host.contains("name") && host["name"].is_string() ? host["name"].get<std::string>()
                                                                      : std::string();
        };
        w.Family("dbbackup_host_wait_seconds", "How long the host took to answer clean-environment.");
        for (const nlohmann::json& host : hosts) {
            const std::optional<double> wait = Millis(host, "wait_ms");
            if (wait) w.Sample("dbbackup_host_wait_seconds", Number(*wait / 1000.0), {{"host", name(host)}});
        }
        w.Family("dbbackup_host_clean", "Whether the host answered clean-environment with 0 (clean).");
        for (const nlohmann::json& host : hosts) {
            // A host that gave no answer counts as not clean. It has no sample in the answer code
            // family below, which tells it apart from a host that answered with another number.
            const bool clean0 = host.contains("answer") && host["answer"].is_number() && host["answer"] == 0;
            w.Sample("dbbackup_host_clean", clean0 ? "1" : "0", {{"host", name(host)}});
        }
        w.Family("dbbackup_host_answer_code", "The host's answer to clean-environment, when it gave one.");
        for (const nlohmann::json& host : hosts) {
            if (host.contains("answer") && host["answer"].is_number_integer()) {
                w.Sample("dbbackup_host_answer_code", std::to_string(host["answer"].get<std::int64_t>()),
                         {{"host", name(host)}});
            }
        }
    }
    return w.Text();
}

std::optional<double> LastSuccessIn(const std::string& text, const std::string& command) {
    // The closing brace and space are part of the prefix, so command "full" does not match a line
    // of "full2", nor a line with further labels. The command is escaped just as Writer does it.
    const std::string prefix = std::string(kLastSuccess) + "{command=\"" + EscapeLabelValue(command) + "\"} ";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string value = line.substr(prefix.size());
        char* end = nullptr;
        errno = 0;
        const double seconds = std::strtod(value.c_str(), &end);
        // The whole rest of the line must be a number above zero. A line that fails is passed over
        // and the search goes on.
        if (errno == 0 && end != value.c_str() && *end == '\0' && seconds > 0) return seconds;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> BackupSize(const std::string& path) {
    std::error_code ec;
    // Does not follow a link, so a symbolic link is neither file nor directory here and yields no
    // size.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec) return std::nullopt;
    if (std::filesystem::is_regular_file(status)) {
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec) return std::nullopt;
        return size;
    }
    if (!std::filesystem::is_directory(status)) return std::nullopt;
    std::uint64_t total = 0;
    std::filesystem::recursive_directory_iterator it(path, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        // is_regular_file follows links, hence the second test: a link inside the backup adds
        // nothing to the total.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            const std::uintmax_t size = it->file_size(ec);
            if (ec) return std::nullopt;
            total += size;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops. Without
    // this test a partial sum would pass as the size.
    if (ec) return std::nullopt;
    return total;
}

// Returns an empty string on success and otherwise the reason in words.
std::string WriteMetricsFile(const std::string& path, const MetricsRun& run) {
    // Stays empty when there is no old file, as on the first run.
    std::optional<double> lastSuccess;
    {
        std::ifstream old(path);
        if (old) {
            std::ostringstream text;
            text << old.rdbuf();
            lastSuccess = LastSuccessIn(text.str(), run.command);
        }
    }
    const std::string text = FormatMetrics(run, lastSuccess);

    const std::filesystem::path target(path);
    std::string dir = target.parent_path().string();
    // A bare file name has no parent path; "x.prom" gives the temporary name
    // "./.x.prom.tmp-XXXXXX".
    if (dir.empty()) dir = ".";
    // Not ending in .prom, so the collector never reads a half-written file.
    std::string temp = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
    // mkostemp changes the name in place and needs a writable buffer that ends in a zero byte.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Errno("cannot create a temporary file in", dir);
    temp = name.data();
    // The message is built before this is called, so close and unlink cannot disturb the errno it
    // reports.
    auto fail = [&](const std::string& why) {
        ::close(fd);
        ::unlink(temp.c_str());
        return why;
    };
    // mkostemp creates the file for its owner alone; a collector under another account must be
    // able to read it.
    if (::fchmod(fd, 0644) != 0) return fail(Errno("cannot set the mode of", temp));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Errno("cannot write", temp));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(Errno("cannot fsync", temp));
    // Does not use fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const std::string why = Errno("cannot close", temp);
        ::unlink(temp.c_str());
        return why;
    }
    // Replaces the old file in one step, so a reader sees either the old text or the new one in
    // full.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = Errno("cannot rename the metrics into place at", path);
        ::unlink(temp.c_str());
        return why;
    }
    // Makes the rename itself durable. A failure from here on is reported although the new metrics
    // are already in place.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return Errno("cannot open the directory", dir);
    const int synced = ::fsync(dirFd);
    ::close(dirFd);
    if (synced != 0) return Errno("cannot fsync the directory", dir);
    return std::string();
}

}  // namespace ctl
