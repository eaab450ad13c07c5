// The GDB server's state files: `monitor save FILE`.
#include "app/gdb_server.h"

#include <cstdio>

namespace vbapp {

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

// History is kept while a client is attached: from its attach, or the last power-on.
void GdbServer::history_start() {
    history_ = std::make_unique<vb::History>(board_);
    history_->tick();
    board_.on_input([this] { history_mark(vb::History::Kind::Input); });
}

void GdbServer::history_stop() {
    board_.on_input(nullptr);
    history_.reset();
}

void GdbServer::history_mark(vb::History::Kind k) {
    if (!history_) return;
    try {
        history_->mark(k);
    } catch (const vb::Error& e) {
        send_packet(rsp::console(std::string("vboard: history: ") + e.what() + "; it starts again here\n"));
        history_ = std::make_unique<vb::History>(board_);
    }
}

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
    default: r = history_->forward_continue(breaks()); break;
    }
    switch (r.why) {
    case H::Stop::Present:
        if (a == rsp::Action::Continue) return true;
        stop_ = "T05";
        break;
    case H::Stop::Step: stop_ = "T05"; break;
    case H::Stop::Breakpoint: stop_ = stop_reply(vb::StopReason::Breakpoint); break;
    case H::Stop::Watchpoint: {
        const char* kind = r.kind == vb::Watchpoint::Write ? "watch" : r.kind == vb::Watchpoint::Read ? "rwatch" : "awatch";
        char b[48];
        std::snprintf(b, sizeof b, "T05%s:%x;", kind, r.address);
        stop_ = b;
        break;
    }
    case H::Stop::Begin: stop_ = "T05replaylog:begin;"; break;
    case H::Stop::Failed:
        // The board is where the failed move left it: history starts again there.
        send_packet(rsp::console("vboard: history: " + r.error + "; it starts again here\n"));
        history_ = std::make_unique<vb::History>(board_);
        history_->tick();
        stop_ = "T05";
        break;
    }
    send_packet(stop_);
    return false;
}

}  // namespace vbapp
