// Event platform: bodies of the parameter and handler base classes.
#include "platform/teevent/TEEvent.h"

// Event parameters carry two ids, both zero until set, and copying transfers both; the handler
// base holds no data, so its copy operations transfer nothing.
TEEventParam::TEEventParam() : m_nEventId(0), m_nSender(0) {}

TEEventParam::TEEventParam(std::uint32_t nEventId, std::uint32_t nSender)
    : m_nEventId(nEventId), m_nSender(nSender) {}

TEEventParam::TEEventParam(const TEEventParam& other)
    : m_nEventId(other.m_nEventId), m_nSender(other.m_nSender) {}

// Publish assigns through a base reference, which restamps the ids of its copied event and leaves
// the derived payload untouched.
TEEventParam& TEEventParam::operator=(const TEEventParam& other) {
    m_nEventId = other.m_nEventId;
    m_nSender = other.m_nSender;
    return *this;
}

TEEventParam::~TEEventParam() {}

TEEventHandler::TEEventHandler() {}

TEEventHandler::TEEventHandler(const TEEventHandler&) {}

TEEventHandler& TEEventHandler::operator=(const TEEventHandler&) {
    return *this;
}

TEEventHandler::~TEEventHandler() {}
