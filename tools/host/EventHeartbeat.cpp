/*
 * Compares the service's held count after each publish with the state remembered from the last
 * tick, so a line is traced only when that state flips.
 */
#include "tools/host/EventHeartbeat.h"

#include "platform/frameutil/FrameTrace.h"

namespace host {

EventHeartbeat::EventHeartbeat(NSTE_util::ReliableEventService& events) : m_events(events) {
    m_events.Subscribe(kHeartbeatEvent, &m_counter);
}

EventHeartbeat::~EventHeartbeat() {
    m_events.Unsubscribe(kHeartbeatEvent, &m_counter);
}

void EventHeartbeat::Tick() {
    // Read before publishing, so this tick's own event counts towards the hold: 10 before it and
    // 14 at the end trace 4.
    const std::uint64_t deliveredBefore = m_counter.Delivered();
    NSTE_util::ReliableEventParam param;
    m_events.Publish(kHeartbeatEvent, param);
    ++m_published;
    const bool held = m_events.HeldCount(kHeartbeatEvent) > 0;
    if (held && !m_holding) {
        m_holding = true;
        m_deliveredBeforeHold = deliveredBefore;
        FrameUtil::Trace("[dbbackup-host] reliable events held by the backup pause");
    } else if (!held && m_holding) {
        m_holding = false;
        FrameUtil::Trace("[dbbackup-host] reliable events flowing again: %d delivered since the pause began",
                         static_cast<int>(m_counter.Delivered() - m_deliveredBeforeHold));
    }
}

}  // namespace host
