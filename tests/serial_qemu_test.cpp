// QEMU's stm32vldiscovery as a second opinion on the serial programs of
// tests/targets: the same ELF prints the same text there, on its -serial
// chardevs (the first is USART1, the second USART2), as on the board's --uartN.
// (The printf program's comparison is beside its other checks, in serial_cli_test.)
//
// What QEMU's STM32F100 USART honours, as tried with variants of these
// programs: DR, SR's TXE and RXNE, and CR1's UE and RE for what comes in. It
// sends whatever BRR (0 too), TE, UE, the RCC clock gate and the TX pin's mode
// say (it models neither RCC nor GPIO), at no baud rate: TC is set as DR is
// written. It drops what arrives while the receiver is off, where the board
// holds it; so here the input goes in only once the greeting is out. It never
// overruns: input waits until RXNE is clear, where the board's arrives at the
// frame rate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/paths.h"
#include "support/shell.h"

namespace {

using testing_paths::out_dir;
using testing_paths::target_elf;

bool have_qemu() { return std::system("command -v qemu-system-arm > /dev/null 2>&1") == 0; }

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Reads `fd` into `got` until it holds `want` (true), or 30 s passed.
bool read_until(int fd, const std::string& want, std::string& got) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[256];
    while (got.find(want) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The echo on QEMU, its USART2 on a pair of FIFOs: `input` goes in once
// `greeting` came out; what came out by the time `last` did.
std::string qemu_echo(const std::string& elf, const std::string& greeting, const std::string& input,
                      const std::string& last) {
    const std::string dir = out_dir() + "/serial_qemu", fifo = dir + "/usart2";
    std::filesystem::create_directories(dir);
    for (const char* end : {".in", ".out"}) {
        ::unlink((fifo + end).c_str());
        if (::mkfifo((fifo + end).c_str(), 0600) != 0) return "mkfifo failed";
    }
    const std::string chardev = "pipe,id=u2,path=" + fifo;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("qemu-system-arm", "qemu-system-arm", "-M", "stm32vldiscovery", "-nographic", "-monitor", "none",
                 "-chardev", chardev.c_str(), "-serial", "null", "-serial", "chardev:u2", "-kernel", elf.c_str(),
                 static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    // Read-write ends never block on open, whichever side comes first.
    const int in = ::open((fifo + ".in").c_str(), O_RDWR), out = ::open((fifo + ".out").c_str(), O_RDWR);
    std::string got;
    if (read_until(out, greeting, got)) {
        if (::write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size())) read_until(out, last, got);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(in);
    ::close(out);
    return got;
}

TEST(SerialQemu, EchoOverUsart2AsQemu) {
    const std::string input = "hello\nbye\n", expected = "echo ready\nhello\nbye\n";
    const std::string dir = out_dir() + "/serial_qemu";
    std::filesystem::create_directories(dir);
    // On the board too the input comes after the greeting: the receiver is on
    // while it goes out, and bytes then would overrun the echo, as on silicon.
    std::ofstream(dir + "/input.txt") << "wait 0.01\nuart2 \"hello\\nbye\\n\"\n";
    const auto board = testing_shell::run(testing_paths::vboard_bin() + " run " + target_elf("uart_echo") +
                                          " --seconds 0.05 --quiet --uart2 " + dir + "/board.txt --script " +
                                          dir + "/input.txt");
    EXPECT_EQ(board.status, 0) << board.out;
    EXPECT_EQ(slurp(dir + "/board.txt"), expected);
    if (!have_qemu()) GTEST_SKIP() << "qemu-system-arm is not installed: the board's side alone";
    EXPECT_EQ(qemu_echo(target_elf("uart_echo"), "echo ready\n", input, "bye\n"), expected);
}

}  // namespace
