/*
 * Copies a verified SQLite backup to a destination that must not exist yet. RestoreSqliteBackup
 * has VerifyBackup check the backup, takes the expected size and hash from the manifest, and sends
 * the bytes through CopyHashing into a temporary file beside the destination. What was counted and
 * hashed on the way is held against the manifest before fsync, link and SyncDirectory put the file
 * in place, in that order. From its creation on, a TempFile removes the temporary name on every
 * return.
 */
#include "tools/ctl/Restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "tools/common/FilePaths.h"
#include "tools/ctl/OwnedTemp.h"
#include "channel/detail/RegularFile.h"

namespace ctl {

using tools::BaseName;
using tools::DirectoryOf;
using tools::Fd;
using tools::SystemError;

namespace {

// Removes the temporary file unless it was released.
class TempFile {
public:
    explicit TempFile(std::string path) : m_path(std::move(path)) {}
    ~TempFile() {
        // Runs after a successful restore too: link() gave the file a second name, so dropping the
        // temporary one leaves the destination intact.
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Copies everything from in to out, hashing it. Returns false with problem set.
bool CopyHashing(int in, const std::string& inPath, int out, const std::string& outPath, std::int64_t& bytes,
                 std::string& digest, const std::atomic<bool>* interrupt, std::string& problem) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        problem = "cannot start a SHA-256";
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bytes = 0;
    for (;;) {
        if (interrupt != nullptr && interrupt->load()) {
            problem = "interrupted while copying " + inPath;
            return false;
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        // Goes back to the interrupt check, so a signal whose handler sets the flag stops the copy
        // before the next read.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = SystemError("cannot read", inPath, errno);
            return false;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        const char* p = buffer.data();
        std::size_t left = static_cast<std::size_t>(n);
        // write() may take less than asked: of 65536 bytes it may take 40960, then p moves on by
        // that much and the next round writes the remaining 24576.
        while (left > 0) {
            const ssize_t w = ::write(out, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                problem = SystemError("cannot write", outPath, errno);
                return false;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        bytes += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &length);
    static const char kHex[] = "0123456789abcdef";
    digest.clear();
    // Two lowercase digits a byte, high half first: 0xa3 becomes "a3". The caller compares the
    // text exactly, so the manifest's hash must be lowercase too.
    for (unsigned int i = 0; i < length; ++i) {
        digest += kHex[md[i] >> 4];
        digest += kHex[md[i] & 0xf];
    }
    return true;
}

// The name made by link() is an entry of the directory, so syncing the file alone need not make it
// last.
bool SyncDirectory(const std::string& dir, std::string& problem) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) {
        problem = SystemError("cannot fsync the directory", dir, errno);
        return false;
    }
    return true;
}

}  // namespace

RestoreOutcome RestoreSqliteBackup(const std::string& backupPath, const std::string& to,
                                   const std::atomic<bool>* interrupt) {
    RestoreOutcome outcome;
    // Returns a copy of outcome as filled so far, with ok still false, so a late failure still
    // carries the verify result.
    auto fail = [&outcome](const std::string& text) {
        outcome.problems.push_back(text);
        return outcome;
    };

    struct stat st;
    if (to.empty() || to.back() == '/') return fail("--to names a file to create, not a directory: " + to);
    // lstat() does not follow links, so a dangling symbolic link counts as existing. This only
    // saves the work of a doomed restore; link() below decides.
    if (::lstat(to.c_str(), &st) == 0) return fail(to + " exists already; restore never replaces a file");

    outcome.verify = VerifyBackup(backupPath);
    if (!outcome.verify.ok) {
        outcome.problems = outcome.verify.problems;
        outcome.problems.push_back(backupPath + " is not verified, so nothing was restored");
        return outcome;
    }

    // What the copy must be, from the manifest VerifyBackup has just read.
    const dbbackup::Result<std::string> manifestText = ovexctl::files::ReadRegularFile(
        ManifestPath(backupPath), ovexctl::files::kMaxOperatorFileBytes, ovexctl::files::Symlinks::Refuse);
    if (!manifestText.ok()) return fail("cannot read the manifest " + manifestText.status().message());
    const std::string& text = *manifestText;
    std::string why;
    std::int64_t wantSize = -1;
    std::string wantHash;
    try {
        // parse(), at() and get() throw types derived from json::exception, so bad JSON, a missing
        // key and a wrong type all end in the one catch.
        const nlohmann::json backup = nlohmann::json::parse(text).at("backup");
        wantSize = backup.at("size").get<std::int64_t>();
        wantHash = backup.at("sha256").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        return fail("the manifest " + ManifestPath(backupPath) + " changed while it was read: " + e.what());
    }

    // Opened anew after the check, so these bytes need not be those VerifyBackup saw; the
    // comparison after the copy settles it.
    const dbbackup::Result<int> opened = ovexctl::files::OpenRegularFile(backupPath, ovexctl::files::Symlinks::Refuse);
    if (!opened.ok()) return fail("cannot open the backup " + opened.status().message());
    Fd in(*opened);

    std::vector<std::string> leftoverProblems;  // left for the next restore to try again
    RemoveLeftovers(to, leftoverProblems);
    // Declared before out and owned, so it is destroyed after them: the name is unlinked while
    // this object still stands.
    const std::unique_ptr<OwnedTemp> locked = OwnedTemp::Create(to, TempKind::File, why, TempUse::Restore);
    if (!locked) return fail("cannot create a temporary file beside " + to + ": " + why);
    std::string temporary = locked->Path();
    // A duplicate lets out be closed, and the close checked, while locked keeps its own
    // descriptor.
    Fd out(::fcntl(locked->Fd(), F_DUPFD_CLOEXEC, 0));
    if (out.Get() < 0) return fail(SystemError("cannot create a temporary file beside", to, errno));
    TempFile owned(temporary);

    std::int64_t bytes = 0;
    std::string digest;
    if (!CopyHashing(in.Get(), backupPath, out.Get(), temporary, bytes, digest, interrupt, why)) return fail(why);
    if (bytes != wantSize || digest != wantHash) {
        return fail("the backup changed while it was copied: the copy has " + std::to_string(bytes) +
                    " bytes and SHA-256 " + digest + ", the manifest says " + std::to_string(wantSize) +
                    " bytes and " + wantHash);
    }
    // The data is synced before the destination name appears, so a crash does not leave that name
    // on a partly written file.
    if (::fsync(out.Get()) != 0) return fail(SystemError("cannot fsync", temporary, errno));
    if (!out.Close()) return fail(SystemError("cannot close", temporary, errno));

    // link() refuses an existing destination, whoever created it meanwhile.
    if (::link(temporary.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return fail(to + " exists already; restore never replaces a file");
        return fail(SystemError("cannot create", to, errno));
    }
    if (!SyncDirectory(DirectoryOf(to), why)) {
        // Not durable: take it back rather than leave a restore that may vanish.
        ::unlink(to.c_str());
        return fail(why);
    }
    outcome.ok = true;
    outcome.bytes = bytes;
    outcome.sha256 = digest;
    return outcome;
}

}  // namespace ctl
