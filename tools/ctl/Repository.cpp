/*
 * Reads, builds and removes the entries of a backup repository directly on the file system, with
 * no index beside it: what an entry is gets worked out afresh from its name, its files and its
 * report on each read. A writer first constructs a RepositoryLock and passes it to NewEntry,
 * RemoveLeftovers or RemoveEntry, which take the directory from it. Entries appear and disappear
 * by a rename that refuses an existing target, followed by an fsync of the directory, so a crash
 * leaves either a whole entry or a dot name that the reading side recognises. ReadEntries and
 * ReadEntry take no lock and record what is wrong with an entry as text in it instead of throwing.
 */
#include "tools/ctl/Repository.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "tools/ctl/OwnedTemp.h"

namespace ctl {

namespace fs = std::filesystem;

namespace {

std::string SystemReason(int error) {
    return std::strerror(error);
}

// Makes renames and removals of names in dir durable: fsync of a file or of the tree below does
// not cover the directory's own list of names.
void SyncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw RepositoryError("cannot open " + dir + ": " + SystemReason(errno));
    const int rc = ::fsync(fd);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw RepositoryError("cannot fsync " + dir + ": " + SystemReason(error));
}

// False, too, when the text ends before the range does, so callers may ask about positions they
// have not checked.
bool IsDigits(const std::string& text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Needs IsDigits to have accepted the same range, since stoi throws on text without a number.
// Callers ask for four digits at most, which fit an int.
int Number(const std::string& text, std::size_t from, std::size_t count) {
    return std::stoi(text.substr(from, count));
}

// Turns calendar fields in UTC into Unix time, or nothing when they name no real date.
std::optional<std::int64_t> FromFields(int year, int month, int day, int hour, int minute, int second) {
    // No lower bounds for hour, minute and second: the fields come from digits alone and cannot be
    // negative. Second 60 is let through and carried by timegm, so 12:00:60 becomes 12:01:00,
    // while 23:59:60 moves to the next day and is refused below.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return {};
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::time_t t = ::timegm(&fields);
    // timegm normalises 31 November into 1 December: such a date is refused.
    std::tm back{};
    ::gmtime_r(&t, &back);
    // For 20261131 timegm gives 1 December, so the day comes back as 1 instead of 31 and the date
    // is refused.
    if (back.tm_mday != day || back.tm_mon != month - 1) return {};
    return static_cast<std::int64_t>(t);
}

// Formats in UTC whatever the time zone of the process. The buffer must hold the whole result; the
// two formats used here need 16 and 20 characters for a four-digit year.
std::string FormatTime(std::int64_t unixSeconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm fields{};
    ::gmtime_r(&t, &fields);
    char text[64];
    std::strftime(text, sizeof text, format, &fields);
    return text;
}

// The bytes of the regular files under path (path itself when it is one);
// symbolic links are counted as nothing and never followed.
std::uint64_t SizeOf(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) return 0;
    if (fs::is_regular_file(status)) return fs::file_size(path, error);
    if (!fs::is_directory(status)) return 0;
    std::uint64_t total = 0;
    // The iterator does not descend into linked directories by default. An error while walking
    // ends the loop, and the sum so far is returned.
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        // is_regular_file looks through a link at its target, so links have to be excluded
        // separately. The error is per file: one that vanishes or cannot be read is left out and
        // the walk goes on.
        if (it->is_regular_file(entryError) && !it->is_symlink(entryError)) {
            const std::uintmax_t size = it->file_size(entryError);
            if (!entryError) total += size;
        }
    }
    return total;
}

// lstat looks at the name itself, so a symbolic link to a regular file does not count; IsDirectory
// treats links to directories the same way.
bool IsRegular(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads the report of an entry into entry; problems go into entry.problems.
void ReadReport(EntryInfo& entry) {
    const std::string path = entry.path + "/" + kReportName;
    if (!IsRegular(path)) {
        entry.problems.push_back("no report (" + std::string(kReportName) + ")");
        return;
    }
    std::ifstream in(path);
    // With exceptions switched off, text that is not JSON gives a discarded value, which the next
    // check turns into a problem of this entry; a listing of many entries is not cut short by one
    // bad report.
    nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
        entry.problems.push_back("the report is not a JSON object");
        return;
    }
    if (report.contains("backup_id") && report["backup_id"].is_string()) {
        entry.backupId = report["backup_id"].get<std::string>();
    } else {
        entry.problems.push_back("the report has no backup_id");
    }
    // A report without hosts gives an empty list and is not counted as a problem.
    const nlohmann::json& hosts = report.value("hosts", nlohmann::json::array());
    if (hosts.is_array()) {
        for (const nlohmann::json& host : hosts) {
            if (host.is_object() && host.contains("name") && host["name"].is_string()) {
                entry.hosts.push_back(host["name"].get<std::string>());
            }
        }
    }
    // A missing time becomes null and fails the integer test below, so holdMs stays unset instead
    // of reading as 0. With clean at 1000 and released at 4500, holdMs is 3500.
    const nlohmann::json clean = report.value("clean_at_ms", nlohmann::json());
    const nlohmann::json released = report.value("released_at_ms", nlohmann::json());
    if (clean.is_number_integer() && released.is_number_integer()) {
        entry.holdMs = released.get<std::int64_t>() - clean.get<std::int64_t>();
    }
    const nlohmann::json verified = report.value("verified", nlohmann::json());
    // Both are needed: a result of "ok" and a verification object with something in it. ReadEntry
    // takes this back when the entry turns out damaged.
    entry.verified = report.value("result", std::string()) == "ok" && verified.is_object() && !verified.empty();
}

}  // namespace

// Classifies a name in stages, and the order matters: the two kinds of temporary names first, then
// the form of the name, then the file type, and only then the contents. The early stages return at
// once; from the contents on, problems are collected, so a damaged entry lists everything found
// wrong.
EntryInfo ReadEntry(const std::string& dir, const std::string& name) {
    EntryInfo entry;
    entry.name = name;
    entry.path = dir + "/" + name;
    if (name.rfind(kTempPrefix, 0) == 0) {
        entry.state = EntryState::Unfinished;
        entry.problems.push_back("being removed, or left by a writer that ended (the next writer removes it)");
        return entry;
    }
    if (const std::optional<TempName> temp = ParseTempName(name)) {
        const std::string whose = " by controller " + std::to_string(temp->pid);
        // The builder's state decides between Unfinished and Leftover. When it cannot be told, the
        // entry is shown as Unfinished, so that nothing is announced as removable on a guess.
        switch (OwnerOf(entry.path)) {
            case TempOwner::Running:
                entry.state = EntryState::Unfinished;
                entry.problems.push_back("entry " + temp->outName + " being built" + whose + ", which runs");
                return entry;
            case TempOwner::Ended:
                entry.state = EntryState::Leftover;
                entry.problems.push_back("entry " + temp->outName + " half built" + whose +
                                         ", which has ended; the next backup into the repository or forget "
                                         "removes it");
                return entry;
            case TempOwner::Unknown:
                entry.state = EntryState::Unfinished;
                entry.problems.push_back("entry " + temp->outName + " being built" + whose +
                                         " (cannot tell whether it runs)");
                return entry;
        }
    }
    // "YYYYMMDDTHHMMSSZ-" and an id.
    const bool named = name.size() > 17 && IsDigits(name, 0, 8) && name[8] == 'T' && IsDigits(name, 9, 6) &&
                       name[15] == 'Z' && name[16] == '-';
    // Digits in the right places are not enough: 20261131T000000Z has the form but no such day, so
    // time stays unset and the name is Foreign.
    if (named) entry.time = ParseUtc(name.substr(0, 16));
    if (!entry.time) {
        entry.state = EntryState::Foreign;
        entry.problems.push_back("not named as an entry (" + std::string("YYYYMMDDTHHMMSSZ-ID") + ")");
        return entry;
    }
    if (!IsDirectory(entry.path)) {
        entry.state = EntryState::Foreign;
        entry.problems.push_back("not a directory");
        return entry;
    }
    // The kind follows from what is there, and the SQLite file is looked for first. If neither is
    // found, kind stays empty and sizeBytes 0. The size covers the backup itself, not the report
    // or the manifest beside it.
    const std::string sqlite = entry.path + "/" + kSqliteBackupName;
    const std::string pg = entry.path + "/" + kPgBackupName;
    if (IsRegular(sqlite)) {
        entry.kind = "sqlite";
        entry.sizeBytes = SizeOf(sqlite);
        if (!IsRegular(sqlite + ".manifest.json")) {
            entry.problems.push_back("no manifest (" + std::string(kSqliteBackupName) + ".manifest.json)");
        }
    } else if (IsDirectory(pg)) {
        entry.kind = "postgresql";
        entry.sizeBytes = SizeOf(pg);
        if (!IsRegular(pg + "/backup_manifest")) {
            entry.problems.push_back("no manifest (" + std::string(kPgBackupName) + "/backup_manifest)");
        }
        if (!IsRegular(pg + ".manifest.json")) {
            entry.problems.push_back("no manifest (" + std::string(kPgBackupName) + ".manifest.json)");
        }
    } else {
        entry.problems.push_back("no backup (" + std::string(kSqliteBackupName) + " or " + kPgBackupName + "/)");
    }
    ReadReport(entry);
    // The report's id is passed through NameSafeId before comparing, because the name carries only
    // that form: "host/12/ab" must match "host_12_ab". Without an id there is nothing to compare,
    // and ReadReport has already noted that.
    if (!entry.backupId.empty() && name.substr(17) != NameSafeId(entry.backupId)) {
        entry.problems.push_back("the name does not carry the report's backup id " + entry.backupId);
    }
    // The state rests on the list of problems alone, so a new check above only has to add its text
    // to make the entry Damaged.
    entry.state = entry.problems.empty() ? EntryState::Ok : EntryState::Damaged;
    // The report was written about a whole backup; its verification no longer holds for an entry
    // with something missing.
    if (entry.state != EntryState::Ok) entry.verified = false;
    return entry;
}

std::string CompactUtc(std::int64_t unixSeconds) {
    return FormatTime(unixSeconds, "%Y%m%dT%H%M%SZ");
}

std::string IsoUtc(std::int64_t unixSeconds) {
    return FormatTime(unixSeconds, "%Y-%m-%dT%H:%M:%SZ");
}

// The length is tested first in each form, which keeps the fixed positions after it within the
// text.
std::optional<std::int64_t> ParseUtc(const std::string& text) {
    if (text.size() == 16 && IsDigits(text, 0, 8) && text[8] == 'T' && IsDigits(text, 9, 6) && text[15] == 'Z') {
        return FromFields(Number(text, 0, 4), Number(text, 4, 2), Number(text, 6, 2), Number(text, 9, 2),
                          Number(text, 11, 2), Number(text, 13, 2));
    }
    if (text.size() == 20 && IsDigits(text, 0, 4) && text[4] == '-' && IsDigits(text, 5, 2) && text[7] == '-' &&
        IsDigits(text, 8, 2) && text[10] == 'T' && IsDigits(text, 11, 2) && text[13] == ':' &&
        IsDigits(text, 14, 2) && text[16] == ':' && IsDigits(text, 17, 2) && text[19] == 'Z') {
        return FromFields(Number(text, 0, 4), Number(text, 5, 2), Number(text, 8, 2), Number(text, 11, 2),
                          Number(text, 14, 2), Number(text, 17, 2));
    }
    return {};
}

// Different ids can give the same result, such as "a/1" and "a_1", so the original cannot be
// recovered from a name; the report has it.
std::string NameSafeId(const std::string& backupId) {
    std::string safe = backupId;
    for (char& c : safe) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-';
        if (!plain) c = '_';
    }
    // An empty id becomes "_", since ReadEntry demands at least one character after the dash.
    return safe.empty() ? "_" : safe;
}

// The time and the dash take 17 characters, the offset at which ReadEntry looks for the id. Time 0
// with id "a/1" gives "19700101T000000Z-a_1".
std::string EntryName(std::int64_t unixSeconds, const std::string& backupId) {
    return CompactUtc(unixSeconds) + "-" + NameSafeId(backupId);
}

RepositoryLock::RepositoryLock(std::string dir) : m_dir(std::move(dir)) {
    if (!IsDirectory(m_dir)) throw RepositoryError("repository " + m_dir + " is not a directory");
    const std::string path = m_dir + "/" + kLockName;
    // O_CLOEXEC matters here: flock belongs to the open file, so a program started by this process
    // would otherwise inherit it and could keep the repository locked after the writer is done.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0) throw RepositoryError("cannot open " + path + ": " + SystemReason(errno));
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(m_fd);
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here by hand.
        m_fd = -1;
        if (error == EWOULDBLOCK) {
            throw RepositoryBusy("repository " + m_dir + " is busy: another writer holds " + path);
        }
        throw RepositoryError("cannot lock " + path + ": " + SystemReason(error));
    }
}

// Closing the descriptor releases the lock. The file itself stays: if it were unlinked, a later
// writer could lock a new file of that name while another still held the old one.
RepositoryLock::~RepositoryLock() {
    if (m_fd >= 0) ::close(m_fd);
}

// The lock is used only for its directory, which is copied; the caller has to keep the lock alive
// until Commit or destruction.
NewEntry::NewEntry(const RepositoryLock& lock, std::int64_t unixSeconds, const std::string& backupId)
    : m_dir(lock.Dir()), m_name(EntryName(unixSeconds, backupId)) {
    // Refuses a taken name before a long backup is built. The deciding check is the rename in
    // Commit, as the name can still appear in between.
    if (::access((m_dir + "/" + m_name).c_str(), F_OK) == 0) {
        throw RepositoryError("entry " + m_dir + "/" + m_name + " exists already");
    }
    std::string error;
    m_temp = OwnedTemp::Create(m_dir + "/" + m_name, TempKind::Directory, error);
    if (!m_temp) throw RepositoryError(error);
    // Readable like the entry it becomes (OwnedTemp makes it owner-only).
    if (::fchmod(m_temp->Fd(), 0755) != 0) {
        const int failed = errno;
        // A constructor that throws gets no destructor call, so the directory is removed here; the
        // chmod error was saved first because the removal may change errno.
        m_temp->Remove(error);
        throw RepositoryError("cannot chmod " + m_temp->Path() + ": " + SystemReason(failed));
    }
}

// Errors are dropped, as a destructor has no way to report them; a directory that remains is a
// matter for RemoveLeftovers.
NewEntry::~NewEntry() {
    if (m_committed || !m_temp) return;
    std::string ignored;
    m_temp->Remove(ignored);
}

const std::string& NewEntry::Path() const {
    return m_temp->Path();
}

std::string NewEntry::Commit() {
    const std::string path = m_dir + "/" + m_name;
    // renameat2 RENAME_NOREPLACE: an entry that appeared meanwhile stays.
    if (::renameat2(AT_FDCWD, m_temp->Path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        throw RepositoryError("cannot rename " + m_temp->Path() + " to " + path + ": " + SystemReason(errno));
    }
    // Set before the fsync: if that throws, the entry already stands under its final name and the
    // destructor must leave it alone.
    m_committed = true;
    SyncDirectory(m_dir);
    return path;
}

const char* EntryStateWord(EntryState state) {
    switch (state) {
        case EntryState::Ok: return "ok";
        case EntryState::Damaged: return "damaged";
        case EntryState::Foreign: return "foreign";
        case EntryState::Unfinished: return "unfinished";
        case EntryState::Leftover: return "leftover";
    }
    return "foreign";
}

// Collects the names first and reads the entries afterwards. With no lock held, an entry may be
// renamed away in between; it is then reported as Foreign, not as an error.
std::vector<EntryInfo> ReadEntries(const std::string& dir) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) throw RepositoryError("cannot read repository " + dir + ": " + error.message());
    std::vector<std::string> names;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) throw RepositoryError("cannot read repository " + dir + ": " + error.message());
        const std::string name = it->path().filename().string();
        if (name != kLockName) names.push_back(name);
    }
    // An iterator that fails to advance becomes the end iterator, so the loop stops without
    // reaching its own check; this one keeps a partial listing from passing as complete.
    if (error) throw RepositoryError("cannot read repository " + dir + ": " + error.message());
    // The time has a fixed width with the largest unit first, so text order is time order. Dot
    // names sort ahead of the digits.
    std::sort(names.begin(), names.end());
    std::vector<EntryInfo> entries;
    entries.reserve(names.size());
    for (const std::string& name : names) entries.push_back(ReadEntry(dir, name));
    return entries;
}

// Every key is present in each entry; unknown values are null, so a reader can tell a missing hold
// time from one of 0.
nlohmann::json EntryJson(const EntryInfo& entry) {
    return nlohmann::json{
        {"name", entry.name},
        {"path", entry.path},
        {"state", EntryStateWord(entry.state)},
        {"problems", entry.problems},
        {"time", entry.time ? nlohmann::json(IsoUtc(*entry.time)) : nlohmann::json(nullptr)},
        {"backup_id", entry.backupId.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.backupId)},
        {"kind", entry.kind.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.kind)},
        {"size_bytes", entry.sizeBytes},
        {"hosts", entry.hosts},
        {"hold_ms", entry.holdMs ? nlohmann::json(*entry.holdMs) : nlohmann::json(nullptr)},
        {"verified", entry.verified},
    };
}

// Works in three passes: half-built entries in the repository, leftovers inside entries, then
// half-removed entries. A failure is noted in problems and the rest goes on.
std::vector<std::string> RemoveLeftovers(const RepositoryLock& lock, std::vector<std::string>& problems) {
    std::vector<std::string> removed = RemoveLeftoversIn(lock.Dir(), problems);
    std::error_code error;
    fs::directory_iterator it(lock.Dir(), error);
    if (error) {
        problems.push_back("cannot read repository " + lock.Dir() + ": " + error.message());
        return removed;
    }
    // Paths are gathered before anything is deleted, so the directory is not changed while it is
    // being read.
    std::vector<std::string> halfRemoved;
    std::vector<std::string> entries;
    for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kTempPrefix, 0) == 0) halfRemoved.push_back(lock.Dir() + "/" + name);
        // The dot test keeps the lock file and the temporary directories of running builders out
        // of the search inside entries.
        if (name[0] != '.' && IsDirectory(lock.Dir() + "/" + name)) entries.push_back(lock.Dir() + "/" + name);
    }
    // Inside an entry: the scratch copy of a restore check (verify) that was
    // killed.
    for (const std::string& entry : entries) {
        for (std::string& path : RemoveLeftoversIn(entry, problems)) removed.push_back(std::move(path));
    }
    for (const std::string& path : halfRemoved) {
        // Another user's is not ours to remove; a link is removed, never followed.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        std::error_code failed;
        fs::remove_all(path, failed);
        if (failed) {
            problems.push_back("cannot remove " + path + ": " + failed.message());
        } else {
            removed.push_back(path);
        }
    }
    if (!removed.empty()) {
        try {
            SyncDirectory(lock.Dir());
        } catch (const RepositoryError& e) {
            // The paths are already gone, so a failed fsync is reported as a problem and the list
            // of removed paths is still returned.
            problems.push_back(e.what());
        }
    }
    return removed;
}

void RemoveEntry(const RepositoryLock& lock, const std::string& name) {
    // Refusing a slash keeps the path inside the repository, and refusing a leading dot protects
    // the lock file, entries being built, "." and "..".
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
        throw RepositoryError("not an entry name: " + name);
    }
    const std::string path = lock.Dir() + "/" + name;
    const std::string doomed = lock.Dir() + "/" + kTempPrefix + "forget-" + name;
    // From here the entry is out of its readers' sight in one step. If an earlier removal of the
    // same name was cut off, its target still exists and the rename fails until RemoveLeftovers
    // has cleared it.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, doomed.c_str(), RENAME_NOREPLACE) != 0) {
        throw RepositoryError("cannot rename " + path + " to " + doomed + ": " + SystemReason(errno));
    }
    // The rename must be durable before files are deleted; otherwise a crash could bring back the
    // old name over an entry with part of its contents gone.
    SyncDirectory(lock.Dir());
    std::error_code error;
    fs::remove_all(doomed, error);
    if (error) throw RepositoryError("cannot remove " + doomed + ": " + error.message());
    SyncDirectory(lock.Dir());
}

}  // namespace ctl
