#pragma once
// The command table of dbbackup-host: what its --help, its man page and its
// bash completion are made from.
#include "tools/common/Args.h"

namespace host {

// The program, its summary, options, environment, files, exit codes and an
// example.
tools::CommandDef HostDef();

}  // namespace host
