#pragma once
// The framework's password holder.
#include <cstddef>
#include <string>

#include "../../frameutil/detail/SecureWipe.h"

namespace FrameUtil {

// Holds a password for as long as the caller needs it and overwrites it with
// 0xCC when it is replaced and when the holder is destroyed. Not copyable, so
// the password exists once. One holder is for one thread at a time.
class AutoPassword {
public:
    AutoPassword() = default;
    AutoPassword(const AutoPassword&) = delete;
    AutoPassword& operator=(const AutoPassword&) = delete;
    ~AutoPassword() { detail::WipeText(m_strPassword); }

    // Replaces the held password, wiping the old one first.
    void Assign(const std::string& strPassword) {
        detail::WipeText(m_strPassword);
        m_strPassword = strPassword;
    }

    // The held password; valid until the next Assign or the destruction.
    const char* Text() const { return m_strPassword.c_str(); }
    std::size_t Length() const { return m_strPassword.size(); }

private:
    std::string m_strPassword;
};

}  // namespace FrameUtil
