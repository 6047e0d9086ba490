#include "tools/ctl/BackupTarget.h"

#include <cctype>

namespace ctl {

std::string DescribeAnnouncement(const AnnouncementState& state) {
    if (!state.present) return "no announcement";
    return "backup " + (state.backupId.empty() ? std::string("without an id") : state.backupId) + ", clock " +
           std::to_string(state.clock) + " s";
}

bool IsPgAddress(const std::string& address) {
    if (address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0) return true;
    // libpq's keyword/value form starts with "keyword=" (a file path would
    // need a keyword-like first word followed by '=' to be taken for one).
    std::size_t i = 0;
    while (i < address.size() && std::isspace(static_cast<unsigned char>(address[i]))) ++i;
    const std::size_t start = i;
    while (i < address.size() && (std::isalnum(static_cast<unsigned char>(address[i])) || address[i] == '_')) ++i;
    if (i == start) return false;
    while (i < address.size() && std::isspace(static_cast<unsigned char>(address[i]))) ++i;
    return i < address.size() && address[i] == '=';
}

}  // namespace ctl
