// A command line as a user types it, run through the shell.
#pragma once

#include <string>

namespace testing_shell {

struct Result {
    int status = -1;  // the exit status; -1 if the command did not exit normally
    std::string out;  // what it wrote to standard output
};

// Runs `cmd` with /bin/sh, standard input from /dev/null.
Result run(const std::string& cmd);

}  // namespace testing_shell
