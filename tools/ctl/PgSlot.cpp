// The backup's replication slot on the server, and the slots that
// controllers which died left behind.
#include "tools/ctl/PgSlot.h"

#include <libpq-fe.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace ctl {

namespace {

// The server's limit for the names of slots and restore points.
constexpr std::size_t kMaxName = 63;
// How long a drop waits for the process that streamed from the slot to end.
constexpr std::chrono::seconds kDropWait(10);
// SQLSTATE of a slot that a process still uses.
constexpr char kObjectInUse[] = "55006";

// A slot of this controller's naming whose owner is gone. $1 is never used
// here; the alias s is the slot.
constexpr char kLeftover[] =
    "starts_with(s.slot_name::text, 'dbbackupctl_') AND NOT s.active "
    "AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.application_name = s.slot_name::text)";

// Reads row 0 only, so the result must hold at least one row. NULL and an empty string both come
// back empty; PgDropSlot relies on this to read a NULL active_pid as "no process uses the slot".
std::string Value(const FrameUtil::PgResult& result, int column) {
    return PQgetisnull(result.get(), 0, column) ? std::string() : std::string(PQgetvalue(result.get(), 0, column));
}

}  // namespace

// PostgreSQL takes only lower-case letters, digits and underscores in a slot name, so "Db-7"
// becomes "db_7". The mapping is not one to one: ids that differ only in case or punctuation give
// the same slot name.
std::string PgSlotName(const std::string& backupId) {
    std::string id;
    for (const char c : backupId) {
        // isalnum and tolower are undefined for negative values, which a plain char above 127 can
        // be.
        const unsigned char u = static_cast<unsigned char>(c);
        id += std::isalnum(u) != 0 ? static_cast<char>(std::tolower(u)) : '_';
    }
    // sizeof counts the terminating zero, hence the - 1. A prefix of 12 characters leaves room for
    // 51.
    const std::size_t room = kMaxName - (sizeof(kPgSlotPrefix) - 1);
    // Cuts from the front and keeps the end of the id: with room for 51, an id of 60 characters
    // loses its first 9.
    if (id.size() > room) id = id.substr(id.size() - room);
    return kPgSlotPrefix + id;
}

// Unlike a slot name, a restore point name keeps its characters as they are; only the length is
// cut, again from the front.
std::string PgRestorePointName(const std::string& backupId) {
    return backupId.size() <= kMaxName ? backupId : backupId.substr(backupId.size() - kMaxName);
}

// Asks everything in one statement and returns the first obstacle in words, or "" when there is
// none. It changes nothing on the server. The columns are read by position, so a change to the
// select list must be carried over to the indexes below.
std::string PgCheckReplicationReady(FrameUtil::PgSession& session) {
    const std::string sql =
        std::string(
            "SELECT current_setting('server_version_num')::int, pg_is_in_recovery(), "
            "current_setting('wal_level'), current_setting('max_replication_slots')::int, "
            "(SELECT count(*) FROM pg_replication_slots), "
            "(SELECT count(*) FROM pg_replication_slots s WHERE ") +
        kLeftover +
        "), "
        "(SELECT rolsuper OR rolreplication FROM pg_roles WHERE rolname = current_user), "
        "has_function_privilege('pg_create_restore_point(text)', 'EXECUTE') "
        "AND has_function_privilege('pg_switch_wal()', 'EXECUTE'), "
        "current_setting('max_wal_senders')::int - (SELECT count(*) FROM pg_stat_replication), "
        "current_user";
    FrameUtil::PgResult result = session.Exec(sql.c_str());
    if (!result) return "cannot ask the server whether it can take the backup: " + session.Error();
    const int version = std::atoi(Value(result, 0).c_str());
    const std::string walLevel = Value(result, 2);
    const long maxSlots = std::atol(Value(result, 3).c_str());
    const long usedSlots = std::atol(Value(result, 4).c_str());
    const long leftSlots = std::atol(Value(result, 5).c_str());
    const long freeSenders = std::atol(Value(result, 8).c_str());
    const std::string user = Value(result, 9);
    // server_version_num is the major version times 10000 plus the minor: 140011 is refused and
    // reported as 14, 150000 passes.
    if (version < 150000) {
        return "the server is version " + std::to_string(version / 10000) +
               "; the backup needs PostgreSQL 15 or later (pg_receivewal starting at its slot)";
    }
    if (Value(result, 1) == "t") return "the server is a standby; the backup needs the primary";
    if (walLevel != "replica" && walLevel != "logical") {
        return "the server has wal_level = " + walLevel +
               "; the backup needs wal_level = replica (or logical): set it and restart the server";
    }
    // Leftover slots count as free because PgDropLeftoverSlots can remove them: with 10 allowed,
    // 10 used and 1 left over, the sum is 1 and the check passes. They still have to be dropped
    // before PgBackupSlot::Create can succeed on such a server.
    if (maxSlots - usedSlots + leftSlots < 1) {
        return "the server has no free replication slot (max_replication_slots = " + std::to_string(maxSlots) +
               ", " + std::to_string(usedSlots) + " in use): raise max_replication_slots or drop an unused slot";
    }
    if (freeSenders < 2) {
        return "the server has " + std::to_string(freeSenders < 0 ? 0 : freeSenders) +
               " free WAL sender(s); the base backup needs 2: raise max_wal_senders";
    }
    // Comparing with "t" refuses NULL as well as false.
    if (Value(result, 6) != "t") return "the login " + user + " may not replicate (it needs the REPLICATION attribute)";
    if (Value(result, 7) != "t") {
        return "the login " + user +
               " may not run pg_create_restore_point and pg_switch_wal (grant EXECUTE on both)";
    }
    return std::string();
}

// Returns the names it dropped. The first failure ends the loop with error set, and the names
// dropped until then are still returned, so callers need to look at both.
std::vector<std::string> PgDropLeftoverSlots(FrameUtil::PgSession& session, std::string& error) {
    std::vector<std::string> dropped;
    error.clear();
    const std::string list = std::string("SELECT s.slot_name FROM pg_replication_slots s WHERE ") + kLeftover;
    FrameUtil::PgResult names = session.Exec(list.c_str());
    if (!names) {
        error = "cannot list the replication slots: " + session.Error();
        return dropped;
    }
    // Each drop checks again that the slot is still a leftover: an owner
    // that appeared meanwhile keeps it.
    const std::string drop = std::string("SELECT pg_drop_replication_slot(s.slot_name) FROM pg_replication_slots s "
                                         "WHERE s.slot_name = $1 AND ") +
                             kLeftover;
    for (int row = 0; row < PQntuples(names.get()); ++row) {
        const std::string name = PQgetvalue(names.get(), row, 0);
        FrameUtil::PgResult result = session.Exec(drop.c_str(), {name});
        if (!result) {
            error = "cannot drop the replication slot " + name + ": " + session.Error();
            return dropped;
        }
        // No row means the slot vanished or found an owner since the listing; that is neither a
        // drop nor an error.
        if (PQntuples(result.get()) == 1) dropped.push_back(name);
    }
    return dropped;
}

// Each round reads the slot afresh, then drops it if idle or ends the process that uses it. A slot
// that is already gone counts as success, whoever dropped it.
std::string PgDropSlot(FrameUtil::PgSession& session, const std::string& name) {
    const auto giveUp = std::chrono::steady_clock::now() + kDropWait;
    while (true) {
        FrameUtil::PgResult slot =
            session.Exec("SELECT active_pid FROM pg_replication_slots WHERE slot_name = $1", {name});
        if (!slot) return "cannot read the replication slot " + name + ": " + session.Error();
        if (PQntuples(slot.get()) == 0) return std::string();
        const std::string activePid = Value(slot, 0);
        if (activePid.empty()) {
            if (session.Exec("SELECT pg_drop_replication_slot($1)", {name})) return std::string();
            // A process can take the slot between the read and the drop. That one error leads to
            // another round, every other one is final.
            if (session.SqlState() != kObjectInUse) {
                return "cannot drop the replication slot " + name + ": " + session.Error();
            }
        } else if (!session.Exec("SELECT pg_terminate_backend($1::int)", {activePid})) {
            return "cannot end the process " + activePid + " that streams from " + name + ": " + session.Error();
        }
        // Checked after the attempt, so at least one is made. pg_terminate_backend only sends a
        // signal; the pause gives the process time to let go of the slot.
        if (std::chrono::steady_clock::now() >= giveUp) {
            return "the replication slot " + name + " stayed in use for " + std::to_string(kDropWait.count()) + " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PgBackupSlot::PgBackupSlot(std::unique_ptr<FrameUtil::PgSession> session, std::string name)
    : m_session(std::move(session)), m_name(std::move(name)) {}

// Returns null with error set when either statement fails. On success the object owns both the
// slot and the session whose application_name marks it as in use, which keeps PgDropLeftoverSlots
// away from it.
std::unique_ptr<PgBackupSlot> PgBackupSlot::Create(const std::string& connInfo, const std::string& name,
                                                   std::string& error) {
    auto session = std::make_unique<FrameUtil::PgSession>(connInfo, std::chrono::seconds(10));
    // The name first: from the slot's first moment its owner is on record.
    if (!session->Exec("SELECT set_config('application_name', $1, false)", {name})) {
        error = "cannot open the session that owns the replication slot: " + session->Error();
        return nullptr;
    }
    // The true reserves WAL at once; otherwise the server would keep it only from the first
    // streaming connection on.
    if (!session->Exec("SELECT pg_create_physical_replication_slot($1, true)", {name})) {
        error = "cannot create the replication slot " + name + ": " + session->Error();
        return nullptr;
    }
    return std::unique_ptr<PgBackupSlot>(new PgBackupSlot(std::move(session), name));
}

// Any error is lost here, and the wait for a busy slot can block; call Drop first to learn the
// outcome.
PgBackupSlot::~PgBackupSlot() { Drop(); }

std::string PgBackupSlot::Drop() {
    if (m_dropped) return std::string();
    std::string error = PgDropSlot(*m_session, m_name);
    // A session that broke connects again on its next statement: one more
    // try then.
    if (!error.empty() && !m_session->Connected()) error = PgDropSlot(*m_session, m_name);
    // Only success is remembered: later calls then return "" at once, while after a failure the
    // next call, or the destructor, tries again.
    m_dropped = error.empty();
    // Closing also takes the owner's name out of pg_stat_activity, so a slot that could not be
    // dropped becomes a leftover once it is inactive.
    m_session->Close();
    return error;
}

}  // namespace ctl
