#pragma once
// The hosts file of the controller: one host per line, so that many hosts
// need no long command line.
//
//   # comment lines start with '#' (after optional blanks)
//   host1=/run/app/host1.sock
//   host2 = /run/app/host2.sock     blanks around the name and the address are dropped
//
// Blank lines are skipped. A name is letters, digits, '.', '_' and '-'; it
// must be unique in the file, and so must the address (compared as
// AddressKey spells it): two names for one host would send it every command
// twice. The address is the rest of the line after the
// first '=' (a socket path may contain '=' and '#'). Errors name the file and
// the line: "hosts.txt:3: no '=' between name and address".
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// The environment variable that names the default hosts file.
constexpr char kHostsFileVariable[] = "DBBACKUPCTL_HOSTS";

struct HostsEntry {
    std::string name;
    std::string address;
    int line = 0;  // line number in the file, from 1
};

// A hosts file that cannot be read or does not parse; the text is meant for
// the user and starts with the file name.
class HostsFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the text of a hosts file; origin names it in errors. Throws
// HostsFileError at the first bad line.
std::vector<HostsEntry> ParseHostsText(const std::string& text, const std::string& origin);

// Reads and parses the file. Throws HostsFileError, also when the file
// cannot be read (with the path and the system's reason), is not a regular
// file (a FIFO or a device is refused, never waited on) or is larger than
// 4 MiB.
std::vector<HostsEntry> ReadHostsFile(const std::string& path);

// The form in which two addresses of one host compare equal: a TLS
// address as the parser writes it, its host in lower case (tls://H:07411 is
// tls://h:7411); a socket path without repeated slashes and "." components.
std::string AddressKey(const std::string& address);

// The hosts file to use when --hosts is not given: the value of
// DBBACKUPCTL_HOSTS, or empty when it is unset or empty.
std::string DefaultHostsFile();

}  // namespace tools
