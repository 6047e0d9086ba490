#pragma once
// How often the code under test asked FrameUtil::GetDbType().
//
// This test program defines FrameUtil::GetDbType itself. The linker binds the
// module's calls to the program's own definition ahead of the one in the
// framework library, so every question passes through here; each is counted
// and answered by the framework's function, found behind this one.
namespace dbftest {

// Questions asked since the program started.
unsigned DbTypeQueries();

}  // namespace dbftest
