#pragma once
// The replication slot of a PostgreSQL backup: it keeps the server's WAL
// from the moment before the base backup until the controller has fetched
// it up to the backup's restore point, and it never outlives its backup.
//
// The slot's owner is recorded on the server itself: the controller keeps
// one session open, under an application_name equal to the slot's name, for
// as long as the slot exists. A slot of this controller's naming whose owner
// session is gone and which no process streams from was left by a
// controller that died; the next backup (or `clear`) drops it.
//
// Each object is used by one thread, the controller's.
#include <memory>
#include <string>
#include <vector>

#include "platform/frameutil/PgSession.h"

namespace ctl {

// Every slot of this controller starts so.
constexpr char kPgSlotPrefix[] = "dbbackupctl_";

// The slot's name for a backup id: kPgSlotPrefix, then the id in lower-case
// letters, digits and '_', at most 63 characters, its end (the random part
// of an id) kept.
std::string PgSlotName(const std::string& backupId);

// The restore point's name for a backup id: the id itself when it fits the
// server's 63 characters, else its end.
std::string PgRestorePointName(const std::string& backupId);

// Whether the server can take this backup: version 15 or later, not a
// standby, wal_level replica or logical, and a free replication slot (slots
// left by controllers that died count as free: they are dropped first).
// "" when it can, else the reason in words.
std::string PgCheckReplicationReady(FrameUtil::PgSession& session);

// Drops every slot left by a controller that died (see above) and returns
// their names; error says what failed (the slots named so far are dropped).
std::vector<std::string> PgDropLeftoverSlots(FrameUtil::PgSession& session, std::string& error);

// Drops the slot name if it exists, first ending a process that still
// streams from it (its owner's child, which has ended or been stopped).
// Waits a few seconds at most for that process to go. "" on success.
std::string PgDropSlot(FrameUtil::PgSession& session, const std::string& name);

// One backup's slot and its owner session.
class PgBackupSlot {
public:
    // Opens the owner session on connInfo, names it, and creates the slot
    // with its WAL reserved from now on. Null with error set when it
    // cannot.
    static std::unique_ptr<PgBackupSlot> Create(const std::string& connInfo, const std::string& name,
                                                std::string& error);
    // Drops the slot if it is still there (see Drop).
    ~PgBackupSlot();
    PgBackupSlot(const PgBackupSlot&) = delete;
    PgBackupSlot& operator=(const PgBackupSlot&) = delete;

    const std::string& Name() const { return m_name; }
    // The owner session, also for the backup's short statements on the
    // server (the restore point).
    FrameUtil::PgSession& Session() { return *m_session; }
    // Drops the slot and closes the owner session. "" on success; a second
    // call does nothing.
    std::string Drop();

private:
    PgBackupSlot(std::unique_ptr<FrameUtil::PgSession> session, std::string name);
    std::unique_ptr<FrameUtil::PgSession> m_session;
    std::string m_name;
    bool m_dropped = false;
};

}  // namespace ctl
