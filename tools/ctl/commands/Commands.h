#pragma once
// The controller's commands: each is a CommandDef (its options, exit codes
// and example, which make its --help and the man page) and a function that
// runs it with the parsed arguments. main.cpp puts them into the program's
// table; list and forget are in RepositoryCommands.h.
#include "tools/common/Args.h"

namespace cli {

// backup: the whole road across the hosts (BackupCommand.cpp).
tools::CommandDef BackupDef();
int Backup(const tools::Args& args);

// status: the hosts, the backup clock and the announcement
// (StatusCommand.cpp).
tools::CommandDef StatusDef();
int Status(const tools::Args& args);

// verify: a backup against its manifest, or a repository's entries
// (commands/VerifyCommand.cpp).
tools::CommandDef VerifyDef();
int Verify(const tools::Args& args);

// restore: a backup or an entry of a repository to a new file or data
// directory; a PostgreSQL one started and checked on request
// (RestoreCommand.cpp).
tools::CommandDef RestoreDef();
int Restore(const tools::Args& args);

// announce, clear: the announcement by hand (AnnounceCommand.cpp,
// ClearCommand.cpp).
tools::CommandDef AnnounceDef();
int Announce(const tools::Args& args);
tools::CommandDef ClearDef();
int Clear(const tools::Args& args);

// clean-env, cancel: one host's single steps (CleanEnvCommand.cpp,
// CancelCommand.cpp).
tools::CommandDef CleanEnvDef();
int CleanEnv(const tools::Args& args);
tools::CommandDef CancelDef();
int Cancel(const tools::Args& args);

}  // namespace cli
