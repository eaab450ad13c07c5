/*
 * Starts the vboard program as a child process, gathers what it prints, and gives tests checks and
 * helpers around that run. One deadline governs a whole run: a poll loop drains both output pipes
 * until they close, then the child is reaped, and a child that outlasts the deadline is killed.
 * The resulting Outcome is what expect_clean_end judges, while expand prepares arguments before a
 * run.
 */
#include "support/vboard_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/paths.h"

extern char** environ;

namespace testing_vboard {

namespace fs = std::filesystem;

Outcome run_vboard(const std::vector<std::string>& args, double timeout_s, int sig, double signal_after) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the child from inheriting the pipes' own descriptors; the copies that
    // dup2 makes on 1 and 2 lose the flag and survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    const std::string bin = testing_paths::vboard_bin();
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds a write end, its reads would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + bin + ": " + std::strerror(rc));
    }

    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    auto left_ms = [&] {
        using std::chrono::milliseconds;
        auto ms = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Clamped at 0 because poll takes a negative timeout as "wait forever".
        return static_cast<int>(std::max<long long>(ms, 0));
    };
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    const auto signal_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(signal_after);
    bool signalled = sig == 0;
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !r.timed_out) {
        int wait_ms = left_ms();
        if (!signalled) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= signal_at) {
                kill(pid, sig);
                signalled = true;
            } else {
                // The cast drops fractions, so the added 1 avoids spinning on zero waits: with 0.4
                // ms to go, it waits 1 ms, not 0.
                wait_ms = std::min<int>(wait_ms, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      signal_at - now).count()) + 1);
            }
        }
        // A wait cut short for the signal also returns 0, so only a passed deadline counts as a
        // timeout.
        if (poll(fds, 2, wait_ms) == 0) r.timed_out = left_ms() == 0;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come with data still in the pipe, so reading goes on until read returns
            // 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, and the loop ends once both are -1.
                fds[i].fd = -1;
            }
        }
    }
    int st = 0;
    // Closed outputs don't prove that the child has exited, so the wait for it keeps to the same
    // deadline.
    while (!r.timed_out && waitpid(pid, &st, WNOHANG) == 0) {
        if (left_ms() == 0) r.timed_out = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (r.timed_out) {
        kill(pid, SIGKILL);
        // SIGKILL can't be caught, so this blocking wait ends and leaves no zombie.
        waitpid(pid, &st, 0);
    }
    for (const auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    // A child ended by a signal keeps status at -1.
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

void expect_clean_end(const Outcome& r) {
    EXPECT_FALSE(r.timed_out) << "hung; stderr:\n" << r.err;
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal << "; stderr:\n" << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
}

bool is_png(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    char sig[8] = {};
    f.read(sig, sizeof sig);
    // A missing or short file leaves zeros in the buffer, which don't match.
    return std::string(sig, 8) == "\x89PNG\r\n\x1a\n";
}

void write_file(const fs::path& p, const void* data, size_t n) {
    std::ofstream f(p, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

std::vector<std::string> expand(const std::vector<std::string>& args, const fs::path& dir) {
    const std::pair<std::string, std::string> subst[] = {
        {"@ELF", testing_paths::firmware_elf()}, {"@FW", testing_paths::firmware_dir()},
        {"@TARGETS/", testing_paths::target_elf("").substr(0, testing_paths::target_elf("").size() - 4)},
        {"@DIR", dir.string()}};
    std::vector<std::string> out;
    for (std::string a : args) {
        // Replaces the first occurrence of each placeholder per argument, in table order.
        for (const auto& [from, to] : subst)
            if (auto p = a.find(from); p != std::string::npos) a.replace(p, from.size(), to);
        out.push_back(a);
    }
    return out;
}

}  // namespace testing_vboard
