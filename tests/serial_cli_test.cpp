// The serial consoles from the command line, as a user types it: printf over
// USART1 to standard output (and the same text from QEMU), an echo fed from a
// script into a file with its line log, overruns in the summary, what is
// refused before the run, and a TCP console facing probes and hostile clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/line_mux.h"
#include "support/paths.h"
#include "support/shell.h"

namespace {

using testing_paths::out_dir;
using testing_paths::target_elf;
using testing_paths::vboard_bin;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const char* const kPrintfText =
    "hello over USART1\n"
    "line 1 of 5: 040c5b8c odd\n"
    "line 2 of 5: ed74208a even\n"
    "line 3 of 5: 56cf37ab odd\n"
    "line 4 of 5: 5734a87d even\n"
    "line 5 of 5: bfe534e8 odd\n"
    "done\n";

TEST(SerialCli, PrintfOverUsart1ToStandardOutputAsQemu) {
    const auto r = testing_shell::run(vboard_bin() + " run " + target_elf("uart_printf") + " --semihosting --quiet 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kPrintfText);
    if (std::system("command -v qemu-system-arm > /dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    const auto q = testing_shell::run("timeout 60 qemu-system-arm -M stm32vldiscovery -nographic -monitor none "
                                      "-serial stdio -semihosting -kernel " + target_elf("uart_printf"));
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, kPrintfText);
}

TEST(SerialCli, EchoFedFromAScriptIntoAFileWithItsLineLog) {
    const std::string dir = out_dir() + "/serial_cli", script = dir + "/echo.txt";
    std::system(("mkdir -p " + dir).c_str());
    spit(script, "wait 0.01\nuart2 \"hello\\n\"\nwait 0.01\nuart2 \"bye\\n\"\n");
    const auto r = testing_shell::run(vboard_bin() + " run " + target_elf("uart_echo") + " --script " + script +
                                      " --uart2 " + dir + "/u2.txt --uart2-log " + dir + "/u2.log --quiet");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(slurp(dir + "/u2.txt"), "echo ready\nhello\nbye\n");
    // Each line after the virtual second its newline left: the greeting 11
    // frames after reset, each echo a frame after the byte came in.
    std::istringstream log(slurp(dir + "/u2.log"));
    std::vector<std::pair<double, std::string>> lines;
    for (std::string line; std::getline(log, line);) {
        const auto space = line.find(' ');
        lines.push_back({std::atof(line.substr(0, space).c_str()), line.substr(space + 1)});
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second, "echo ready");
    EXPECT_EQ(lines[1].second, "hello");
    EXPECT_EQ(lines[2].second, "bye");
    const double frame = 10 / 115107.9;
    EXPECT_NEAR(lines[0].first, 12 * frame, 20e-6);  // after the idle frame TE sends first
    EXPECT_NEAR(lines[1].first, 0.01 + 7 * frame, 20e-6);
    EXPECT_NEAR(lines[2].first, 0.02 + 5 * frame, 20e-6);
    EXPECT_NE(r.out.find("USART2           21 bytes sent to " + dir + "/u2.txt, 10 received\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("USART1"), std::string::npos) << "a port that moved nothing is not listed";
}

TEST(SerialCli, BytesFasterThanReadOverrunAndAreCounted) {
    // uart_printf enables its receiver but never reads: the first byte waits in
    // DR, every later one is lost (ORE), as on silicon.
    const std::string in = out_dir() + "/serial_cli_input.bin";
    spit(in, std::string(500, 'x'));
    const auto r = testing_shell::run(vboard_bin() + " run " + target_elf("uart_printf") + " --semihosting --quiet" +
                                      " --uart1-input " + in + " 2>&1");
    EXPECT_EQ(r.status, 0);
    const auto at = r.out.find("USART1           155 bytes sent to stdout, ");
    ASSERT_NE(at, std::string::npos) << r.out;
    unsigned received = 0, lost = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "USART1 %*u bytes sent to stdout, %u received, %u lost to overrun",
                          &received, &lost), 2) << r.out.substr(at, 120);
    EXPECT_GT(received, 100u);
    EXPECT_EQ(lost, received - 1);
}

int listen_any(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(SerialCli, BadConsolesAreRefusedBeforeTheRun) {
    uint16_t busy = 0, free_port = 0;
    const int holder = listen_any(busy);
    ASSERT_GE(holder, 0);
    ::close(listen_any(free_port));  // free again: two of the board's listeners ask for it
    const std::string twice = out_dir() + "/serial_cli_twice.txt", port = std::to_string(free_port);
    struct Case {
        std::string args;
        int status;
        std::string says;
    } const cases[] = {
        {"--uart1 /nonexistent/dir/out.txt", 1, "vboard: --uart1: /nonexistent/dir/out.txt: cannot write: No such file or directory\n"},
        {"--uart3-log /nonexistent/log.txt", 1, "vboard: --uart3-log: /nonexistent/log.txt: cannot write: No such file or directory\n"},
        {"--uart2 tcp:" + std::to_string(busy), 1,
         "vboard: --uart2: cannot listen on 127.0.0.1:" + std::to_string(busy) + ": Address already in use\n"},
        {"--uart1-input /nonexistent/in.bin", 1, "vboard: --uart1-input: /nonexistent/in.bin: cannot read\n"},
        {"--uart4 tcp:99999", 1, "vboard: --uart4: 'tcp:99999': expected tcp:PORT or tcp:HOST:PORT, PORT 0 to 65535\nTry"},
        {"--uart1 stdio --uart5 stdio", 1, "vboard: --uart5 stdio: standard input already goes to --uart1\nTry"},
        {"--uart6 stdio", 2, "vboard: unknown option '--uart6'\nvboard: unexpected argument 'stdio'\nTry"},
        // The run's own listeners and files against each other: still the one line.
        {"--uart1 tcp:" + port + " --uart2 tcp:" + port, 1,
         "vboard: --uart2: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
        {"--uart2 tcp:" + port + " --gdb " + port, 1,
         "vboard: --gdb: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
        {"--uart1 " + twice + " --uart3 " + twice, 1, "vboard: --uart3: " + twice + ": already written by --uart1\n"},
        {"--uart2 " + twice + " --uart2-log " + twice, 1, "vboard: --uart2-log: " + twice + ": already written by --uart2\n"},
    };
    for (const Case& c : cases) {
        const auto r = testing_shell::run(vboard_bin() + " run " + target_elf("uart_echo") + " --seconds 1 " + c.args + " 2>&1");
        EXPECT_EQ(r.status, c.status) << c.args;
        if (c.says.back() == '\n')
            EXPECT_EQ(r.out, c.says) << c.args;  // the reason alone
        else
            EXPECT_EQ(r.out.rfind(c.says, 0), 0u) << c.args << ":\n" << r.out;  // and a pointer to --help
        EXPECT_EQ(r.out.find("vboard summary"), std::string::npos) << c.args;
    }
    ::close(holder);
}

// --- a TCP console against a running board ---

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `want` has arrived (true) or the peer closed or 60 s passed.
bool read_until(int fd, const std::string& want, std::string& got) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (got.find(want) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > end) return false;
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

TEST(SerialCli, TcpConsoleTakesOneClientAndSurvivesHostileOnes) {
    const std::string err = out_dir() + "/serial_cli_tcp.err", out = out_dir() + "/serial_cli_tcp.out";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) std::_Exit(126);
        ::execl(vboard_bin().c_str(), "vboard", "run", target_elf("uart_echo").c_str(), "--uart2", "tcp:0", "--seconds",
                "100000", "--quiet", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    uint16_t port = 0;
    for (int i = 0; i < 600 && !port; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string e = slurp(err);
        const auto at = e.find("USART2 on 127.0.0.1:");
        if (at != std::string::npos && e.find('\n', at) != std::string::npos) port = static_cast<uint16_t>(std::atoi(e.c_str() + at + 20));
    }
    ASSERT_NE(port, 0) << slurp(err);

    // A port probe: connect, close. The port stays free for the next client.
    ::close(connect_to(port));
    const int a = connect_to(port);
    ASSERT_GE(a, 0);
    std::string got;
    const std::string hi = "hi\n";
    ::send(a, hi.data(), hi.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(read_until(a, "hi\n", got)) << got;
    // A second client meanwhile is told why and closed.
    const int b = connect_to(port);
    std::string refused;
    read_until(b, "\n", refused);
    EXPECT_NE(refused.find("another client is connected"), std::string::npos) << refused;
    ::close(b);
    // The first turns hostile: junk, a flood it never reads back, gone mid-line.
    std::string junk(30000, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) ^ (i >> 3));
    ::send(a, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::close(a);
    // The board runs on, and the next client is served.
    int c = -1;
    for (int i = 0; i < 100 && c < 0; ++i) {
        c = connect_to(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(c, 0);
    got.clear();
    const std::string ok = "still there\n";
    bool answered = false;
    for (int i = 0; i < 5 && !answered; ++i) {
        ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
        answered = read_until(c, "still there\n", got);
    }
    EXPECT_TRUE(answered) << got.size() << " bytes";
    ::close(c);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    const std::string summary = slurp(out);
    EXPECT_NE(summary.find("USART2           "), std::string::npos) << summary;
    EXPECT_NE(summary.find("fault            none"), std::string::npos) << summary;
}

TEST(SerialCli, LinesOfTwoSourcesDoNotMix) {
    // Semihosting output and a USART on one stream: a line one source began is
    // finished before the other's bytes go out. As a firmware makes it: each
    // source cuts into a line of the other's (tests/targets/uart_printf.cpp, MIXED).
    const auto r = testing_shell::run(vboard_bin() + " run " + target_elf("uart_mixed") + " --semihosting --quiet 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "usart begins\nsemihosting line\nand a half line\nnext line\n");
    // And the mixer alone, with a line left open at the end.
    std::FILE* f = std::tmpfile();
    vbapp::LineMux mux(f);
    auto put = [&](int src, const char* s) { mux.write(src, s, std::char_traits<char>::length(s)); };
    put(1, "usart be");
    put(0, "semihosting line\nand a half");
    put(1, "gins\nnext ");
    put(0, " line\n");
    put(1, "line\n");
    put(1, "open");
    mux.finish();
    std::rewind(f);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "usart begins\nsemihosting line\nand a half line\nnext line\nopen");
}

}  // namespace
