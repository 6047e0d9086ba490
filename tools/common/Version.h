#pragma once
// The version of the tools and of the library they belong to, as the build
// configured them: the project's version and the SONAME version of
// libdbbackupframe.
#include <cstdio>
#include <string>

namespace tools {

// "1.0.0".
const char* ProjectVersion();
// "1".
const char* LibrarySoVersion();
// "libdbbackupframe.so.1".
std::string LibrarySoname();

// The text of --version, the same for both programs:
//   dbbackupctl 1.0.0
//   libdbbackupframe.so.1 (SONAME version 1)
std::string VersionText(const std::string& program);
// Writes VersionText to out.
void PrintVersion(std::FILE* out, const std::string& program);

}  // namespace tools
