// The serial ports on the host, as QEMU's -serial gives them: each USART's TX
// to standard output, a file, a TCP client or a pseudo-terminal, and its RX
// from the same (standard input for stdio), from a file, or from a script's
// uartN lines; a log of each line with its virtual timestamp.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/line_mux.h"
#include "board/board.h"

namespace vbapp {

// Where a port goes: "stdio", "pty", "tcp:PORT", "tcp:HOST:PORT", or a file.
struct UartRoute {
    enum Kind { Default, Stdio, File, Tcp, Pty } kind = Default;
    std::string path, host = "127.0.0.1";
    uint16_t port = 0;
};
// Throws vb::Error with the reason for a route that does not parse.
UartRoute parse_uart_route(const std::string& text);

class Consoles {
public:
    static constexpr int kPorts = 5;
    static constexpr int kSemihosting = 0;  // LineMux source of the semihosting output
    struct Config {
        std::array<UartRoute, kPorts> route;
        std::array<std::string, kPorts> log, input;  // --uartN-log, --uartN-input files
    };
    // Opens everything before the run: a file that cannot be written (or that
    // another output writes too), an input that cannot be read or a TCP port in
    // use throws vb::Error, one line.
    Consoles(vb::Board& board, const Config& cfg, LineMux& out);
    ~Consoles();
    Consoles(const Consoles&) = delete;
    Consoles& operator=(const Consoles&) = delete;

    // Says on standard error where the TCP ports and terminals are: once every
    // listener of the run is open, so that a refusal is the only line.
    void announce() const;
    // Host input into the board; clients come and go. Called between the board's slices.
    void poll();
    // Logs and held output written out, files closed.
    void finish();
    // One line per port that moved a byte or was given somewhere to go: its name, what it did.
    std::vector<std::pair<std::string, std::string>> summary() const;
    // Files written (outputs and logs).
    std::vector<std::string> files() const;

private:
    struct Port;
    void output(int n, uint8_t byte, uint64_t ps);
    void claim(const std::string& opt, const std::string& path);
    vb::Board& board_;
    LineMux& out_;
    std::array<std::unique_ptr<Port>, kPorts> ports_;
    std::vector<std::string> announce_;
    std::map<std::string, std::string> claimed_;  // output files by path: the option writing each
    bool stdin_open_ = false;
    int stdin_port_ = 0;
};

}  // namespace vbapp
