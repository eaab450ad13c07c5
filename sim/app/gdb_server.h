// The GDB remote server of vboard --gdb: one client at a time on a TCP port,
// attached to the board as its debugger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/listener.h"
#include "app/rsp.h"
#include "board/board.h"
#include "probe/history.h"

namespace vbapp {

class GdbServer final : public vb::Debugger, public rsp::Target {
public:
    // Listens on host:port (throws vb::Error when it cannot). Not loopback: a
    // warning that whoever reaches the port drives the board, and screenshots
    // from the debugger only as plain file names in the current directory.
    GdbServer(vb::Board& board, const std::string& host, uint16_t port);
    ~GdbServer() override;
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }
    // Blocks until a debugger connects and lets the board run (as qemu -s -S).
    void wait_for_start();
    // The run reached its end: the board stops for inspection, with a console
    // line saying so; returns when the client continues, detaches or goes.
    void finished(double virtual_s);
    // Sends the client the exit status ("W") and closes; the board may be gone.
    void exited(int status);
    // The client asked to kill the board (k, vKill): the run is to end with its outputs.
    bool kill_requested() const { return kill_; }
    // Set to SIGTERM by a kill, so that the run ends as on that signal.
    void set_kill_flag(volatile int* flag) { kill_flag_ = flag; }
    void set_stop_flag(volatile int* flag) { stop_flag_ = flag; }
    // The files monitor screenshot wrote, in order.
    const std::vector<std::string>& screenshots() const { return screenshots_; }

    // vb::Debugger.
    void stopped(vb::StopReason why) override;
    void poll() override;

    // rsp::Target.
    uint32_t reg(int n) override;
    void set_reg(int n, uint32_t v) override;
    bool read(uint32_t addr, size_t len, std::vector<uint8_t>& out) override;
    bool write(uint32_t addr, const std::vector<uint8_t>& bytes) override;
    bool flash_erase(uint32_t addr, uint32_t len) override;
    bool flash_write(uint32_t addr, const std::vector<uint8_t>& bytes) override;
    void flash_done() override;
    bool insert(int type, uint32_t addr, uint32_t len) override;
    bool remove(int type, uint32_t addr, uint32_t len) override;
    void monitor(const std::string& command, std::string& out) override;
    std::string memory_map() override;

private:
    // Serves packets until the client lets the board run (true) or goes away (false).
    bool serve();
    bool accept_client(int timeout_ms);
    bool refuse_others();  // true: a new client took the place
    bool send_packet(const std::string& data);
    void drop_client();
    void client_gone();
    std::string stop_reply(vb::StopReason why);
    void pen_command(const std::vector<std::string>& words, std::string& out);
    // monitor save FILE (gdb_reverse.cpp): the reply line.
    std::string save_state(const std::string& file);
    // History while a client is attached (gdb_reverse.cpp): kept from its
    // attach on; a move through it answers with its stop reply (false) or
    // reaches the present, where the board runs on live (true).
    void history_start();
    void history_stop();
    void history_mark(vb::History::Kind k);
    bool in_past() const { return history_ && history_->in_past(); }
    bool travel(rsp::Action a);
    std::string history_line() const;
    std::vector<uint32_t> breaks() const;
    std::unique_ptr<vb::History> history_;
    // monitor watch-pixel X Y: a write watch on the bank of the LCD, stopping
    // only when the GRAM word of that pixel is written (gdb_reverse.cpp).
    void watch_pixel(const std::vector<std::string>& words, std::string& out);
    bool pixel_stop();  // at a watchpoint stop: false to run on (another pixel)
    vb::History::Take pixel_filter(const vb::Watchpoint& w);
    bool watching_pixel(const vb::Watchpoint& w) const;
    int pixel_x_ = -1, pixel_y_ = -1;
    bool pixel_written_ = false;
    uint16_t pixel_colour_ = 0;

    vb::Board& board_;
    Listener listener_;
    int client_fd_ = -1;
    uint16_t port_ = 0;
    bool loopback_ = true, no_ack_ = false, kill_ = false, halt_req_ = false;
    bool spoke_ = false;     // the client has sent something (else it may be a port probe)
    bool resume_ = false;    // a monitor command asked the board to run on
    bool free_run_ = false;  // running on such a command: the client expects no stop reply
    std::vector<std::string> screenshots_;
    rsp::Framer framer_;
    std::vector<rsp::Framer::Event> events_;
    std::string stop_ = "S05";
    std::vector<uint32_t> hw_breaks_, sw_breaks_;
    bool flash_changed_ = false;
    volatile int* kill_flag_ = nullptr;
    volatile int* stop_flag_ = nullptr;
};

}  // namespace vbapp
