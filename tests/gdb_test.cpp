// Debugging the firmware on the virtual board with the real client: Debian's
// gdb-multiarch in batch mode against `vboard run --gdb`, and the server's
// answers to a hostile client on a raw socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/shell.h"

extern char** environ;

namespace {

// A child process with its standard output and error collected by a thread each.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
        readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
    }
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait(5);
        }
        for (auto& t : readers_)
            if (t.joinable()) t.join();
    }
    // Exit status, or -1 when it did not end within timeout_s (then it is killed).
    int wait(double timeout_s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                status_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (auto& t : readers_)
            if (t.joinable()) t.join();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    std::string out() {
        std::lock_guard<std::mutex> l(m_);
        return out_;
    }
    std::string err() {
        std::lock_guard<std::mutex> l(m_);
        return err_;
    }

private:
    void drain(int fd, std::string& sink) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            std::lock_guard<std::mutex> l(m_);
            sink.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    }
    pid_t pid_ = -1;
    int status_ = -1;
    std::mutex m_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

bool have_gdb() { return std::system("command -v gdb-multiarch > /dev/null 2>&1") == 0; }

// vboard run with --gdb on a port the system picks; the port read from its line on stderr.
struct Board {
    std::unique_ptr<Child> child;
    int port = -1;
    explicit Board(std::vector<std::string> extra, const std::string& elf = testing_paths::firmware_elf()) {
        std::vector<std::string> argv = {testing_paths::vboard_bin(), "run", elf, "--gdb", "0", "--quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<Child>(argv);
        const std::string line = "waiting for GDB on 127.0.0.1:";
        for (int i = 0; i < 3000 && port < 0; ++i) {
            const std::string err = child->err();
            const size_t at = err.find(line);
            if (at != std::string::npos && err.find(' ', at + line.size()) != std::string::npos)
                port = std::atoi(err.c_str() + at + line.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// gdb-multiarch -batch with the commands; its output, stdout and stderr together.
std::string gdb(int port, const std::vector<std::string>& commands, double timeout_s = 600,
                const std::string& elf = testing_paths::firmware_elf()) {
    std::vector<std::string> argv = {"gdb-multiarch", "-batch", "-nx", elf,
                                     "-ex", "set confirm off", "-ex",
                                     "target extended-remote 127.0.0.1:" + std::to_string(port)};
    for (const auto& c : commands) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    Child g(argv);
    EXPECT_GE(g.wait(timeout_s), 0) << "gdb hung:\n" << g.out() << g.err();
    return g.out() + g.err();
}

class Gdb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    }
};

// Break at LCD_Init, a backtrace through the reset routine, DeviceCode after it.
TEST_F(Gdb, BreakBacktraceAndVariables) {
    Board b({"--seconds", "1"});
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string out = gdb(b.port, {"info registers pc", "break LCD_Init", "continue", "bt", "finish",
                                         "print/x DeviceCode", "stepi", "info registers xpsr msp", "kill"});
    EXPECT_NE(out.find("<Default_Reset_Handler"), std::string::npos) << "held at the reset vector\n" << out;
    EXPECT_NE(out.find("Breakpoint 1, LCD_Init ()"), std::string::npos) << out;
    EXPECT_NE(out.find("in main () at"), std::string::npos) << "the caller in the backtrace\n" << out;
    EXPECT_NE(out.find("$1 = 0x9320"), std::string::npos) << out;
    EXPECT_NE(out.find("xpsr           0x"), std::string::npos) << out;
    EXPECT_NE(out.find("msp            0x200"), std::string::npos) << out;
    EXPECT_EQ(b.child->wait(60), 143) << "killed from the debugger: the run ends as on SIGTERM\n" << b.child->out();
    EXPECT_NE(b.child->out().find("killed from the debugger"), std::string::npos) << b.child->out();
}

// A write watchpoint on TSC_Value_X fires during the virtual user's calibration,
// after the store (the PC past it); monitor commands answer.
TEST_F(Gdb, WatchpointDuringCalibrationAndMonitor) {
    Board b({"--calibrate", "--seconds", "12"});
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string out = gdb(b.port, {"break TS_Calibration", "continue", "delete", "watch TSC_Value_X",
                                         "continue", "print TSC_Value_X", "delete",
                                         "monitor time", "monitor leds", "monitor frobnicate", "monitor help",
                                         "continue", "continue"});
    EXPECT_NE(out.find("Hardware watchpoint 2: TSC_Value_X"), std::string::npos) << out;
    EXPECT_NE(out.find("New value = "), std::string::npos) << out;
    EXPECT_NE(out.find(" cycles at 72000000 Hz"), std::string::npos) << out;
    EXPECT_NE(out.find("Touch_getAvarage"), std::string::npos) << "stopped in the storing function\n" << out;
    EXPECT_NE(out.find("LED1 "), std::string::npos) << out;
    EXPECT_NE(out.find("unknown monitor command 'frobnicate'"), std::string::npos) << out;
    EXPECT_NE(out.find("screenshot FILE.png"), std::string::npos) << out;
    EXPECT_NE(out.find("the run reached its end at 12.000000 virtual s"), std::string::npos) << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
    EXPECT_EQ(b.child->wait(120), 0);
    EXPECT_NE(b.child->out().find("calibration      done, 5 taps"), std::string::npos) << b.child->out();
}

// After the calibration, a tap from the debugger: the tracking loop leaves its
// coordinates in `buffer`.
TEST_F(Gdb, MonitorTapDuringTracking) {
    Board b({"--calibrate", "--seconds", "20"});
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string out = gdb(b.port, {"tbreak TS_Calibration", "continue", "finish", "monitor tap 120 160 0.3",
                                         "break LCD_DisplayStringLine", "continue", "finish", "print buffer", "kill"});
    const size_t at = out.find(" = \"X=");
    ASSERT_NE(at, std::string::npos) << out;
    int x = -1, y = -1;
    ASSERT_EQ(std::sscanf(out.c_str() + at, " = \"X=%d; Y=%d", &x, &y), 2) << out;
    EXPECT_NEAR(x, 120, 3) << out;
    EXPECT_NEAR(y, 160, 3) << out;
    b.child->wait(60);
}

// `load` writes the image into the virtual flash; a reset starts it afresh.
TEST_F(Gdb, LoadAndReset) {
    Board b({"--seconds", "1"});
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string out = gdb(b.port, {"break LCD_Init", "continue", "load", "monitor reset halt",
                                         "info registers pc", "continue", "print/x DeviceCode", "kill"});
    EXPECT_NE(out.find("Loading section"), std::string::npos) << out;
    EXPECT_TRUE(out.find("Transfer rate") != std::string::npos || out.find("Start address") != std::string::npos)
        << out;
    EXPECT_NE(out.find("vboard: reset"), std::string::npos) << out;
    EXPECT_NE(out.find("<Default_Reset_Handler"), std::string::npos) << out;
    const size_t first = out.find("Breakpoint 1, LCD_Init");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, LCD_Init", first + 1), std::string::npos) << "hit again after the reset\n" << out;
    b.child->wait(60);
}

// A fault stops as a probe's vector catch does: SIGSEGV at the HardFault
// handler's first instruction, the fault status readable; continue runs the
// handler. (The cases of tests/targets/fault_report.cpp, called from reset.)
TEST_F(Gdb, FaultStopsAtTheHandlerAndContinueRunsIt) {
    const std::string elf = testing_paths::target_elf("fault_report");
    Board b({"--seconds", "1"}, elf);
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string out = gdb(b.port, {"monitor vector-catch", "set $pc = case_udf", "set $lr = reset", "continue",
                                         "info registers pc", "print/x *(unsigned *)0xE000ED28", "break *on_fault",
                                         "continue", "print $r1", "kill"},
                                600, elf);
    EXPECT_NE(out.find(" hard_err: catch\n  int_err: ignore\n"), std::string::npos) << "the default\n" << out;
    EXPECT_NE(out.find("SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(out.find("vboard: fault: undefined instruction at case_udf+0x0"), std::string::npos) << out;
    EXPECT_NE(out.find("<hard_fault()>"), std::string::npos) << "at the handler's first instruction\n" << out;
    EXPECT_NE(out.find("= 0x10000"), std::string::npos) << "CFSR.UNDEFINSTR\n" << out;
    EXPECT_NE(out.find("Breakpoint 1, on_fault (frame="), std::string::npos) << "the handler ran on\n" << out;
    EXPECT_NE(out.find("vector=3)"), std::string::npos) << "HardFault's vector\n" << out;
    b.child->wait(60);
}

// monitor vector-catch chooses the faults that stop, in OpenOCD's names: with
// the UsageFault handler enabled, chk_err catches a divide by zero at its
// handler; after a reset, none lets the same fault run to a breakpoint in the handler.
TEST_F(Gdb, VectorCatchChooses) {
    const std::string elf = testing_paths::target_elf("fault_report");
    Board b({"--seconds", "1"}, elf);
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::vector<std::string> div0 = {"set *(unsigned *)0xE000ED24 = 0x40000", "set *(unsigned *)0xE000ED14 = 0x10",
                                           "set $pc = case_div", "set $r1 = 0", "set $lr = reset"};
    std::vector<std::string> cmds = {"monitor vector-catch chk_err bus_err", "monitor vector-catch bogus"};
    cmds.insert(cmds.end(), div0.begin(), div0.end());
    cmds.insert(cmds.end(), {"continue", "info registers pc", "monitor reset halt", "monitor vector-catch none",
                             "break *on_fault"});
    cmds.insert(cmds.end(), div0.begin(), div0.end());
    cmds.insert(cmds.end(), {"continue", "print $r1", "kill"});
    const std::string out = gdb(b.port, cmds, 600, elf);
    EXPECT_NE(out.find("  chk_err: catch\n nocp_err: ignore\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  bus_err: catch\n"), std::string::npos) << out;
    EXPECT_NE(out.find("vector-catch: unknown 'bogus'"), std::string::npos) << out;
    EXPECT_NE(out.find("SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(out.find("<usage_fault()>"), std::string::npos) << out;
    EXPECT_NE(out.find(" hard_err: ignore\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, on_fault (frame="), std::string::npos) << "no stop before the handler ran\n" << out;
    EXPECT_NE(out.find("vector=6)"), std::string::npos) << "UsageFault's vector\n" << out;
    b.child->wait(60);
}

// --- the protocol on a raw socket ----------------------------------------------------

class Raw {
public:
    explicit Raw(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw() { close(fd_); }
    bool ok() const { return ok_; }
    void send_raw(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    static std::string framed(const std::string& d) {
        unsigned sum = 0;
        for (char c : d) sum += static_cast<unsigned char>(c);
        char t[4];
        std::snprintf(t, sizeof t, "#%02x", sum & 0xFF);
        return "$" + d + t;
    }
    // Reads until `pred` holds on what came, or timeout.
    std::string read_until(const std::function<bool(const std::string&)>& pred, int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred(in_) && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            in_.append(buf, static_cast<size_t>(n));
        }
        return in_;
    }
    // The next reply packet's payload after sending `d` (acks skipped).
    std::string ask(const std::string& d) {
        in_.clear();
        send_raw(framed(d));
        const std::string got = read_until([](const std::string& s) {
            const auto h = s.find('#', s.find('$'));
            return s.find('$') != std::string::npos && h != std::string::npos && h + 2 < s.size();
        });
        const auto start = got.find('$'), hash = got.find('#', start);
        if (start == std::string::npos || hash == std::string::npos) return "<none>";
        return got.substr(start + 1, hash - start - 1);
    }
    std::string& pending() { return in_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string in_;
};

// How long the three virtual seconds of a run may take: far longer in lockstep.
int end_ms() {
    const char* e = std::getenv("VBOARD_ENGINE");
    return e && std::string(e) == "lockstep" ? 900000 : 60000;
}

TEST(GdbProtocol, HostileClientsAreAnswered) {
    Board b({"--seconds", "3"});
    ASSERT_GT(b.port, 0) << b.child->err();
    {
        Raw c(b.port);
        ASSERT_TRUE(c.ok());
        // A bad checksum asks for the packet again; junk between packets is ignored.
        c.send_raw("\x01\xff junk $g#00");
        EXPECT_NE(c.read_until([](const std::string& s) { return s.find('-') != std::string::npos; }).find('-'),
                  std::string::npos);
        EXPECT_EQ(c.ask("qFrobnicate"), "") << "an unknown packet gets the empty reply";
        EXPECT_EQ(c.ask("m20000000,zz"), "E01");
        EXPECT_EQ(c.ask("mA0001000,4"), "E14") << "reserved space: an error reply, not a fault";
        EXPECT_EQ(c.ask("m40010C08,4").size(), 8u) << "a peripheral register reads";
        EXPECT_EQ(c.ask("p99"), "E01");
        EXPECT_EQ(c.ask("Z1,20000000,2"), "E01") << "the FPB matches in the code region only";
        char z[40];
        for (int i = 0; i < 6; ++i) {
            std::snprintf(z, sizeof z, "Z1,%x,2", 0x08001000 + 2 * i);
            EXPECT_EQ(c.ask(z), "OK") << z;
        }
        EXPECT_EQ(c.ask("Z1,08002000,2"), "E01") << "six hardware breakpoints";
        for (int i = 0; i < 4; ++i) {
            std::snprintf(z, sizeof z, "Z2,%x,4", 0x20008000 + 4 * i);
            EXPECT_EQ(c.ask(z), "OK") << z;
        }
        EXPECT_EQ(c.ask("Z2,20000100,4"), "E01") << "four watchpoints";
        EXPECT_EQ(c.ask("?").substr(0, 1), "S");
        // An over-long packet is refused, and the next one answered.
        c.send_raw("$" + std::string(70000, 'a') + "#00");
        EXPECT_EQ(c.ask("qC"), "QC1");
        // A second client is told why and closed; the first stays attached.
        Raw second(b.port);
        ASSERT_TRUE(second.ok());
        const std::string refusal =
            second.read_until([](const std::string& s) { return s.find("already attached") != std::string::npos; });
        EXPECT_NE(refusal.find("a debugger is already attached"), std::string::npos) << refusal;
        EXPECT_EQ(c.ask("qC"), "QC1");
        // Continue, then Ctrl-C: the board stops with SIGINT, virtual time standing still.
        EXPECT_EQ(c.ask("z2,20008000,4"), "OK");
        for (int i = 1; i < 4; ++i) {
            std::snprintf(z, sizeof z, "z2,%x,4", 0x20008000 + 4 * i);
            c.ask(z);
        }
        for (int i = 0; i < 6; ++i) {
            std::snprintf(z, sizeof z, "z1,%x,2", 0x08001000 + 2 * i);
            c.ask(z);
        }
        c.pending().clear();
        c.send_raw(Raw::framed("c"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.send_raw("\x03");
        const std::string stop = c.read_until([](const std::string& s) { return s.find("$T02") != std::string::npos; });
        EXPECT_NE(stop.find("$T02"), std::string::npos) << stop;
        // Gone mid-packet.
        c.send_raw("$m2000");
    }
    // Attached again after the disconnect; the board ran on meanwhile and ends; the
    // new client sees the end and lets it go.
    {
        // The board may not have seen the old connection's end yet: refused, a
        // debugger tries again, as gdb's user would.
        std::unique_ptr<Raw> attempt;
        std::string reply;
        for (int i = 0; i < 20; ++i) {
            attempt = std::make_unique<Raw>(b.port);
            ASSERT_TRUE(attempt->ok());
            reply = attempt->ask("qSupported");
            if (reply.find("already attached") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Raw& again = *attempt;
        EXPECT_NE(reply.find("PacketSize="), std::string::npos) << reply;
        EXPECT_NE(again.ask("vCont?").find("vCont;c"), std::string::npos);
        again.pending().clear();
        again.send_raw("+" + Raw::framed("c"));
        const std::string end =
            again.read_until([](const std::string& s) { return s.find("$T05") != std::string::npos; }, end_ms());
        ASSERT_NE(end.find("$T05"), std::string::npos) << "the end of the run stops the board\n" << end;
        again.pending().clear();
        again.send_raw("+" + Raw::framed("c"));
        const std::string w =
            again.read_until([](const std::string& s) { return s.find("$W") != std::string::npos; }, end_ms());
        EXPECT_NE(w.find("$W00"), std::string::npos) << w;
    }
    EXPECT_EQ(b.child->wait(120), 0) << b.child->out() << b.child->err();
    EXPECT_NE(b.child->out().find("vboard summary"), std::string::npos);
}

// --- sessions as IDEs and scripts run them ------------------------------------------

// A port nobody listens on now (the system's pick, let go again).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(fd);
    return ok ? ntohs(a.sin_port) : -1;
}

// A port probe that connects and closes at once (nc -z, a wait-for-port loop).
void probe(int port) { Raw(port).ok(); }

// gdb -batch always detaches at its end; the board runs on, and the next session
// attaches as the first did, port probes before each and one that stays silent.
TEST_F(Gdb, AttachAgainAfterDetachAndPortProbes) {
    Board b({"--seconds", "100000"});
    ASSERT_GT(b.port, 0) << b.child->err();
    for (int session = 0; session < 3; ++session) {
        probe(b.port);
        Raw silent(b.port);  // connected, never speaks, closed after the session
        ASSERT_TRUE(silent.ok());
        const std::string out = gdb(b.port, {"info registers pc", "monitor time"}, 60);
        EXPECT_NE(out.find("pc             0x8"), std::string::npos) << "session " << session << "\n" << out;
        EXPECT_NE(out.find(" cycles at "), std::string::npos) << "session " << session << "\n" << out;
        EXPECT_EQ(out.find("already attached"), std::string::npos) << "session " << session << "\n" << out;
    }
    const std::string last = gdb(b.port, {"kill"}, 60);
    EXPECT_EQ(b.child->wait(60), 143) << last << b.child->err();
}

// A tap from the debugger cut short by another pen command ends there and then,
// said in the debugger's console (not later, on vboard's standard error); the
// screenshot it took is among the files written.
TEST_F(Gdb, MonitorTapCutShortAndScreenshotListed) {
    const std::string shot = testing_paths::out_dir() + "/gdb-monitor-shot.png";
    Board b({"--seconds", "3"});
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string out = gdb(b.port, {"break TS_Calibration", "continue", "monitor tap 120 160 5", "monitor pen up",
                                         "monitor tap 100 100 0.1", "monitor tap 90 90 2", "monitor tap 80 80 0.1",
                                         "monitor screenshot " + shot, "delete", "continue", "continue"},
                                60);
    EXPECT_NE(out.find("vboard: the tap before cut short\nvboard: pen up"), std::string::npos) << out;
    EXPECT_NE(out.find("vboard: the tap before cut short\nvboard: tap at (80, 80)"), std::string::npos) << out;
    EXPECT_EQ(b.child->wait(60), 0) << b.child->err();
    EXPECT_EQ(b.child->err().find("already"), std::string::npos) << b.child->err();
    EXPECT_NE(b.child->out().find(shot + " ("), std::string::npos) << b.child->out();
}

// OpenOCD's spelling of halt, resume and reset: the board runs between resume
// and halt, and a reset run starts the firmware afresh.
TEST_F(Gdb, MonitorHaltResumeAndReset) {
    Board b({"--seconds", "100000"});
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string out =
        gdb(b.port, {"monitor halt", "monitor resume", "shell sleep 0.5", "monitor halt", "monitor time",
                     "monitor reset halt", "flushregs", "info registers pc", "monitor reset run", "shell sleep 0.5",
                     "monitor halt", "monitor time", "kill"},
            60);
    EXPECT_NE(out.find("vboard: halted at Default_Reset_Handler"), std::string::npos) << out;
    EXPECT_NE(out.find("vboard: running"), std::string::npos) << out;
    EXPECT_EQ(out.find("unknown monitor command"), std::string::npos) << out;
    // The firmware ran between resume and halt; a reset halt is at the reset vector.
    double t = -1;
    const size_t at = out.find("virtual time ");
    ASSERT_NE(at, std::string::npos) << out;
    t = std::atof(out.c_str() + at + 13);
    EXPECT_GT(t, 0.0) << out;
    EXPECT_NE(out.find("pc             0x800149c"), std::string::npos) << "reset halt\n" << out;
    EXPECT_NE(out.find(", running"), std::string::npos) << "reset run\n" << out;
    b.child->wait(60);
}

// The MI sequence of an IDE attaching as "external": an interrupt while the board
// is halted (nothing sent back), then monitor commands and the detach.
TEST_F(Gdb, IdeAttachSequenceOverMi) {
    Board b({"--seconds", "100000"});
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string mi = "-gdb-set target-async on\n-target-select extended-remote 127.0.0.1:" +
                           std::to_string(b.port) +
                           "\n-exec-interrupt\n-interpreter-exec console \"monitor halt\"\n"
                           "-data-list-register-values x 15\n-interpreter-exec console \"monitor leds\"\n"
                           "-target-detach\n-gdb-exit\n";
    const auto r = testing_shell::run("(printf '%b' '" + mi + "' | timeout 60 gdb-multiarch --interpreter=mi2 -nx " +
                                      testing_paths::firmware_elf() + " 2>&1)");
    EXPECT_NE(r.out.find("^connected"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("^error"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Invalid hex digit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vboard: halted at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LED1 off"), std::string::npos) << r.out;
    // Detached: the board runs on and a batch session attaches.
    EXPECT_NE(gdb(b.port, {"info registers pc", "kill"}, 60).find("pc    "), std::string::npos);
    b.child->wait(60);
}

// Semihosting under the debugger: the calls answered (not stops), the exit seen
// by GDB as the program's, as QEMU -semihosting -S -gdb does.
TEST_F(Gdb, SemihostingProgramRunsToItsExit) {
    const std::string elf = testing_paths::target_elf("hello");
    const std::vector<std::string> session = {"break main", "continue", "next", "continue"};
    Board b({"--semihosting"}, elf);
    ASSERT_GT(b.port, 0) << b.child->err();
    const std::string out = gdb(b.port, session, 60, elf);
    EXPECT_NE(out.find("Breakpoint 1, main ()"), std::string::npos) << out;
    EXPECT_EQ(out.find("SIGTRAP"), std::string::npos) << out;
    EXPECT_NE(out.find("exited with code 03"), std::string::npos) << out;
    EXPECT_EQ(b.child->wait(60), 3);
    EXPECT_EQ(b.child->out(), "hello from the board\nchecksum edb4bfdd\ncase 1: ok\ncase 2: ok\ncase 3: ok\n");
    if (std::system("command -v qemu-system-arm > /dev/null 2>&1") != 0) return;
    const int port = free_port();
    Child qemu({"qemu-system-arm", "-M", "stm32vldiscovery", "-nographic", "-monitor", "none", "-serial", "none",
                "-semihosting", "-S", "-gdb", "tcp:127.0.0.1:" + std::to_string(port), "-kernel", elf});
    for (int i = 0; i < 100 && !Raw(port).ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string q = gdb(port, session, 60, elf);
    EXPECT_NE(q.find("exited with code 03"), std::string::npos) << q;
    EXPECT_EQ(qemu.wait(30), 3);
    EXPECT_EQ(qemu.out(), b.child->out());
}

// monitor save at a breakpoint, with the pen put down there; the session goes
// on to its end. `vboard run --load-state` from the file ends with the same
// summary (and not with a plain run's: the pen is in the state).
TEST_F(Gdb, MonitorSaveAndLoadState) {
    const std::string file = testing_paths::out_dir() + "/gdb-save.state";
    std::filesystem::remove(file);
    // A summary without its wall time and how the session ended.
    auto summary = [](const std::string& text) {
        std::string out, line;
        std::istringstream in(text);
        while (std::getline(in, line))
            if (line.find("wall time") == std::string::npos && line.find("killed from") == std::string::npos)
                out += line + "\n";
        return out;
    };
    std::string session;
    {
        Board b({"--seconds", "3"});
        ASSERT_GT(b.port, 0) << b.child->err();
        const std::string out = gdb(b.port, {"break LCD_Init", "continue", "monitor pen down 30 40",
                                             "monitor save " + file, "delete", "continue", "kill"});
        EXPECT_NE(out.find("saved to " + file), std::string::npos) << out;
        b.child->wait(120);
        session = summary(b.child->out());
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    auto run = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {testing_paths::vboard_bin(), "run", testing_paths::firmware_elf(),
                                         "--seconds", "3", "--quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Child c(argv);
        EXPECT_EQ(c.wait(300), 0) << c.err();
        return summary(c.out());
    };
    const std::string loaded = run({"--load-state", file});
    EXPECT_NE(loaded.find("device code 0x9320"), std::string::npos) << loaded;
    EXPECT_EQ(loaded, session);
    EXPECT_NE(loaded, run({}));

    Child bad({testing_paths::vboard_bin(), "run", testing_paths::firmware_elf(), "--load-state",
               testing_paths::firmware_elf(), "--quiet"});
    EXPECT_EQ(bad.wait(60), 1);
    const std::string err = bad.err();
    EXPECT_NE(err.find("not a vboard state file"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
