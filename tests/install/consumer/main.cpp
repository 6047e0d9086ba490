// A host program of another project, built against an installed
// dbbackupframe: the module's commands are registered once it is loaded, the
// host's reliable-event service answers behind the proxy, and an application
// function runs under a guard.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <dbbackupframe/dbbackupframe/DBBackupGuard.h>
#include <dbbackupframe/platform/ovex/OvexCommand.h>
#include <dbbackupframe/platform/reliableevent/ReliableEventService.h>

int main() {
    const std::vector<std::uint32_t> codes = OvexRegisteredCmdCodes();
    for (const std::uint32_t code : {4193195u, 4193196u}) {
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
            std::fprintf(stderr, "consumer: command %u is not registered\n", static_cast<unsigned>(code));
            return 1;
        }
    }
    if (&NSTE_util::ProcessReliableEventService() != NSTE_util::ReliableEventProxy::Instance()) {
        std::fprintf(stderr, "consumer: the reliable-event service is not behind the proxy\n");
        return 1;
    }
    DBBACKUP_FRAME::DBBackupGuard guard("ConsumerWork");
    if (guard.IsBlocked()) guard.Suspend();
    std::printf("consumer: guard held, %d s to start\n", static_cast<int>(guard.TimeToStart()));
    return 0;
}
