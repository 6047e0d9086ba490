#pragma once
// Reliable events of the example host, to show the backup pause at work.
//
// The host asks for all its reliable events to be paused while a backup
// blocks it. The heartbeat publishes one event per tick and traces when its
// events start being held and how many were delivered once the pause ended:
//   "[dbbackup-host] reliable events held by the backup pause"
//   "[dbbackup-host] reliable events flowing again: N delivered since the pause began"
#include <atomic>
#include <cstdint>

#include "platform/reliableevent/ReliableEventService.h"

namespace host {

// Counts the events delivered to it. Any thread.
class EventCounter : public NSTE_util::ReliableEventHandler {
public:
    std::int32_t OnReliableEvent(std::uint32_t, const NSTE_util::ReliableEventParam*) override {
        m_delivered.fetch_add(1);
        return 0;
    }
    std::uint64_t Delivered() const { return m_delivered.load(); }

private:
    std::atomic<std::uint64_t> m_delivered{0};
};

class EventHeartbeat {
public:
    static constexpr std::uint32_t kHeartbeatEvent = 4193002;

    // Subscribes to the heartbeat event; unsubscribes when destroyed.
    explicit EventHeartbeat(NSTE_util::ReliableEventService& events);
    ~EventHeartbeat();
    EventHeartbeat(const EventHeartbeat&) = delete;
    EventHeartbeat& operator=(const EventHeartbeat&) = delete;

    // Publishes one heartbeat and traces a change between held and flowing.
    // Called from one thread.
    void Tick();

    std::uint64_t Published() const { return m_published; }
    std::uint64_t Delivered() const { return m_counter.Delivered(); }

private:
    NSTE_util::ReliableEventService& m_events;
    EventCounter m_counter;
    std::uint64_t m_published = 0;
    bool m_holding = false;
    std::uint64_t m_deliveredBeforeHold = 0;
};

}  // namespace host
