/*
 * Joins the board's five serial ports to the host. The constructor opens what each port's route,
 * log and input file ask for, then hooks output() and poll() into the board, and the destructor
 * unhooks them before it closes the files. A byte the firmware sends goes through output() to the
 * port's route and, when there is one, its line log. Host bytes travel the other way: poll() reads
 * them between slices and hands them to uart_input(). Both directions count into the port's Port
 * record, which summary() combines with the USART's own counts.
 */
#include "app/console.h"

// Before <termios.h>, whose CR1..CR3 macros would rename the USART's registers.
#include "mcu/usart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/tcp_listener.h"
#include "io/error.h"

namespace vbapp {

namespace {
// n counts from 1, as the board numbers its ports: 4 gives "UART4". A value outside 1 to 5 would
// index past the table.
const char* port_name(int n) {
    static const char* names[] = {"USART1", "USART2", "USART3", "UART4", "UART5"};
    return names[n - 1];
}
constexpr size_t kReadChunk = 4096;  // host bytes taken per port and poll: a flood waits its turn
}  // namespace

// The fixed words are tested first and whatever is left over is a file name, so a file called pty
// has to be given as ./pty.
UartRoute parse_uart_route(const std::string& text) {
    UartRoute s;
    if (text.empty()) throw vb::Error("empty file name");
    if (text == "stdio") {
        s.kind = UartRoute::Stdio;
    } else if (text == "pty") {
        s.kind = UartRoute::Pty;
    } else if (text.rfind("tcp:", 0) == 0) {
        s.kind = UartRoute::Tcp;
        std::string rest = text.substr(4);
        const auto colon = rest.rfind(':');
        if (colon != std::string::npos) {
            s.host = rest.substr(0, colon);
            rest = rest.substr(colon + 1);
        }
        char* end = nullptr;
        const unsigned long port = std::strtoul(rest.c_str(), &end, 10);
        // strtoul alone would take leading blanks and a sign, so the digits are checked as well. A
        // number too long for it comes back as its largest value and fails the 65535 limit.
        if (rest.empty() || *end || rest.find_first_not_of("0123456789") != std::string::npos || port > 65535)
            throw vb::Error("'" + text + "': expected tcp:PORT or tcp:HOST:PORT, PORT 0 to 65535");
        // "tcp::4000" reaches this with an empty host and means the loopback, as if no host had
        // been given.
        if (s.host.empty()) s.host = "127.0.0.1";
        s.port = static_cast<uint16_t>(port);
    } else {
        s.kind = UartRoute::File;
        s.path = text;
    }
    return s;
}

// --- Consoles -----------------------------------------------------------------

struct Consoles::Port {
    // Counts from 1, while ports_ is indexed from 0.
    int n;
    UartRoute route;
    std::string where;  // "stdout", the file, "tcp 127.0.0.1:4000", "/dev/pts/3"
    FILE* file = nullptr;
    std::unique_ptr<TcpListener> tcp;
    int pty = -1;
    FILE* log = nullptr;
    // log_line gathers the characters since the last newline; output() writes it out when the next
    // one comes, finish() if none does.
    std::string log_path, log_line;
    uint64_t out_bytes = 0, in_bytes = 0, dropped_out = 0;
};

Consoles::Consoles(vb::Board& board, const Config& cfg, LineMux& out) : board_(board), out_(out) {
    for (int i = 0; i < kPorts; ++i) {
        auto p = std::make_unique<Port>();
        p->n = i + 1;
        p->route = cfg.route[i];
        const std::string opt = "--uart" + std::to_string(i + 1);
        switch (p->route.kind) {
            case UartRoute::Default:
                if (i == 0) p->where = "stdout";
                break;
            case UartRoute::Stdio:
                p->where = "stdio";
                stdin_open_ = true;
                stdin_port_ = i + 1;
                break;
            case UartRoute::File:
                // Claimed before fopen, because "wb" truncates: a clash with another output has to
                // be found while that output's bytes are still in the file.
                claim(opt, p->route.path);
                p->file = std::fopen(p->route.path.c_str(), "wb");
                if (!p->file) throw vb::Error(opt + ": " + p->route.path + ": cannot write: " + std::strerror(errno));
                p->where = p->route.path;
                break;
            case UartRoute::Tcp:
                p->tcp = std::make_unique<TcpListener>(opt, p->route.host, p->route.port);
                // The number is asked of the listener, since the route may hold port 0.
                p->where = "tcp " + p->route.host + ":" + std::to_string(p->tcp->port());
                if (p->route.host != "127.0.0.1")
                    announce_.push_back(opt + " listens on " + p->route.host +
                                        ": whoever reaches the port talks to the firmware");
                announce_.push_back(std::string(port_name(i + 1)) + " on " + p->where.substr(4));
                break;
            case UartRoute::Pty: {
                // Non-blocking, so that neither the read in poll() nor the write in output() can
                // hold up the board when nobody uses the terminal.
                p->pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
                if (p->pty < 0 || ::grantpt(p->pty) != 0 || ::unlockpt(p->pty) != 0)
                    throw vb::Error(opt + ": cannot open a pseudo-terminal: " + std::strerror(errno));
                // ptsname returns a pointer to storage it may reuse, so the name is copied into a
                // string at once.
                p->where = ::ptsname(p->pty);
                // Raw on the far side: bytes pass as they are, no echo.
                const int slave = ::open(p->where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                termios t{};
                if (slave >= 0 && ::tcgetattr(slave, &t) == 0) {
                    ::cfmakeraw(&t);
                    ::tcsetattr(slave, TCSANOW, &t);
                }
                if (slave >= 0) ::close(slave);
                announce_.push_back(std::string(port_name(i + 1)) + " on " + p->where);
                break;
            }
        }
        if (!cfg.log[i].empty()) {
            claim(opt + "-log", cfg.log[i]);
            p->log = std::fopen(cfg.log[i].c_str(), "w");
            if (!p->log) throw vb::Error(opt + "-log: " + cfg.log[i] + ": cannot write: " + std::strerror(errno));
            p->log_path = cfg.log[i];
        }
        if (!cfg.input[i].empty()) {
            std::ifstream f(cfg.input[i], std::ios::binary);
            if (!f) throw vb::Error(opt + "-input: " + cfg.input[i] + ": cannot read");
            const std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
            // The whole input file is handed over before the run starts; it counts as host input
            // just like bytes that poll() reads.
            board_.uart_input(i + 1, bytes);
            p->in_bytes += bytes.size();
        }
        ports_[i] = std::move(p);
    }
    // On a blocking descriptor, the read in poll() would stop the board until somebody typed a
    // line.
    if (stdin_open_) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    // Both hooks capture this, so they are installed once the ports are all open, and the
    // destructor must take them out again.
    board_.on_uart_output([this](int n, uint8_t byte, uint64_t ps) { output(n, byte, ps); });
    board_.on_slice([this] { poll(); });
}

// Two outputs into one file would each truncate it and then mix their bytes.
void Consoles::claim(const std::string& opt, const std::string& path) {
    std::error_code ec;
    const std::string key = std::filesystem::weakly_canonical(path, ec).string();
    // emplace leaves an existing entry alone, so it->second names the option that claimed the path
    // first. A path that cannot be resolved is compared as it was written.
    const auto [it, fresh] = claimed_.emplace(ec ? path : key, opt);
    if (!fresh) throw vb::Error(opt + ": " + path + ": already written by " + it->second);
}

void Consoles::announce() const {
    for (const std::string& line : announce_) std::fprintf(stderr, "vboard: %s\n", line.c_str());
}

Consoles::~Consoles() {
    // The board must still exist here. The hooks go first, since a call after the closes below
    // would use closed files.
    board_.on_uart_output(nullptr);
    board_.on_slice(nullptr);
    for (auto& p : ports_) {
        if (p->file) std::fclose(p->file);
        if (p->log) std::fclose(p->log);
        if (p->pty >= 0) ::close(p->pty);
    }
    if (stdin_open_) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) & ~O_NONBLOCK);
}

void Consoles::output(int n, uint8_t byte, uint64_t ps) {
    Port& p = *ports_[n - 1];
    ++p.out_bytes;
    const char c = static_cast<char>(byte);
    switch (p.route.kind) {
        case UartRoute::Default:
            // Ports 2 to 5 without a route send nothing to the host; their bytes are still counted
            // and logged.
            if (n == 1) out_.write(n, &c, 1);
            break;
        case UartRoute::Stdio: out_.write(n, &c, 1); break;
        case UartRoute::File: std::fputc(c, p.file); break;
        case UartRoute::Tcp:
            // With no client connected the byte is discarded without counting as dropped;
            // dropped_out counts refusals by a client that is there.
            if (p.tcp->connected() && !p.tcp->write(&c, 1)) ++p.dropped_out;
            break;
        case UartRoute::Pty:
            if (::write(p.pty, &c, 1) != 1) ++p.dropped_out;  // nobody reading the terminal
            break;
    }
    if (!p.log) return;
    if (c == '\n') {
        // The stamp is the time of the newline, not of the line's first character:
        // 1,500,000,000,000 ps prints as 1.500000000.
        std::fprintf(p.log, "%.9f %s\n", static_cast<double>(ps) * 1e-12, p.log_line.c_str());
        p.log_line.clear();
    } else if (c != '\r') {
        p.log_line += c;
    }
}

void Consoles::poll() {
    char buf[kReadChunk];
    if (stdin_open_) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0) {
            board_.uart_input(stdin_port_, std::string(buf, static_cast<size_t>(n)));
            ports_[stdin_port_ - 1]->in_bytes += static_cast<uint64_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            stdin_open_ = false;  // end of input: the port stays open for output
        }
    }
    for (auto& p : ports_) {
        size_t n = 0;
        if (p->tcp) {
            // Accepting first lets a client that has just connected be read in the same poll.
            p->tcp->accept_pending();
            n = p->tcp->read(buf, sizeof buf);
        } else if (p->pty >= 0) {
            const ssize_t r = ::read(p->pty, buf, sizeof buf);
            n = r > 0 ? static_cast<size_t>(r) : 0;
        }
        if (n == 0) continue;
        board_.uart_input(p->n, std::string(buf, n));
        p->in_bytes += n;
    }
}

void Consoles::finish() {
    out_.finish();
    for (auto& p : ports_) {
        if (p->log && !p->log_line.empty()) {
            // An unfinished line has no newline to take its time from, so it gets the board's
            // present time. Files are flushed here and closed in the destructor.
            std::fprintf(p->log, "%.9f %s\n", board_.seconds(), p->log_line.c_str());
            p->log_line.clear();
        }
        if (p->log) std::fflush(p->log);
        if (p->file) std::fflush(p->file);
    }
}

std::vector<std::pair<std::string, std::string>> Consoles::summary() const {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& p : ports_) {
        const vb::Usart& u = board_.usart(p->n);
        // A port given a route is listed even if it moved nothing; one without a route has to have
        // moved a byte.
        if (p->out_bytes == 0 && p->in_bytes == 0 && u.received() == 0 && p->route.kind == UartRoute::Default) continue;
        std::string line = std::to_string(p->out_bytes) + " bytes sent";
        line += p->where.empty() ? " (recorded)" : " to " + p->where;
        line += ", " + std::to_string(u.received()) + " received";
        if (u.overruns()) line += ", " + std::to_string(u.overruns()) + " lost to overrun (ORE)";
        if (u.host_waiting()) line += ", " + std::to_string(u.host_waiting()) + " never read (receiver off)";
        if (p->dropped_out) line += ", " + std::to_string(p->dropped_out) + " not taken by the host";
        lines.push_back({port_name(p->n), line});
    }
    return lines;
}

std::vector<std::string> Consoles::files() const {
    std::vector<std::string> out;
    for (const auto& p : ports_) {
        if (p->file) out.push_back(p->route.path);
        if (p->log) out.push_back(p->log_path);
    }
    return out;
}

}  // namespace vbapp
