// The gdb step of a scenario: the real client against the board's own server.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/gdb_server.h"
#include "app/scenario_run.h"

// POSIX leaves the declaration of `environ` to the program; it hands this process's environment to
// the client.
extern char** environ;

namespace vbapp {

namespace {
// Real time, not the board's virtual time. The message on timeout spells out 60 itself, so change
// both together.
constexpr double kClientWallSeconds = 60;  // a client that neither finishes nor detaches by then is stopped
}

// Returns an empty string when the client ran to its end, otherwise the reason it did not. The
// client's exit code is not judged apart from 127, so callers must look for failed commands in
// `output`, which holds both its streams.
std::string run_gdb_commands(vb::Board& board, const std::string& elf, const std::vector<std::string>& commands,
                             std::string& output) {
    std::error_code ec;
    const std::string templ = (std::filesystem::temp_directory_path(ec) / "vboard-gdb-XXXXXX").string();
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int out_fd = mkstemp(name.data());
    if (out_fd < 0) return std::string("cannot make a file for the client's output: ") + std::strerror(errno);

    // Port 0: the system picks a free one.
    GdbServer server(board, "127.0.0.1", 0);
    const std::string target = "target extended-remote 127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> args = {"gdb-multiarch", "-nx", "-q", "-batch", "-ex", "set confirm off", "-ex",
                                     "set pagination off", "-ex", target};
    // gdb runs the -ex commands in order: connect first, then the scenario's commands, then
    // detach. The ELF comes last as the program to debug.
    for (const std::string& c : commands) args.insert(args.end(), {"-ex", c});
    args.insert(args.end(), {"-ex", "detach", elf});
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // These pointers refer to the strings in `args`, which must not change until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With no input to read, a client that asks a question gets end of file instead of waiting at
    // the terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "gdb-multiarch", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out_fd);
    std::string why;
    // posix_spawnp returns the error number itself, so `rc` is used and not errno.
    if (rc != 0) {
        why = std::string("cannot start gdb-multiarch: ") + std::strerror(rc);
    } else {
        // The server answers from here, the board standing still, until the client is done.
        const auto start = std::chrono::steady_clock::now();
        int st = 0;
        for (;;) {
            // The client waits for replies that this same thread gives. A blocking waitpid here
            // would leave both sides waiting, so serving and checking alternate.
            server.poll();
            if (waitpid(pid, &st, WNOHANG) == pid) break;
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > kClientWallSeconds) {
                kill(pid, SIGKILL);
                // Collects the killed client, so no zombie process remains.
                waitpid(pid, &st, 0);
                why = "gdb-multiarch did not finish within 60 s (a continue or step that waits?)";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (why.empty() && WIFEXITED(st) && WEXITSTATUS(st) == 127) why = "gdb-multiarch is not installed";
    }
    // The board outlives `server`, which is destroyed on return, so its debugger is reset to null
    // first.
    board.attach_debugger(nullptr);
    std::ifstream f(name.data(), std::ios::binary);
    output.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::remove(name.data());
    return why;
}

}  // namespace vbapp
