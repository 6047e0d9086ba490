// A stand-in controller for the child runner's tests: runs its arguments
// (an absolute program path and its arguments) with RunChild and exits with
// the program's exit code, so that a test can kill it while the program
// runs.
#include <string>
#include <vector>

#include "tools/ctl/ChildProcess.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ctl::ChildOptions options;
    options.program = argv[1];
    options.args.assign(argv + 2, argv + argc);
    return ctl::RunChild(options).exitCode;
}
