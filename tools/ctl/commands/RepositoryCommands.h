#pragma once
// The controller's commands on a repository of backups (Repository.h):
// list and forget. Each is a CommandDef for the help and the man page and a
// function that runs it; main.cpp puts them into the program's table.
#include "tools/common/Args.h"

namespace ctl {

constexpr char kRepoVariable[] = "DBBACKUPCTL_REPO";

tools::CommandDef ListDef();
int List(const tools::Args& args);

tools::CommandDef ForgetDef();
int Forget(const tools::Args& args);

}  // namespace ctl
