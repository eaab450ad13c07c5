// vboard window: the board in a live SDL2 window, the mouse as the stylus.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/options.h"
#include "board/board.h"
#include "probe/user.h"

namespace vbapp {

// What the window session did, for the summary.
struct WindowOutcome {
    bool calibrated = false;
    std::vector<std::string> written;  // screenshots taken with S
};

// What the run around the window does for it.
struct WindowHooks {
    std::function<void()> reset;              // R: power the board on again
    std::function<void()> wait_for_debugger;  // --gdb: until one attaches, the window on view
};

// Opens the window (throws vb::Error with one line when there is no display or
// it does not fit) and runs the board in it until the user quits or `stop` is set.
WindowOutcome run_window(vb::Board& board, const Options& o, vb::VirtualUser& user, const volatile int& stop,
                         const WindowHooks& hooks);

// Writes every pen event, as it reaches the panel, as a stylus script.
class Recorder {
public:
    Recorder(const std::string& path, const Options& o, vb::Board& board);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    void event(const vb::StylusEvent& e);
    // The board powered on again at `ps`: a reset line; the times after it count from 0.
    void reset(uint64_t ps);
    // The session's end: a replay runs to the same instant.
    void finish(uint64_t ps);

private:
    FILE* f_ = nullptr;
    std::string path_;
};

}  // namespace vbapp
