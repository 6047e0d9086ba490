// A host program of another project, built against an installed
// dbbackupframe: the module's commands are registered once it is loaded, the
// host's reliable-event service answers behind the proxy, and an application
// function runs under a guard; the control channel reads an address; the
// version header tells the version that the build system found
// (DBBACKUP_EXPECTED_VERSION).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dbbackupframe/channel/ControlAddress.h>
#include <dbbackupframe/dbbackupframe/DBBackupGuard.h>
#include <dbbackupframe/dbbackupframe/Version.h>
#include <dbbackupframe/platform/ovex/OvexCommand.h>
#include <dbbackupframe/platform/reliableevent/ReliableEventService.h>

#ifndef DBBACKUP_EXPECTED_VERSION
#error "the consumer's build names no DBBACKUP_EXPECTED_VERSION"
#endif
// Checked while compiling: version 1.2.3, for example, must be given as 10203. Minor and patch
// have two decimal digits each in this number.
static_assert(DBBACKUPFRAME_VERSION ==
                  DBBACKUPFRAME_VERSION_MAJOR * 10000 + DBBACKUPFRAME_VERSION_MINOR * 100 + DBBACKUPFRAME_VERSION_PATCH,
              "DBBACKUPFRAME_VERSION is not made of its parts");
#if DBBACKUPFRAME_VERSION_MAJOR != 1
#error "the version header names another major version than the package"
#endif

int main() {
    // The text is rebuilt from the three numbers, so that a version string which was not updated
    // along with them is found.
    const std::string parts = std::to_string(DBBACKUPFRAME_VERSION_MAJOR) + "." +
                              std::to_string(DBBACKUPFRAME_VERSION_MINOR) + "." +
                              std::to_string(DBBACKUPFRAME_VERSION_PATCH);
    // Three sources have to agree: the numbers, the string in the header and the version the build
    // system found. The last two are plain character arrays, so they need strcmp(); != would
    // compare their addresses.
    if (parts != DBBACKUPFRAME_VERSION_STRING || std::strcmp(DBBACKUP_EXPECTED_VERSION, DBBACKUPFRAME_VERSION_STRING) != 0) {
        std::fprintf(stderr, "consumer: the version header says %s (%s), the build system found %s\n",
                     DBBACKUPFRAME_VERSION_STRING, parts.c_str(), DBBACKUP_EXPECTED_VERSION);
        return 1;
    }
    // Nothing in this program registers a command, so the codes looked for below can be there just
    // because the module was loaded.
    const std::vector<std::uint32_t> codes = OvexRegisteredCmdCodes();
    for (const std::uint32_t code : {4193195u, 4193196u}) {
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
            std::fprintf(stderr, "consumer: command %u is not registered\n", static_cast<unsigned>(code));
            return 1;
        }
    }
    // Compares addresses: the service that the host gets must be the proxy object itself, not
    // merely one that behaves like it.
    if (&NSTE_util::ProcessReliableEventService() != NSTE_util::ReliableEventProxy::Instance()) {
        std::fprintf(stderr, "consumer: the reliable-event service is not behind the proxy\n");
        return 1;
    }
    // An IPv6 host is written in brackets to keep its colons apart from the one before the port.
    // The parsed host is the bare fd00::5, and Text() must put the brackets back.
    const dbbackup::Result<ovexctl::ControlAddress> address = ovexctl::ParseControlAddress("tls://[fd00::5]:7411");
    // ok() comes first because the other conditions read the parsed value, which a failed result
    // does not have.
    if (!address.ok() || address->host != "fd00::5" || address->port != 7411 ||
        address->Text() != "tls://[fd00::5]:7411") {
        std::fprintf(stderr, "consumer: the channel does not read tls://[fd00::5]:7411: %s\n",
                     address.status().message().c_str());
        return 1;
    }
    // The guard stays in scope until main() returns, so the line printed below is still written
    // under it.
    DBBACKUP_FRAME::DBBackupGuard guard("ConsumerWork");
    // Suspend() is called just when the guard reports that it is blocked; otherwise the work goes
    // straight on.
    if (guard.IsBlocked()) guard.Suspend();
    std::printf("consumer: dbbackupframe %s, guard held, %d s to start\n", DBBACKUPFRAME_VERSION_STRING,
                static_cast<int>(guard.TimeToStart()));
    return 0;
}
