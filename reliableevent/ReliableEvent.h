#pragma once
// Class shells of the reliable-event library. The inline parts (constructors,
// copy operations, destructors and default bodies) are carried by
// libdbbackupframe; everything else belongs to the reliable-event library
// (platform/reliableevent).
#include <cstdint>
#include <vector>

#include "../dbbackupframe/Export.h"
#include "../platform/teevent/TEEvent.h"

class AsnType;

namespace NSTE_util {

// Parameters of one reliable event: the platform part and four words whose
// meaning is the sender's.
class DBBACKUPFRAME_EXPORT ReliableEventParam : public TEEventParam {
public:
    ReliableEventParam();  // framework: all four words 0
    ReliableEventParam(std::uint32_t nFirst, std::uint32_t nSecond, std::uint32_t nThird,
                       std::uint32_t nFourth);  // framework
    ReliableEventParam(const ReliableEventParam& other);
    ReliableEventParam& operator=(const ReliableEventParam& other);
    ~ReliableEventParam() override;  // framework

    std::uint32_t m_nFirst;
    std::uint32_t m_nSecond;
    std::uint32_t m_nThird;
    std::uint32_t m_nFourth;
};

class ReliableEventProcesser;
class TEEventStateReg;

// Receiver of reliable events. ReceiveEvent (framework) passes each event to
// OnReliableEvent of the derived class.
class DBBACKUPFRAME_EXPORT ReliableEventHandler : public TEEventHandler {
public:
    ReliableEventHandler();
    ReliableEventHandler(const ReliableEventHandler& other);
    ReliableEventHandler& operator=(const ReliableEventHandler& other);
    ~ReliableEventHandler() override;

    // Handles one delivered event; param is null when the event carried no
    // reliable-event parameters. Returns 0 when handled.
    virtual std::int32_t OnReliableEvent(std::uint32_t nEventId,
                                         const ReliableEventParam* pParam) = 0;

private:
    std::int32_t ReceiveEvent(std::uint32_t nEventId, std::uint32_t nSender,
                              TEEventParam* pParam) override;  // framework
};

// Answers the state of an event for a query; the default knows no state.
class DBBACKUPFRAME_EXPORT TEEventStateReg {
public:
    TEEventStateReg();
    TEEventStateReg(const TEEventStateReg& other);
    TEEventStateReg& operator=(const TEEventStateReg& other);
    virtual ~TEEventStateReg();
    // Returns false and touches none of its arguments.
    virtual bool GetEventState(std::int32_t nEventId, AsnType* pState, std::int32_t& nResult);
};

// Processes reliable events before delivery.
class DBBACKUPFRAME_EXPORT ReliableEventProcesser {
public:
    ReliableEventProcesser();
    ReliableEventProcesser(const ReliableEventProcesser& other);
    ReliableEventProcesser& operator=(const ReliableEventProcesser& other);
    virtual ~ReliableEventProcesser();
    // Returns 0 to let the event through.
    virtual std::int32_t ProcessEvent(std::uint32_t nEventId, const ReliableEventParam& param) = 0;
};

// The reliable-event service interface. Instance() answers the process's
// service object (or null while the host has installed none); the service
// object is created and destroyed by the reliable-event library.
class DBBACKUPFRAME_EXPORT ReliableEventProxy {
public:
    static ReliableEventProxy* Instance();  // framework

    ReliableEventProxy();
    ReliableEventProxy(const ReliableEventProxy& other);
    ReliableEventProxy& operator=(const ReliableEventProxy& other);

protected:
    virtual ~ReliableEventProxy();

public:
    // Operations of the service; none of them is used by libdbbackupframe.
    virtual std::int32_t Publish(std::uint32_t nEventId, const ReliableEventParam& param) = 0;
    virtual std::int32_t Subscribe(std::uint32_t nEventId, ReliableEventHandler* pHandler) = 0;
    virtual std::int32_t Unsubscribe(std::uint32_t nEventId, ReliableEventHandler* pHandler) = 0;
    virtual std::int32_t AddProcesser(ReliableEventProcesser* pProcesser) = 0;
    virtual std::int32_t RemoveProcesser(ReliableEventProcesser* pProcesser) = 0;
    virtual std::int32_t AddStateReg(std::uint32_t nEventId, TEEventStateReg* pStateReg) = 0;
    virtual std::int32_t RemoveStateReg(std::uint32_t nEventId, TEEventStateReg* pStateReg) = 0;
    virtual bool QueryEventState(std::uint32_t nEventId, AsnType* pState, std::int32_t& nResult) = 0;
    virtual std::int32_t PauseEvents(const std::vector<std::int32_t>& vecEventId) = 0;
    virtual std::int32_t ResumeEvents(const std::vector<std::int32_t>& vecEventId) = 0;
    virtual std::int32_t PauseAll() = 0;
    virtual std::int32_t ResumeAll() = 0;
    virtual bool IsPaused(std::uint32_t nEventId) const = 0;
    virtual std::uint32_t HeldCount() const = 0;
    virtual std::uint32_t HeldCount(std::uint32_t nEventId) const = 0;
    virtual std::uint64_t PublishedCount() const = 0;
    virtual std::uint64_t DeliveredCount() const = 0;
    virtual std::uint64_t FailedCount() const = 0;
    virtual std::uint32_t HandlerCount(std::uint32_t nEventId) const = 0;
    virtual const char* ServiceName() const = 0;

    // Pauses the listed events (all events for an empty list) for a database
    // backup. The default body does nothing.
    virtual void PauseEventByDbBackup(std::vector<std::int32_t> vecEventId);
    // Resumes what PauseEventByDbBackup paused. The default body does nothing.
    virtual void ResumeEventByDbBackup();

    // Delivers everything that is held and not paused; returns the number.
    virtual std::uint32_t DeliverHeld() = 0;
};

// Reads and writes reliable events in the database; holds no data.
class DBBACKUPFRAME_EXPORT ReliableDBRW_Proxy {
public:
    ReliableDBRW_Proxy& operator=(const ReliableDBRW_Proxy& other);
};

}  // namespace NSTE_util
