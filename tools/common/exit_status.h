#pragma once
// The exit statuses every front-end uses.
namespace tools {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,         // a module or a file failed
    kExitUsage = 2,          // wrong usage
    kExitInterrupted = 130,  // SIGINT
    kExitClosedPipe = 141,   // SIGPIPE
    kExitTerminated = 143,   // SIGTERM
};

}  // namespace tools
