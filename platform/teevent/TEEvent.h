#pragma once
// Event platform: the base classes of event parameters and event handlers.
#include <cstdint>

#include "../PlatformExport.h"

// Parameter block of one event. The event platform fills in the id of the
// event and of the sender; derived classes carry the payload.
class PLATFORM_EXPORT TEEventParam {
public:
    TEEventParam();
    TEEventParam(std::uint32_t nEventId, std::uint32_t nSender);
    TEEventParam(const TEEventParam& other);
    TEEventParam& operator=(const TEEventParam& other);
    virtual ~TEEventParam();

    std::uint32_t EventId() const { return m_nEventId; }
    std::uint32_t Sender() const { return m_nSender; }

private:
    std::uint32_t m_nEventId;
    std::uint32_t m_nSender;
};

// Receiver of events. The platform calls ReceiveEvent on the delivering
// thread; the result is 0 when the event was handled.
class PLATFORM_EXPORT TEEventHandler {
public:
    TEEventHandler();
    TEEventHandler(const TEEventHandler& other);
    TEEventHandler& operator=(const TEEventHandler& other);
    virtual std::int32_t ReceiveEvent(std::uint32_t nEventId, std::uint32_t nSender,
                                      TEEventParam* pParam) = 0;
    virtual ~TEEventHandler();
};
