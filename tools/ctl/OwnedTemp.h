#pragma once
// The temporary files and directories that a backup creates beside its out
// path, and what a controller that was killed left of them.
//
// Each is named after the out path and the creating controller's process
// id, so that an operator can tell whose it is:
//
//   .NAME.copy-PID-RANDOM       the SQLite copy (and SQLite's -wal, -shm
//                               and -journal beside it)
//   .NAME.partial-PID-RANDOM    the PostgreSQL base backup directory (and a
//                               repository's entry being built, NAME being
//                               the entry's name: Repository.h)
//   .NAME.restore-PID-RANDOM    a restore being built: the SQLite file or the
//                               PostgreSQL data directory
//
// It is created exclusively, owner-only, and locked with flock for as long
// as its creator holds it: the kernel drops the lock when the creator ends,
// however it ends, so a leftover whose lock can be taken has no live owner
// (a process id alone could have been reused). The next backup or clear on
// the same out path removes such leftovers (RemoveLeftovers); one that is
// still locked belongs to a controller at work and is left alone.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

enum class TempKind { File, Directory };

// What the temporary is for; it names the tag after NAME.
enum class TempUse {
    Backup,   // copy- (a file), partial- (a directory)
    Restore,  // restore- (either)
};

class OwnedTemp {
public:
    // Creates and locks a new temporary of the kind beside outPath (in its
    // directory, so that the final rename or link stays on one file
    // system). Null with error set when it cannot.
    static std::unique_ptr<OwnedTemp> Create(const std::string& outPath, TempKind kind, std::string& error,
                                             TempUse use = TempUse::Backup);
    // Releases the lock; removes nothing.
    ~OwnedTemp();
    OwnedTemp(const OwnedTemp&) = delete;
    OwnedTemp& operator=(const OwnedTemp&) = delete;

    const std::string& Path() const { return m_path; }
    // The open descriptor that holds the lock: the file open for reading and
    // writing, or the directory.
    int Fd() const { return m_fd; }
    dev_t Device() const { return m_device; }
    ino_t Inode() const { return m_inode; }
    // Removes it, if the path still names what this object created: a file
    // with SQLite's files beside it, a directory with everything in it.
    // False with error set when something could not be removed.
    bool Remove(std::string& error);

private:
    OwnedTemp(std::string path, TempKind kind, int fd, dev_t device, ino_t inode);
    std::string m_path;
    TempKind m_kind;
    int m_fd;
    dev_t m_device;
    ino_t m_inode;
};

// Removes every leftover beside outPath (named as above) whose creator has
// ended: its lock can be taken, it belongs to this user, and it is what its
// name says (a regular file, a directory; never followed through a symbolic
// link). SQLite's -wal, -shm and -journal of a copy that is gone go too.
// Returns the paths removed; problems gets what could not be removed.
std::vector<std::string> RemoveLeftovers(const std::string& outPath, std::vector<std::string>& problems);

// The same for every out path in dir at once: every name ".NAME.TAG-PID-HEX"
// there, whatever NAME, whose creator has ended.
std::vector<std::string> RemoveLeftoversIn(const std::string& dir, std::vector<std::string>& problems);

// A name as Create makes them, read back: ".NAME.TAG-PID-HEX" (SQLite's
// files beside a copy are not such names).
struct TempName {
    std::string outName;  // NAME
    long pid = 0;         // the creator's process id (for people: it may have been reused since)
    TempUse use = TempUse::Backup;
};
std::optional<TempName> ParseTempName(const std::string& name);

// Whether the creator of the temporary at path still holds it. Asked with a
// shared lock that is let go at once, so it never takes a temporary from its
// creator nor keeps a clean-up from it for longer than the question.
enum class TempOwner {
    Running,  // its creator holds it
    Ended,    // nobody holds it: a leftover
    Unknown,  // not ours to open (another user's, or not what its name says)
};
TempOwner OwnerOf(const std::string& path);

}  // namespace ctl
