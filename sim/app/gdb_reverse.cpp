// The GDB server's state files: `monitor save FILE`.
#include "app/gdb_server.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "board/ili9320.h"

namespace vbapp {

// Gives back the text for the client in either case: a failed save becomes a message here and does
// not reach the caller as an exception.
std::string GdbServer::save_state(const std::string& file) {
    // Whoever reaches a port off the loopback should not pick where files go.
    if (!loopback_ && (file.find('/') != std::string::npos || file.empty() || file[0] == '.'))
        return "vboard: on a non-loopback port, save takes a plain file name (written in the current directory)\n";
    try {
        board_.save_state_file(file);
        return "vboard: state at " + std::to_string(board_.clock().ps() / 1000) + " ns saved to " + file + "\n";
    } catch (const vb::Error& e) {
        return std::string("vboard: ") + e.what() + "\n";
    }
}

}  // namespace vbapp

namespace vbapp {

namespace {
// The LCD's bank (NE4): the data register is any address there with A0 (bit 1) high.
constexpr uint32_t kLcdBank = 0x6C000000, kLcdBankSize = 0x04000000;
}  // namespace

// History is kept while a client is attached: from its attach, or the last power-on.
void GdbServer::history_start() {
    // Replaces whatever history there was. From here on, input to the board made outside the
    // firmware's own run is marked in the history through the on_input hook.
    history_ = std::make_unique<vb::History>(board_);
    history_->set_watch_filter([this](const vb::Watchpoint& w) { return pixel_filter(w); });
    history_->tick();
    board_.on_input([this] { history_mark(vb::History::Kind::Input); });
}

// The hooks capture this and reach into history_, so they are removed before it is destroyed.
// client_gone() has removed the watchpoints by then, and -1 makes watching_pixel() answer no.
void GdbServer::history_stop() {
    board_.on_input(nullptr);
    board_.lcd().on_pixel(nullptr);  // its watchpoint went with the client's
    pixel_x_ = pixel_y_ = -1;
    history_.reset();
}

void GdbServer::history_mark(vb::History::Kind k) {
    // Lets set_reg(), write(), flash_done() and a step call this without asking whether a history
    // exists.
    if (!history_) return;
    try {
        history_->mark(k);
    } catch (const vb::Error& e) {
        send_packet(rsp::console(std::string("vboard: history: ") + e.what() + "; it starts again here\n"));
        history_ = std::make_unique<vb::History>(board_);
    }
}

// The history needs just the addresses, so software and hardware breakpoints are merged. An
// address set as both appears twice.
std::vector<uint32_t> GdbServer::breaks() const {
    std::vector<uint32_t> all = sw_breaks_;
    all.insert(all.end(), hw_breaks_.begin(), hw_breaks_.end());
    return all;
}

// bs, bc, and s or c while the board stands in the past. The stop reply goes
// out here, unless a continue reached the present (true: the board runs on).
bool GdbServer::travel(rsp::Action a) {
    using H = vb::History;
    if (!history_) {
        send_packet("E01");
        return false;
    }
    H::Result r;
    switch (a) {
    case rsp::Action::ReverseStep: r = history_->reverse_step(breaks()); break;
    case rsp::Action::ReverseContinue: r = history_->reverse_continue(breaks()); break;
    case rsp::Action::Step: r = history_->forward_step(breaks()); break;
    // A forward Continue lands here. While the board stands in the past, forward moves go through
    // the history and not through board_.step().
    default: r = history_->forward_continue(breaks()); break;
    }
    switch (r.why) {
    case H::Stop::Present:
        // A continue that catches up with the present has not stopped, so no reply goes out and
        // serve() lets the board run. A step that ends there is a normal stop.
        if (a == rsp::Action::Continue) return true;
        stop_ = "T05";
        break;
    case H::Stop::Step: stop_ = "T05"; break;
    case H::Stop::Breakpoint: stop_ = stop_reply(vb::StopReason::Breakpoint); break;
    case H::Stop::Watchpoint: {
        // GDB set no watchpoint for the pixel and could not place a "watch" reply, so it gets a
        // console line and a plain T05. "Written next" fits pixel_filter(), which answers Before
        // for this write.
        if (pixel_x_ >= 0 && r.address >= kLcdBank && r.address - kLcdBank < kLcdBankSize) {
            char line[80];
            std::snprintf(line, sizeof line, "vboard: pixel (%d, %d) written next\n", pixel_x_, pixel_y_);
            send_packet(rsp::console(line));
            stop_ = "T05";
            break;
        }
        const char* kind = r.kind == vb::Watchpoint::Write ? "watch" : r.kind == vb::Watchpoint::Read ? "rwatch" : "awatch";
        char b[48];
        std::snprintf(b, sizeof b, "T05%s:%x;", kind, r.address);
        stop_ = b;
        break;
    }
    // Tells GDB that the recorded history goes back no further.
    case H::Stop::Begin: stop_ = "T05replaylog:begin;"; break;
    case H::Stop::Failed:
        // The board is where the failed move left it: history starts again there.
        send_packet(rsp::console("vboard: history: " + r.error + "; it starts again here\n"));
        history_ = std::make_unique<vb::History>(board_);
        history_->tick();
        stop_ = "T05";
        break;
    }
    // Moving through history may have set the flag by way of the on_pixel hook; left set, it would
    // make pixel_stop() report a write that did not just happen.
    pixel_written_ = false;
    send_packet(stop_);
    return false;
}

}  // namespace vbapp

namespace vbapp {

// The bank's watchpoint is known by its address, length and kind together, so a client's
// watchpoint on a single LCD address is not mistaken for it.
bool GdbServer::watching_pixel(const vb::Watchpoint& w) const {
    return pixel_x_ >= 0 && w.addr == kLcdBank && w.len == kLcdBankSize && w.kind == vb::Watchpoint::Write;
}

// Each write to the LCD stops the core; only one into the pixel's word is the debugger's.
bool GdbServer::pixel_stop() {
    if (!watching_pixel(board_.core().watch_hit())) return true;
    // The on_pixel hook sets the flag when the write hits the watched pixel. exchange reads and
    // clears it at once, so the next write to the bank is judged afresh; false makes stopped()
    // return with the board still running.
    if (!std::exchange(pixel_written_, false)) return false;
    char b[96];
    std::snprintf(b, sizeof b, "vboard: pixel (%d, %d) written: 0x%04x\n", pixel_x_, pixel_y_, pixel_colour_);
    send_packet(rsp::console(b));
    return true;
}

// The same choice as pixel_stop(), made for the history: ordinary watchpoints stop after the
// access, the pixel's write before it, and other writes to the bank are ignored.
vb::History::Take GdbServer::pixel_filter(const vb::Watchpoint& w) {
    if (!watching_pixel(w)) return vb::History::Take::After;
    return std::exchange(pixel_written_, false) ? vb::History::Take::Before : vb::History::Take::Ignore;
}

void GdbServer::watch_pixel(const std::vector<std::string>& w, std::string& out) {
    const vb::Watchpoint bank{kLcdBank, kLcdBankSize, vb::Watchpoint::Write};
    // Takes a whole decimal number from 0 to hi; "12x" and "" fail. v is written even on failure,
    // so the result must be checked before it is used.
    auto number = [](const std::string& s, int hi, int& v) {
        char* end = nullptr;
        const long n = std::strtol(s.c_str(), &end, 10);
        v = static_cast<int>(n);
        return !s.empty() && *end == '\0' && n >= 0 && n <= hi;
    };
    if (w.size() == 2 && w[1] == "off") {
        if (pixel_x_ >= 0) board_.core().remove_watchpoint(bank);
        pixel_x_ = pixel_y_ = -1;
        board_.lcd().on_pixel(nullptr);
        out = "vboard: no pixel watched\n";
        return;
    }
    int x = 0, y = 0;
    if (w.size() != 3 || !number(w[1], 239, x) || !number(w[2], 319, y)) {
        out = "vboard: watch-pixel X Y (X 0..239, Y 0..319) | watch-pixel off\n";
        return;
    }
    // Moving from one pixel to another keeps the bank's watchpoint, so the command takes one of
    // the four places however often it is given.
    if (pixel_x_ < 0) {
        if (board_.core().watchpoints().size() >= 4) {
            out = "vboard: watch-pixel: all four watchpoints are in use\n";
            return;
        }
        board_.core().add_watchpoint(bank);
    }
    pixel_x_ = x;
    pixel_y_ = y;
    // Otherwise a write to the previous pixel could be reported as one to the new pixel.
    pixel_written_ = false;
    board_.lcd().on_pixel([this](int px, int py, uint16_t colour) {
        // Compares with the members and not with captured copies, so the hook follows the pixel
        // now being watched.
        if (px != pixel_x_ || py != pixel_y_) return;
        pixel_written_ = true;
        pixel_colour_ = colour;
    });
    out = "vboard: watching pixel (" + w[1] + ", " + w[2] + "), now 0x" + [&] {
        char b[8];
        std::snprintf(b, sizeof b, "%04x", board_.lcd().pixel(x, y));
        return std::string(b);
    }() + "\n";
}

std::string GdbServer::history_line() const {
    if (!history_) return "vboard: no history (no debugger attached)\n";
    char b[200];
    std::snprintf(b, sizeof b,
                  "vboard: history from instruction %llu: %zu snapshots, %.1f MB, one every %.3f virtual s%s\n",
                  static_cast<unsigned long long>(history_->begin()), history_->snapshots(),
                  static_cast<double>(history_->memory_bytes()) / (1 << 20), history_->interval_s(),
                  history_->in_past() ? "; the board stands in the past" : "");
    return b;
}

}  // namespace vbapp
