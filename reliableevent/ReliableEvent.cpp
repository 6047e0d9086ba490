// The inline members of the reliable-event classes that libdbbackupframe
// carries. Everything else of these classes (the framework constructors of
// ReliableEventParam, ReliableEventHandler::ReceiveEvent,
// ReliableEventProxy::Instance and the service itself) belongs to the
// reliable-event library in platform/reliableevent.
//
// ~ReliableEventHandler is the first virtual function its class declares and
// it is defined here, so it is the key function: the vtable and type info of
// ReliableEventHandler are emitted in the module. The framework's
// ReceiveEvent therefore needs nothing from the module.
#include "reliableevent/ReliableEvent.h"

namespace NSTE_util {

// ReliableEventParam ------------------------------------------------------

ReliableEventParam::ReliableEventParam(const ReliableEventParam& other)
    : TEEventParam(other),
      m_nFirst(other.m_nFirst),
      m_nSecond(other.m_nSecond),
      m_nThird(other.m_nThird),
      m_nFourth(other.m_nFourth) {}

ReliableEventParam& ReliableEventParam::operator=(const ReliableEventParam& other) {
    TEEventParam::operator=(other);
    m_nFirst = other.m_nFirst;
    m_nSecond = other.m_nSecond;
    m_nThird = other.m_nThird;
    m_nFourth = other.m_nFourth;
    return *this;
}

// ReliableEventHandler ----------------------------------------------------

ReliableEventHandler::~ReliableEventHandler() {}

ReliableEventHandler::ReliableEventHandler() : TEEventHandler() {}

ReliableEventHandler::ReliableEventHandler(const ReliableEventHandler& other)
    : TEEventHandler(other) {}

ReliableEventHandler& ReliableEventHandler::operator=(const ReliableEventHandler& other) {
    TEEventHandler::operator=(other);
    return *this;
}

// TEEventStateReg ---------------------------------------------------------

TEEventStateReg::TEEventStateReg() {}

TEEventStateReg::TEEventStateReg(const TEEventStateReg&) {}

TEEventStateReg& TEEventStateReg::operator=(const TEEventStateReg&) {
    return *this;
}

TEEventStateReg::~TEEventStateReg() {}

bool TEEventStateReg::GetEventState(std::int32_t, AsnType*, std::int32_t&) {
    return false;
}

// ReliableEventProcesser --------------------------------------------------

ReliableEventProcesser::ReliableEventProcesser() {}

ReliableEventProcesser::ReliableEventProcesser(const ReliableEventProcesser&) {}

ReliableEventProcesser& ReliableEventProcesser::operator=(const ReliableEventProcesser&) {
    return *this;
}

ReliableEventProcesser::~ReliableEventProcesser() {}

// ReliableEventProxy ------------------------------------------------------

ReliableEventProxy::ReliableEventProxy() {}

ReliableEventProxy::ReliableEventProxy(const ReliableEventProxy&) {}

ReliableEventProxy& ReliableEventProxy::operator=(const ReliableEventProxy&) {
    return *this;
}

ReliableEventProxy::~ReliableEventProxy() {}

void ReliableEventProxy::PauseEventByDbBackup(std::vector<std::int32_t>) {}

void ReliableEventProxy::ResumeEventByDbBackup() {}

// ReliableDBRW_Proxy ------------------------------------------------------

ReliableDBRW_Proxy& ReliableDBRW_Proxy::operator=(const ReliableDBRW_Proxy&) {
    return *this;
}

}  // namespace NSTE_util
