#include "tools/host/Workers.h"

#include <utility>

#include "dbbackupframe/DBBackupGuard.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/reliableevent/ReliableEventService.h"
#include "tools/host/UnitSink.h"

namespace host {

class Workers::Writer {
public:
    Writer(const WorkerSettings& settings, int worker)
        : unit(MakeUnitSink(settings.dbPath, settings.hostName, worker, settings.rowsPerUnit, settings.pausePerRow)),
          number(worker) {}
    std::unique_ptr<UnitSink> unit;
    const int number;
};

Workers::Workers(WorkerSettings settings) : m_settings(std::move(settings)) {}

Workers::~Workers() {
    Stop();
}

void Workers::Start() {
    // Workers are numbered from 1; the stubborn function writes as worker 0.
    for (int i = 1; i <= m_settings.workers; ++i) {
        m_writers.push_back(std::make_unique<Writer>(m_settings, i));
    }
    if (m_settings.stubborn) m_writers.push_back(std::make_unique<Writer>(m_settings, 0));
    for (auto& writer : m_writers) {
        Writer& w = *writer;
        if (w.number == 0) {
            m_threads.emplace_back([this, &w] { RunStubborn(w); });
        } else {
            m_threads.emplace_back([this, &w] { RunWorker(w); });
        }
    }
}

void Workers::Stop() {
    m_stop.store(true);
    for (auto& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
    m_threads.clear();
}

void Workers::WriteOne(Writer& writer) {
    try {
        writer.unit->WriteUnit();
        m_units.fetch_add(1);
        m_rows.fetch_add(m_settings.rowsPerUnit);
    } catch (const std::exception& e) {
        m_failed.fetch_add(1);
        FrameUtil::Trace("[dbbackup-host] worker %d: unit rolled back: %s", writer.number, e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    // Tells whoever listens that a unit landed; while a backup has paused
    // events, the service holds these and delivers them afterwards.
    NSTE_util::ReliableEventParam param;
    NSTE_util::ProcessReliableEventService().Publish(kUnitCommittedEvent, param);
}

void Workers::RunWorker(Writer& writer) {
    while (!m_stop.load()) {
        DBBACKUP_FRAME::DBBackupGuard guard(kWorkerFunctionName);
        if (guard.IsBlocked()) guard.Suspend();
        // A shutdown that came while the function was suspended ends it
        // before it starts another unit.
        if (m_stop.load()) break;
        WriteOne(writer);
    }
}

void Workers::RunStubborn(Writer& writer) {
    DBBACKUP_FRAME::DBBackupGuard guard(kStubbornFunctionName);
    while (!m_stop.load()) WriteOne(writer);
}

}  // namespace host
