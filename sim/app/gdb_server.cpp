/*
 * Serves one GDB client at a time over TCP. The server attaches itself to the board as its
 * debugger: poll() looks for a client, Ctrl-C or packets during the run, and stopped() reports a
 * stop. Both lead to serve(), which holds the board until the client lets it go on or leaves.
 * Received bytes pass through framer_ into events_, and rsp::dispatch turns a packet into replies,
 * calling the register, memory, breakpoint and monitor methods here, plus an action that serve()
 * carries out. stop_ keeps the latest stop reply for a client that asks again. Breakpoints,
 * watchpoints and history belong to the client and end with it in client_gone().
 */
#include "app/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "board/ili9320.h"
#include "board/leds.h"
#include "board/screen.h"
#include "board/stylus.h"
#include "mcu/mcu.h"

namespace vbapp {

namespace {
constexpr size_t kHwBreaks = 6, kWatches = 4;  // the FPB's and the DWT's comparators

// No prefix and no leading zeros, as the protocol wants it: 0x40 becomes "40".
std::string hex32(uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// The console line of a fault stop: the latest fault, where it went.
std::string fault_note(vb::Board& board, vb::StopReason why) {
    // A lock-up has a record of its own. Without one, the text falls back to the last fault, and
    // with neither to a bare line.
    if (why == vb::StopReason::Lockup && board.lockup())
        return "vboard: lock-up: " + board.lockup()->kind + " at " + board.describe_pc(board.lockup()->pc) +
               "; the core has stopped for good\n";
    const auto& f = board.last_fault();
    if (!f) return "vboard: fault\n";
    char status[64];
    std::snprintf(status, sizeof status, " (CFSR 0x%08x, HFSR 0x%08x)", f->cfsr, f->hfsr);
    return "vboard: fault: " + f->kind + " at " + board.describe_pc(f->pc) + status + "; the core is at " +
           board.handler_name(f->vector) + ", continue runs it\n";
}

// The vector catch names of OpenOCD's cortex_m vector_catch, with their DEMCR bits.
struct CatchName {
    const char* name;
    uint32_t bit;
};
constexpr CatchName kCatches[] = {{"hard_err", vb::kVcHardErr}, {"int_err", vb::kVcIntErr},   {"bus_err", vb::kVcBusErr},
                                  {"state_err", vb::kVcStatErr}, {"chk_err", vb::kVcChkErr},  {"nocp_err", vb::kVcNoCpErr},
                                  {"mm_err", vb::kVcMmErr},      {"reset", vb::kVcCoreReset}};

// monitor vector-catch [all | none | NAME...]: which faults stop for the
// debugger at their handler's first instruction; then the list as it stands.
void vector_catch_command(vb::Board& board, const std::vector<std::string>& w, std::string& out) {
    if (w.size() > 1) {
        // Starts from nothing, so the names given replace the earlier choice: "bus_err mm_err"
        // turns hard_err off. "none" adds no bits and clears the set when it stands alone.
        uint32_t bits = 0;
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i] == "all") bits |= vb::kVcFaults | vb::kVcCoreReset;
            else if (w[i] == "none") continue;
            else {
                const CatchName* c = std::find_if(std::begin(kCatches), std::end(kCatches),
                                                  [&](const CatchName& k) { return w[i] == k.name; });
                if (c == std::end(kCatches)) {
                    out = "vboard: vector-catch: unknown '" + w[i] +
                          "' (all, none, hard_err, int_err, bus_err, state_err, chk_err, nocp_err, mm_err, reset)\n";
                    // Returns before set_vector_catch(), so a misspelt name among good ones
                    // changes nothing.
                    return;
                }
                bits |= c->bit;
            }
        }
        board.set_vector_catch(bits);
    }
    for (const CatchName& c : kCatches) {
        char line[48];
        std::snprintf(line, sizeof line, "%9s: %s\n", c.name, board.vector_catch() & c.bit ? "catch" : "ignore");
        out += line;
    }
}
}  // namespace

// port_ and loopback_ are read from listener_, so the class must declare it before them. The port
// comes from the listener because the caller may ask for port 0.
GdbServer::GdbServer(vb::Board& board, const std::string& host, uint16_t port)
    : board_(board), listener_("--gdb", host, port), port_(listener_.port()), loopback_(listener_.loopback()) {
    if (!loopback_)
        std::fprintf(stderr,
                     "vboard: warning: the debugger port is open on %s: whoever reaches it drives the board; "
                     "monitor screenshot writes only plain file names in the current directory\n",
                     host.c_str());
    std::fprintf(stderr, "vboard: waiting for GDB on %s:%u (target extended-remote %s:%u)\n", host.c_str(), port_,
                 host.c_str(), port_);
    std::fflush(stderr);
    board_.attach_debugger(this);
    board_.core().set_debugger_attached(false);  // until a client comes: a BKPT is the firmware's own
}

// The board may be gone by now (the server outlives the run to send the exit status).
GdbServer::~GdbServer() { drop_client(); }

// A client that goes (or detaches) takes its breakpoints and watchpoints with it.
void GdbServer::client_gone() {
    // The lists are the record of what this client set, so they are walked before they are
    // cleared.
    for (uint32_t a : sw_breaks_) board_.core().remove_breakpoint(a);
    for (uint32_t a : hw_breaks_) board_.core().remove_breakpoint(a);
    sw_breaks_.clear();
    hw_breaks_.clear();
    // A copy, because removing watchpoints changes the core's own list during the loop. It
    // includes the one that watch_pixel() set; history_stop() then clears the rest of that watch.
    const auto watches = board_.core().watchpoints();
    for (const auto& w : watches) board_.core().remove_watchpoint(w);
    history_stop();
    drop_client();
    // The server stays on the board's polling: the next client attaches as the first did.
    board_.core().set_debugger_attached(false);
}

// Resets the connection's state and does not touch the board, which lets the destructor call it
// after the board is gone. A fresh framer_ keeps half a packet from this client out of the next
// one's stream, and acknowledgements are on again for a new client.
void GdbServer::drop_client() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
    no_ack_ = false;
    spoke_ = false;
    free_run_ = false;
    framer_ = {};
    events_.clear();
}

// Waits up to timeout_ms and returns false if nobody came. On success the board counts as debugged
// and its history begins; the caller sets stop_ and decides when to serve.
bool GdbServer::accept_client(int timeout_ms) {
    const int fd = listener_.accept(timeout_ms);
    if (fd < 0) return false;
    client_fd_ = fd;
    board_.core().set_debugger_attached(true);
    history_start();
    return true;
}

// A connection while a client is attached: refused, unless the client has gone
// already (its end not yet read) or is a port probe that never spoke; then the
// new one is taken as any client that attaches.
bool GdbServer::refuse_others() {
    const int next = listener_.take_over(client_fd_, spoke_, rsp::frame("E.vboard: a debugger is already attached"));
    if (next < 0) return false;
    // The old client is cleared away before the new descriptor is stored; the other way round,
    // client_gone() would close the new connection.
    client_gone();
    client_fd_ = next;
    board_.core().set_debugger_attached(true);
    history_start();
    stop_ = "T02";
    return true;
}

// On a failed send the client is gone when this returns, along with its breakpoints and history,
// so a caller with more to do must look at the result or at client_fd_.
bool GdbServer::send_packet(const std::string& data) {
    if (client_fd_ < 0) return false;
    if (!Listener::send_all(client_fd_, rsp::frame(data))) {
        client_gone();
        return false;
    }
    return true;
}

std::string GdbServer::stop_reply(vb::StopReason why) {
    const vb::Core& core = board_.core();
    switch (why) {
    case vb::StopReason::Breakpoint: {
        // insert() stores breakpoint addresses with bit 0 clear, so the pc is brought to the same
        // form. Hardware breakpoints are looked up first: an address in both lists is reported as
        // hwbreak.
        const uint32_t pc = board_.pc() & ~1u;
        if (std::find(hw_breaks_.begin(), hw_breaks_.end(), pc) != hw_breaks_.end()) return "T05hwbreak:;";
        if (std::find(sw_breaks_.begin(), sw_breaks_.end(), pc) != sw_breaks_.end()) return "T05swbreak:;";
        return "T05";  // a BKPT in the code
    }
    case vb::StopReason::Watchpoint: {
        const auto& w = core.watch_hit();
        if (watching_pixel(w)) return "T05";  // GDB knows no watchpoint there
        const char* kind = w.kind == vb::Watchpoint::Write ? "watch" : w.kind == vb::Watchpoint::Read ? "rwatch" : "awatch";
        // For example "T05watch:20000010;". The address comes from watch_address() and not from
        // the watchpoint's own start.
        return std::string("T05") + kind + ":" + hex32(core.watch_address()) + ";";
    }
    case vb::StopReason::Fault:
    case vb::StopReason::Lockup: return "T0b";  // SIGSEGV, as a probe's vector catch
    case vb::StopReason::Halted: return "T02";  // SIGINT
    default: return "T05";
    }
}

void GdbServer::wait_for_start() {
    // serve() returns false when a client leaves without letting the board go; the loop then waits
    // for the next one. True, or an interrupt, ends the wait.
    while (!board_.interrupted()) {
        if (client_fd_ < 0 && !accept_client(16)) {
            board_.idle(true);  // a window shows the board held at its reset vector meanwhile
            continue;
        }
        if (serve()) return;
    }
}

void GdbServer::stopped(vb::StopReason why) {
    // A write to some other pixel of the watched LCD bank ends here: no reply, and the board runs
    // on.
    if (why == vb::StopReason::Watchpoint && !pixel_stop()) return;
    stop_ = stop_reply(why);
    // Running on a monitor resume the client knows nothing of: it waits for no stop reply.
    if (free_run_) {
        serve();
        return;
    }
    // The console text goes ahead of the stop reply, since GDB takes such output only while it
    // waits for the target to stop.
    if (why == vb::StopReason::Fault || why == vb::StopReason::Lockup) send_packet(rsp::console(fault_note(board_, why)));
    // If the client went away during either send, this one returns false and there is nobody left
    // to serve.
    if (!send_packet(stop_)) return;
    serve();
}

void GdbServer::poll() {
    if (history_) history_->tick();
    if (client_fd_ < 0) {
        // A debugger attaching halts the board, as a probe does; it asks why with '?'.
        if (accept_client(0)) {
            // Drops a request to halt that may be left from an earlier client; the board halts for
            // this one in any case.
            halt_req_ = false;
            stop_ = "T02";
            serve();
        }
        return;
    }
    refuse_others();
    pollfd p{client_fd_, POLLIN, 0};
    // A timeout of 0 keeps a quiet client from slowing the run.
    if (::poll(&p, 1, 0) <= 0) return;
    char buf[4096];
    const ssize_t n = ::recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        client_gone();  // gone mid-run: the board runs on; another may attach
        return;
    }
    spoke_ = true;
    std::vector<rsp::Framer::Event> ev;
    framer_.feed(buf, static_cast<size_t>(n), ev);
    for (const auto& e : ev) {
        if (e.kind == rsp::Framer::Event::Interrupt) halt_req_ = true;
        else events_.push_back(e);  // answered once the board stops
    }
    // A Ctrl-C takes precedence over packets from the same read: the client first gets the T02
    // reply, then serve() answers what was queued in events_.
    if (halt_req_) {
        halt_req_ = false;
        stopped(vb::StopReason::Halted);
    } else if (!events_.empty()) {
        // Nothing is sent for this halt, because the client did not ask for a stop. stop_ is set
        // in case its packet is '?'.
        stop_ = "T02";
        serve();  // a packet while running: the board halts to answer it
    }
}

// Holds the board at the end of the run so that its final state can be looked at; returns when the
// client continues or leaves.
void GdbServer::finished(double virtual_s) {
    if (client_fd_ < 0) return;
    char line[160];
    std::snprintf(line, sizeof line, "vboard: the run reached its end at %.6f virtual s; continue to end it\n", virtual_s);
    send_packet(rsp::console(line));
    stop_ = "T05";
    if (send_packet(stop_)) serve();
}

void GdbServer::exited(int status) {
    if (client_fd_ < 0) return;
    char w[8];
    // The packet has room for two digits, so the low byte is sent: status 1 gives "W01".
    std::snprintf(w, sizeof w, "W%02x", status & 0xFF);
    send_packet(w);
    drop_client();
}

// Returns true when the client let the board go or the board was interrupted, false when the
// client was lost. The board may run on after either; wait_for_start() is the caller that tells
// them apart.
bool GdbServer::serve() {
    char buf[4096];
    while (client_fd_ >= 0) {
        while (!events_.empty()) {
            // A copy taken off the queue first, because handling it may end in client_gone(),
            // which empties events_.
            const rsp::Framer::Event e = events_.front();
            events_.erase(events_.begin());
            // Ctrl-C while halted asks for nothing: gdbserver, OpenOCD and QEMU send
            // no stop reply then, and one unasked would be taken as the next reply.
            if (e.kind == rsp::Framer::Event::Interrupt) continue;
            if (e.kind != rsp::Framer::Event::Packet) {
                if (!no_ack_) Listener::send_all(client_fd_, "-");  // ask for it again
                continue;
            }
            if (!no_ack_ && !Listener::send_all(client_fd_, "+")) {
                client_gone();
                return false;
            }
            // A monitor command, memory access or breakpoint request is carried out inside this
            // call, through the methods below. What remains for the switch is to move the board or
            // end the session.
            const rsp::Reply r = rsp::dispatch(*this, e.data, stop_);
            for (const std::string& p : r.packets) send_packet(p);
            if (r.no_ack) no_ack_ = true;
            // Set by monitor() and acted on after its reply has been sent. GDB still believes the
            // target is halted, so free_run_ keeps stopped() from sending it a stop reply it does
            // not expect.
            if (resume_) {  // monitor resume, monitor reset run
                resume_ = false;
                free_run_ = true;
                return true;
            }
            // An ordinary action means that the client is waiting for a stop reply again.
            if (r.action != rsp::Action::None) free_run_ = false;
            switch (r.action) {
            case rsp::Action::None: break;
            case rsp::Action::Continue:
                // From the past, continue first goes through the recorded history. If it stops
                // there, travel() has already replied and the board stays held; the board is let
                // go once the present is reached.
                if (in_past() && !travel(r.action)) break;
                return true;
            case rsp::Action::ReverseStep:
            case rsp::Action::ReverseContinue: travel(r.action); break;
            case rsp::Action::Step: {
                if (in_past()) {
                    travel(r.action);
                    break;
                }
                const vb::StopReason why = board_.step();
                history_mark(vb::History::Kind::Step);
                const bool fault = why == vb::StopReason::Fault || why == vb::StopReason::Lockup;
                // A step ends in a plain T05 even on a breakpoint's address; a fault or lock-up
                // gives T0b instead.
                stop_ = fault ? stop_reply(why) : std::string("T05");
                send_packet(stop_);
                break;
            }
            case rsp::Action::Detach:
                client_gone();
                return true;
            case rsp::Action::Kill:
                kill_ = true;
                // Both flags belong to others and may be unset. The board is told to stop by the
                // flag, not by a call from here.
                if (kill_flag_) *kill_flag_ = SIGTERM;
                if (stop_flag_) *stop_flag_ = 1;
                drop_client();
                return true;
            }
            // A send above may have failed and dropped the client, so this is checked before more
            // events or the socket are touched.
            if (client_fd_ < 0) return false;
        }
        refuse_others();
        pollfd p[2] = {{client_fd_, POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
        // Watches the client and the listener together. The 16 ms limit gives idle() its turn
        // while nothing arrives.
        const int ready = ::poll(p, 2, 16);
        if (ready < 0) {
            // A signal ends the wait if it interrupted the board; after another signal the loop
            // simply polls again.
            if (errno == EINTR && board_.interrupted()) return true;
            continue;
        }
        if (ready == 0) {
            board_.idle(true);  // halted: a window still redraws
            continue;
        }
        // Another client took the place: what was polled was the old one's.
        if ((p[1].revents & POLLIN) && refuse_others()) continue;
        // A hang-up or error goes on to recv as well, which then reports the end of the
        // connection.
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            client_gone();
            return false;  // the board runs on when the client goes
        }
        spoke_ = true;
        framer_.feed(buf, static_cast<size_t>(n), events_);
    }
    return false;
}

// --- rsp::Target ---------------------------------------------------------------

uint32_t GdbServer::reg(int n) { return board_.reg(static_cast<vb::Reg>(n)); }
void GdbServer::set_reg(int n, uint32_t v) {
    board_.set_reg(static_cast<vb::Reg>(n), v);
    history_mark(vb::History::Kind::Write);
}

// False means that some address could not be read, and out then holds a partial result that is not
// to be used.
bool GdbServer::read(uint32_t addr, size_t len, std::vector<uint8_t>& out) {
    out.resize(len);
    size_t done = 0;
    while (done < len) {
        const uint32_t a = addr + static_cast<uint32_t>(done);
        // Memory in one go; I/O space a register (or less) at a time, without side effects.
        if (uint8_t* p = board_.mcu().memory(a, 1)) {
            // Extends the run a byte at a time until memory() refuses, which is at the end of the
            // region or of the request. What follows is looked up afresh on the next turn.
            size_t n = 1;
            while (done + n < len && board_.mcu().memory(a, static_cast<uint32_t>(n + 1))) ++n;
            std::memcpy(out.data() + done, p, n);
            done += n;
            continue;
        }
        // The widest aligned access that fits: 7 bytes from 0x40000002 are read as 2, then 4 at
        // 0x40000004, then 1 at 0x40000008.
        const unsigned width = (a & 3) == 0 && len - done >= 4 ? 4 : (a & 1) == 0 && len - done >= 2 ? 2 : 1;
        uint32_t v = 0;
        if (!board_.mcu().peek(a, width, v)) return false;
        std::memcpy(out.data() + done, &v, width);
        done += width;
    }
    return true;
}

bool GdbServer::write(uint32_t addr, const std::vector<uint8_t>& bytes) {
    struct Marked {
        GdbServer& s;
        // Runs on each way out, failure included, because an I/O write that fails partway may
        // already have changed registers.
        ~Marked() { s.history_mark(vb::History::Kind::Write); }
    } marked{*this};
    try {
        // The whole range has to be memory for the single block write; otherwise it is split by
        // alignment, as in read().
        if (board_.mcu().memory(addr, static_cast<uint32_t>(bytes.size()))) {
            board_.write_block(addr, bytes.data(), bytes.size());
            return true;
        }
        // I/O: the writes the firmware would make, a register at a time.
        for (size_t i = 0; i < bytes.size();) {
            const uint32_t a = addr + static_cast<uint32_t>(i);
            const size_t w = (a & 3) == 0 && bytes.size() - i >= 4 ? 4 : (a & 1) == 0 && bytes.size() - i >= 2 ? 2 : 1;
            board_.write_block(a, bytes.data() + i, w);
            i += w;
        }
        return true;
    } catch (const vb::Error&) {
        return false;
    }
}

bool GdbServer::flash_erase(uint32_t addr, uint32_t len) {
    if (!board_.mcu().is_flash(addr, len)) return false;
    // 0xFF is what erased flash reads as. The whole range must lie in flash, or nothing is
    // written.
    std::vector<uint8_t> ff(len, 0xFF);
    board_.write_block(addr, ff.data(), ff.size());
    flash_changed_ = true;
    return true;
}

bool GdbServer::flash_write(uint32_t addr, const std::vector<uint8_t>& bytes) {
    if (!board_.mcu().is_flash(addr, static_cast<uint32_t>(bytes.size()))) return false;
    board_.write_block(addr, bytes.data(), bytes.size());
    // The core and the history are not told yet: flash_done() does it once, after the whole series
    // of erases and writes.
    flash_changed_ = true;
    return true;
}

void GdbServer::flash_done() {
    if (flash_changed_) board_.core().code_changed(0, 0);
    if (flash_changed_) history_mark(vb::History::Kind::Write);
    flash_changed_ = false;
}

namespace {
vb::Watchpoint::Kind watch_kind(int type) {
    // The protocol's numbers: 2 is a write watchpoint, 3 a read one, and 4 falls through to
    // access.
    return type == 2 ? vb::Watchpoint::Write : type == 3 ? vb::Watchpoint::Read : vb::Watchpoint::Access;
}
}  // namespace

bool GdbServer::insert(int type, uint32_t addr, uint32_t len) {
    // A breakpoint address loses bit 0, so 0x08000101 is kept as 0x08000100, the form that
    // remove() and stop_reply() compare. A watchpoint address stays as given.
    addr &= type <= 1 ? ~1u : ~0u;
    try {
        switch (type) {
        case 0:
            board_.core().add_breakpoint(addr);
            // Listed after the core has accepted it: if add_breakpoint() throws, the list does not
            // name a breakpoint that was not set.
            sw_breaks_.push_back(addr);
            return true;
        case 1:
            // The FPB matches in the code region only.
            if (addr >= 0x20000000 || hw_breaks_.size() >= kHwBreaks) return false;
            board_.core().add_breakpoint(addr);
            hw_breaks_.push_back(addr);
            return true;
        default: {
            // The limit counts the core's own list, so the watchpoint used by watch-pixel takes
            // one of the four places.
            if (board_.core().watchpoints().size() >= kWatches || len == 0) return false;
            board_.core().add_watchpoint({addr, len, watch_kind(type)});
            return true;
        }
        }
    } catch (const vb::Error&) {
        return false;
    }
}

bool GdbServer::remove(int type, uint32_t addr, uint32_t len) {
    addr &= type <= 1 ? ~1u : ~0u;
    if (type <= 1) {
        auto& list = type == 0 ? sw_breaks_ : hw_breaks_;
        auto it = std::find(list.begin(), list.end(), addr);
        // Refuses an address this client did not set with the same type, so a software request
        // cannot take away a hardware breakpoint.
        if (it == list.end()) return false;
        list.erase(it);
        board_.core().remove_breakpoint(addr);
        return true;
    }
    board_.core().remove_watchpoint({addr, len, watch_kind(type)});
    return true;
}

std::string GdbServer::memory_map() {
    // Indexed by MemRegion's type, so the entries must keep that enum's order.
    static const char* const kTypes[] = {"rom", "flash", "ram", "ram"};  // I/O: gdb reads it as asked
    std::string x = R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
)";
    char line[160];
    for (const vb::MemRegion& m : vb::Board::memory_map()) {
        std::snprintf(line, sizeof line, "<memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"", kTypes[m.type], m.base, m.size);
        x += line;
        if (m.type == vb::MemRegion::Flash) {
            // GDB erases flash in whole blocks when it loads a program, so a flash region has to
            // state its block size.
            std::snprintf(line, sizeof line, "><property name=\"blocksize\">0x%x</property></memory>\n", m.block);
            x += line;
        } else {
            x += "/>\n";
        }
    }
    return x + "</memory-map>\n";
}

void GdbServer::monitor(const std::string& command, std::string& out) {
    std::istringstream in(command);
    std::vector<std::string> w;
    // Splits at white space, so a file name with a blank in it cannot be given. Most commands test
    // their word count too, and a wrong count falls through to the unknown-command reply.
    for (std::string t; in >> t;) w.push_back(t);
    const uint64_t now = board_.clock().ps();
    if (w.empty() || w[0] == "help") {
        out = "monitor commands:\n"
              "  help                  this list\n"
              "  reset [halt|run]      power-on reset (flash kept); halt (the default): stay at the\n"
              "                        reset vector; run: run on from it\n"
              "  halt | resume         stop the board where it is | let it run on (as OpenOCD's)\n"
              "  time                  virtual time and cycles\n"
              "  screenshot FILE.png   the screen as a person sees it\n"
              "  tap X Y SECONDS       the stylus down at LCD (X, Y) for SECONDS, from now\n"
              "  pen down X Y | pen up the stylus\n"
              "  leds                  which LEDs are lit\n"
              "  save FILE             the board's whole state (vboard run --load-state FILE)\n"
              "  watch-pixel X Y | off stop after a write of that pixel's GRAM word (forward and back)\n"
              "  history               what reverse execution keeps (reverse-stepi, reverse-continue)\n"
              "  vector-catch [all | none | hard_err int_err bus_err state_err chk_err nocp_err mm_err reset]\n"
              "                        the faults that stop at their handler [hard_err]\n"
              "  pin PA0 0|1|z         drive a free input pin low, high or leave it floating\n"
              "  adc PA1 VOLTS         an ADC input's voltage (0 to 3.3 V)\n";
    } else if (w[0] == "reset" && (w.size() == 1 || (w.size() == 2 && (w[1] == "halt" || w[1] == "run")))) {
        board_.reset_keep_flash();
        // serve() sees the flag once this reply is sent and lets the board go; without "run" it
        // stays at the reset vector.
        resume_ = w.size() == 2 && w[1] == "run";
        out = "vboard: reset; the core is at the reset vector " + board_.describe_pc(board_.pc()) +
              (resume_ ? ", running\n" : "\n");
    } else if (w[0] == "halt" && w.size() == 1) {
        // The board holds while it answers a packet: halted already.
        out = "vboard: halted at " + board_.describe_pc(board_.pc()) + "\n";
    } else if (w[0] == "resume" && w.size() == 1) {
        resume_ = true;
        out = "vboard: running\n";
    } else if (w[0] == "time" && w.size() == 1) {
        char b[96];
        std::snprintf(b, sizeof b, "virtual time %.9f s, %llu cycles at %u Hz\n", static_cast<double>(now) * 1e-12,
                      static_cast<unsigned long long>(board_.clock().cycles()), board_.clock().hz());
        out = b;
    } else if (w[0] == "screenshot" && w.size() == 2) {
        const std::string& f = w[1];
        // f[0] exists, because the words come from >> and are not empty.
        if (!loopback_ && (f.find('/') != std::string::npos || f.rfind("..", 0) == 0 || f[0] == '.')) {
            out = "vboard: on a non-loopback port, screenshot takes a plain file name (written in the current directory)\n";
            return;
        }
        try {
            vb::write_screen_png(board_.lcd(), f, 2);
            // Recorded after a successful write, and once per name, however often the same file is
            // written.
            if (std::find(screenshots_.begin(), screenshots_.end(), f) == screenshots_.end()) screenshots_.push_back(f);
            out = "vboard: screenshot written to " + f + "\n";
        } catch (const vb::Error& e) {
            out = std::string("vboard: ") + e.what() + "\n";
        }
    } else if (w[0] == "watch-pixel") {
        watch_pixel(w, out);
    } else if (w[0] == "save" && w.size() == 2) {
        out = save_state(w[1]);
    } else if ((w[0] == "tap" && w.size() == 4) || w[0] == "pen") {
        // A pen command cuts a tap still held short: its lift is dropped, said now.
        if (board_.cancel_stylus_events("monitor tap")) {
            out = "vboard: the tap before cut short\n";
            // Cancelling dropped the tap's lift, which would leave the pen down, so a lift is
            // added at the present time. "pen up" is left out because it adds its own.
            if (!(w.size() == 2 && w[1] == "up") && board_.stylus().at(board_.clock().ps()).down)
                board_.add_stylus_events({{vb::StylusEvent::Up, board_.clock().ps(), 0, 0, 0, "monitor tap cut short"}});
        }
        // pen_command() assigns its text and does not append, so it gets a string of its own;
        // otherwise the notice above would be lost.
        std::string rest;
        pen_command(w, rest);
        out += rest;
    } else if (w[0] == "history" && w.size() == 1) {
        out = history_line();
    } else if (w[0] == "vector-catch") {
        vector_catch_command(board_, w, out);
    } else if (w[0] == "pin" && w.size() == 3 && (w[2] == "0" || w[2] == "1" || w[2] == "z")) {
        try {
            // -1 leaves the pin floating; the comparison with "1" gives 0 or 1 for a driven level.
            board_.drive_pin(w[1], w[2] == "z" ? -1 : w[2] == "1");
            out = "vboard: pin " + w[1] + (w[2] == "z" ? " floating\n" : " driven " + w[2] + "\n");
        } catch (const vb::Error& e) {
            out = std::string("vboard: ") + e.what() + "\n";
        }
    } else if (w[0] == "adc" && w.size() == 3) {
        try {
            char* end = nullptr;
            const double v = std::strtod(w[2].c_str(), &end);
            // Text after the number is refused, so "3.3V" fails. The error is thrown to share the
            // reply path with those from set_analog().
            if (w[2].empty() || *end) throw vb::Error("adc " + w[1] + ": the voltage '" + w[2] + "' is not a number");
            board_.set_analog(w[1], v);
            out = "vboard: pin " + w[1] + " at " + w[2] + " V\n";
        } catch (const vb::Error& e) {
            out = std::string("vboard: ") + e.what() + "\n";
        }
    } else if (w[0] == "leds" && w.size() == 1) {
        for (int i = 1; i <= vb::Leds::kCount; ++i)
            out += "LED" + std::to_string(i) + (board_.leds().lit(i) ? " lit" : " off") + (i < vb::Leds::kCount ? ", " : "\n");
    } else {
        out = "vboard: unknown monitor command '" + command + "'; try 'monitor help'\n";
    }
}

// monitor tap and monitor pen, once a tap held has been cut short.
void GdbServer::pen_command(const std::vector<std::string>& w, std::string& out) {
    auto number = [](const std::string& s, double& v) {
        char* end = nullptr;
        v = std::strtod(s.c_str(), &end);
        // strtod also accepts "inf" and "nan", so the value has to be finite too.
        return !s.empty() && *end == '\0' && std::isfinite(v);
    };
    const uint64_t now = board_.clock().ps();
    if (w[0] == "tap") {
        double x, y, s;
        // The limit on SECONDS keeps the conversion in range: 1,000,000 s is 10^18 ps, which
        // llround can still return in 64 bits.
        if (!number(w[1], x) || !number(w[2], y) || !number(w[3], s) || x < 0 || x > 239 || y < 0 || y > 319 || s < 0 ||
            s > 1e6) {
            out = "vboard: tap X Y SECONDS, with X 0..239, Y 0..319 and SECONDS 0..1000000\n";
            return;
        }
        try {
            // Both events go in together: 0.25 s puts the lift 250,000,000,000 ps after now. Their
            // "monitor tap" label must match the one monitor() passes to cancel_stylus_events().
            board_.add_stylus_events({{vb::StylusEvent::Down, now, 0, x, y, "monitor tap"},
                                      {vb::StylusEvent::Up, now + static_cast<uint64_t>(std::llround(s * 1e12)), 0, 0, 0,
                                       "monitor tap"}});
            out = "vboard: tap at (" + w[1] + ", " + w[2] + ") for " + w[3] + " s from now\n";
        } catch (const vb::Error& e) {
            out = std::string("vboard: ") + e.what() + "\n";
        }
    } else if ((w.size() == 4 && w[1] == "down") || (w.size() == 2 && w[1] == "up")) {
        try {
            if (w[1] == "up") {
                board_.add_stylus_events({{vb::StylusEvent::Up, now, 0, 0, 0, "monitor pen up"}});
                out = "vboard: pen up\n";
            } else {
                double x, y;
                if (!number(w[2], x) || !number(w[3], y) || x < 0 || x > 239 || y < 0 || y > 319) {
                    out = "vboard: pen down X Y, with X 0..239 and Y 0..319\n";
                    return;
                }
                // No lift is planned, so the pen stays down until a later event raises it. The
                // different label keeps a tap's cancellation from applying to it.
                board_.add_stylus_events({{vb::StylusEvent::Down, now, 0, x, y, "monitor pen down"}});
                out = "vboard: pen down at (" + w[2] + ", " + w[3] + ")\n";
            }
        } catch (const vb::Error& e) {
            out = std::string("vboard: ") + e.what() + "\n";
        }
    } else {
        out = "vboard: pen down X Y | pen up\n";
    }
}

}  // namespace vbapp
