// The members of the reliable-event classes that belong to the reliable-event
// library rather than to libdbbackupframe.
//
// ~ReliableEventParam is the key function of ReliableEventParam, so its
// vtable and type info live here; the dynamic_cast in ReceiveEvent needs
// nothing from the module.
#include "reliableevent/ReliableEvent.h"

namespace NSTE_util {

ReliableEventParam::ReliableEventParam()
    : TEEventParam(), m_nFirst(0), m_nSecond(0), m_nThird(0), m_nFourth(0) {}

ReliableEventParam::ReliableEventParam(std::uint32_t nFirst, std::uint32_t nSecond,
                                       std::uint32_t nThird, std::uint32_t nFourth)
    : TEEventParam(), m_nFirst(nFirst), m_nSecond(nSecond), m_nThird(nThird), m_nFourth(nFourth) {}

ReliableEventParam::~ReliableEventParam() {}

// The undefined-behaviour sanitizer's vptr check of this call would refer to
// the type info of ReliableEventHandler, which lives in the module; this
// library must link without the module, so that one check is left out here.
__attribute__((no_sanitize("vptr")))
std::int32_t ReliableEventHandler::ReceiveEvent(std::uint32_t nEventId, std::uint32_t,
                                                TEEventParam* pParam) {
    return OnReliableEvent(nEventId, dynamic_cast<const ReliableEventParam*>(pParam));
}

}  // namespace NSTE_util
