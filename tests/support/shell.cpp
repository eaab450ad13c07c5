/*
 * Runs a command through a pipe and reads its output to the end before pclose, which waits for it
 * and yields the status.
 */
#include "support/shell.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace testing_shell {

Result run(const std::string& cmd) {
    Result r;
    FILE* p = popen((cmd + " < /dev/null").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace testing_shell
