/*
 * Keeps a bounded byte store with one read cursor: PutBytes appends at the end, GetByte advances
 * up to the read limit. Nested values narrow that limit and must restore the previous one in
 * reverse order.
 */
#include "platform/asn/AsnBuf.h"

AsnDecodeError::AsnDecodeError(const std::string& what) : std::runtime_error(what) {}

AsnEncodeError::AsnEncodeError(const std::string& what) : std::runtime_error(what) {}

AsnBuf::AsnBuf(std::size_t nCapacity) : m_nCapacity(nCapacity) {}

AsnBuf::AsnBuf(const std::uint8_t* pData, std::size_t nLen, std::size_t nCapacity) : m_nCapacity(nCapacity) {
    if (nLen > nCapacity) {
        throw AsnDecodeError("input of " + std::to_string(nLen) + " bytes exceeds the limit of " +
                             std::to_string(nCapacity) + " bytes");
    }
    // A null pointer is acceptable with length 0, since it is not used then.
    if (nLen > 0) m_vecData.assign(pData, pData + nLen);
    m_nReadLimit = nLen;
}

std::uint8_t AsnBuf::GetByte(const char* pszItem) {
    // Testing the limit rather than the data size stops a nested value from reading its
    // successor's bytes.
    if (m_nReadPos >= m_nReadLimit) {
        throw AsnDecodeError(std::string("truncated input: ") + pszItem + " missing at offset " +
                             std::to_string(m_nReadPos));
    }
    return m_vecData[m_nReadPos++];
}

std::size_t AsnBuf::NarrowReadLimit(std::size_t nLen) {
    const std::size_t nPrevious = m_nReadLimit;
    // With the cursor at 2, a length of 3 sets the limit to offset 5.
    m_nReadLimit = m_nReadPos + nLen;
    return nPrevious;
}

void AsnBuf::RestoreReadLimit(std::size_t nLimit) {
    m_nReadLimit = nLimit;
}

void AsnBuf::PutBytes(const std::uint8_t* pData, std::size_t nLen) {
    // The stored size never exceeds the capacity, so the subtraction cannot wrap, whereas adding a
    // huge nLen to the size could.
    if (nLen > m_nCapacity - m_vecData.size()) {
        throw AsnEncodeError("encoding exceeds the buffer capacity of " + std::to_string(m_nCapacity) +
                             " bytes");
    }
    // Reading an unnarrowed buffer reaches what is appended.
    const bool bFollowEnd = m_nReadLimit == m_vecData.size();
    m_vecData.insert(m_vecData.end(), pData, pData + nLen);
    if (bFollowEnd) m_nReadLimit = m_vecData.size();
}
