/*
 * Turns the version macros of BuildVersion.h into strings, from which the library's file name and
 * the --version text are put together.
 */
#include "tools/common/Version.h"

#include "tools/common/BuildVersion.h"

namespace tools {

const char* ProjectVersion() {
    return DBBACKUP_PROJECT_VERSION;
}

const char* LibrarySoVersion() {
    return DBBACKUP_LIBRARY_SOVERSION;
}

std::string LibrarySoname() {
    // Starting from a std::string makes each + a concatenation.
    return std::string(DBBACKUP_LIBRARY_NAME) + "." + DBBACKUP_LIBRARY_SOVERSION;
}

std::string VersionText(const std::string& program) {
    return program + " " + ProjectVersion() + "\n" + LibrarySoname() + " (SONAME version " + LibrarySoVersion() +
           ")\n";
}

void PrintVersion(std::FILE* out, const std::string& program) {
    const std::string text = VersionText(program);
    std::fputs(text.c_str(), out);
}

}  // namespace tools
