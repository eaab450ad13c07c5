#include "app/window.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/scenario_record.h"
#include "app/text_line.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "board/panel.h"
#include "board/screen.h"
#include "board/stylus.h"
#include "mcu/usart.h"

namespace vbapp {

namespace {

constexpr int kPanelW = vb::Ili9320::kHeight, kPanelH = vb::Ili9320::kWidth;  // as a person sees it
constexpr int kLedStrip = 28, kStatusBar = 22;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The window an event is for (0 for none).
uint32_t window_of(const SDL_Event& e) {
    switch (e.type) {
    case SDL_WINDOWEVENT: return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return e.key.windowID;
    case SDL_TEXTINPUT: return e.text.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e.button.windowID;
    case SDL_MOUSEMOTION: return e.motion.windowID;
    default: return 0;
    }
}

// USART1's text in a window of its own, opened when the firmware first sends
// on it (the demo never does); what is typed there goes to its RX, Enter as CR.
class ConsoleView {
public:
    static constexpr int kCols = 80, kRows = 24, kCharW = 9, kLineH = 18;
    ConsoleView(vb::Board& board, const TextLine& text) : board_(board), text_(text) {}
    // The board's window, to stand beside.
    void beside(SDL_Window* main) { main_ = main; }
    ~ConsoleView() { close(); }
    void shutdown() { close(); }  // before SDL goes
    ConsoleView(const ConsoleView&) = delete;
    ConsoleView& operator=(const ConsoleView&) = delete;

    // Opens on the first byte, and redraws when more came.
    void draw() {
        const uint64_t sent = board_.usart(1).transmitted();
        if (sent == drawn_ || closed_by_user_) return;
        drawn_ = sent;
        const std::string all = board_.uart_text(1);
        if (all.empty()) return;
        if (!win_ && !open()) return;
        std::vector<std::string> lines(1);
        for (char c : all.substr(all.size() > 16384 ? all.size() - 16384 : 0)) {
            if (c == '\n' || lines.back().size() == kCols) lines.emplace_back();
            if (c != '\n' && c != '\r') lines.back() += c;
        }
        const size_t first = lines.size() > kRows ? lines.size() - kRows : 0;
        std::vector<uint32_t> pixels(static_cast<size_t>(kW) * kH, 0xFF101010u), line(static_cast<size_t>(kW) * kLineH);
        for (size_t i = first; i < lines.size(); ++i) {
            std::fill(line.begin(), line.end(), 0xFF101010u);
            text_.draw(lines[i], line, kW, kLineH);
            std::copy(line.begin(), line.end(), pixels.begin() + static_cast<long>((i - first) * line.size()));
        }
        SDL_UpdateTexture(tex_, nullptr, pixels.data(), kW * 4);
        SDL_RenderCopy(ren_, tex_, nullptr, nullptr);
        SDL_RenderPresent(ren_);
    }

    // True when the event was this window's (it takes keys and text for RX).
    bool handle(const SDL_Event& e) {
        if (!win_ || window_of(e) != SDL_GetWindowID(win_)) return false;
        if (e.type == SDL_TEXTINPUT) board_.uart_input(1, e.text.text);
        if (e.type == SDL_KEYDOWN) {
            const SDL_Keycode k = e.key.keysym.sym;
            if (k == SDLK_RETURN || k == SDLK_KP_ENTER) board_.uart_input(1, "\r");
            if (k == SDLK_BACKSPACE) board_.uart_input(1, "\b");
            if (k == SDLK_TAB) board_.uart_input(1, "\t");
        }
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) {
            close();
            closed_by_user_ = true;
        }
        return true;
    }

private:
    static constexpr int kW = kCols * kCharW + 12, kH = kRows * kLineH;
    bool open() {
        int x = SDL_WINDOWPOS_UNDEFINED, y = SDL_WINDOWPOS_UNDEFINED;
        if (main_) {
            int w = 0;
            SDL_GetWindowPosition(main_, &x, &y);
            SDL_GetWindowSize(main_, &w, nullptr);
            x += w + 8;
        }
        // It does not take the keyboard from the board's window until clicked.
        SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
        win_ = SDL_CreateWindow("vboard USART1", x, y, kW, kH, 0);
        if (win_) ren_ = SDL_CreateRenderer(win_, -1, SDL_RENDERER_SOFTWARE);
        if (ren_) tex_ = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kW, kH);
        if (tex_) return true;
        std::fprintf(stderr, "vboard: window: no console window for USART1: %s\n", SDL_GetError());
        close();
        closed_by_user_ = true;
        return false;
    }
    void close() {
        if (tex_) SDL_DestroyTexture(tex_);
        if (ren_) SDL_DestroyRenderer(ren_);
        if (win_) SDL_DestroyWindow(win_);
        tex_ = nullptr;
        ren_ = nullptr;
        win_ = nullptr;
    }
    vb::Board& board_;
    const TextLine& text_;
    SDL_Window* main_ = nullptr;
    SDL_Window* win_ = nullptr;
    SDL_Renderer* ren_ = nullptr;
    SDL_Texture* tex_ = nullptr;
    uint64_t drawn_ = 0;
    bool closed_by_user_ = false;
};

class Window {
public:
    Window(vb::Board& board, const Options& o, const volatile int& stop, const WindowHooks& hooks)
        : board_(board), o_(o), stop_(stop), hooks_(hooks), scale_(o.scale) {
        // Without a display to name, SDL's probing of Wayland has libwayland print a line of
        // its own about XDG_RUNTIME_DIR: say so before, and leave Wayland out unless named.
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (!std::getenv("SDL_VIDEODRIVER")) {
            if ((!x11 || !*x11) && (!wayland || !*wayland))
                throw vb::Error("window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): set DISPLAY, or "
                                "run under xvfb-run");
            if (!wayland || !*wayland) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        }
        if (SDL_Init(SDL_INIT_VIDEO) != 0)
            throw vb::Error(std::string("window: no display: ") + SDL_GetError() + " (set DISPLAY, or run under xvfb-run)");
        const char* driver = SDL_GetCurrentVideoDriver();
        // SDL falls back to drawing nowhere when there is no display: that is no display.
        if (!driver || !std::strcmp(driver, "offscreen") || !std::strcmp(driver, "dummy")) {
            SDL_Quit();
            throw vb::Error(std::string("window: no display (SDL chose the '") + (driver ? driver : "none") +
                            "' video driver): set DISPLAY, or run under xvfb-run");
        }
        w_ = kPanelW * scale_;
        h_ = kPanelH * scale_ + kLedStrip + kStatusBar;
        SDL_Rect usable{};
        if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && (w_ > usable.w || h_ > usable.h)) {
            int fits = 0;
            for (int s = 1; s <= 16; ++s)
                if (kPanelW * s <= usable.w && kPanelH * s + kLedStrip + kStatusBar <= usable.h) fits = s;
            SDL_Quit();
            throw vb::Error("window: at --scale " + std::to_string(scale_) + " the window (" + std::to_string(w_) + " x " +
                            std::to_string(h_) + ") does not fit the screen (" + std::to_string(usable.w) + " x " +
                            std::to_string(usable.h) + ")" +
                            (fits ? "; the largest scale that fits is " + std::to_string(fits) : "; no scale fits"));
        }
        win_ = SDL_CreateWindow("vboard", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w_, h_, 0);
        if (!win_) fail("cannot open the window");
        console_.beside(win_);
        ren_ = SDL_CreateRenderer(win_, -1, SDL_RENDERER_SOFTWARE);
        if (!ren_) fail("cannot draw into the window");
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");  // nearest: window pixels equal the PNG's
        panel_ = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, kPanelW, kPanelH);
        bar_ = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w_, kStatusBar);
        if (!panel_ || !bar_) fail("cannot make the window's textures");
    }
    ~Window() {
        console_.shutdown();
        if (bar_) SDL_DestroyTexture(bar_);
        if (panel_) SDL_DestroyTexture(panel_);
        if (ren_) SDL_DestroyRenderer(ren_);
        if (win_) SDL_DestroyWindow(win_);
        SDL_Quit();
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool quit() const { return quit_ || stop_; }
    // After the board was held: virtual time from here keeps to the wall clock.
    void restart_pacing() {
        rebase();
        rate_wall_ = Clock::now();
        rate_virtual_ = board_.seconds();
        factor_ = 0;
    }
    bool halted = false;  // set while a debugger holds the board

    // Input, pacing and the picture: called between slices of the board's run.
    void pump(bool running) {
        events_and_frame();
        if (running && !paused_) {
            pace();
            // Ahead of the wall clock (the virtual user's run): wait, drawing meanwhile.
            while (!o_.speed_max && behind() < -0.002 && !quit()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                events_and_frame();
            }
        }
        // Staying in this loop is what pauses the board, since the caller cannot run its next
        // slice until it returns. Events are still handled, or the key that ends the pause would
        // never be seen.
        while (paused_ && !quit()) {  // paused inside the virtual user's run
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            events_and_frame();
        }
    }

    // Pending input handled, and a frame drawn when one is due (at most 60 a second).
    void events_and_frame() {
        SDL_Event e;
        while (SDL_PollEvent(&e)) handle(e);
        if (since(last_frame_) >= 1.0 / 60) draw();
    }

    // The main loop once the virtual user (if any) is done.
    void run() {
        while (!quit()) {
            pump(false);
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // Run ahead in slices while virtual time is behind the wall, a frame's worth at most.
            const auto frame_start = Clock::now();
            while (!quit() && !paused_ && since(frame_start) < 0.012 && (o_.speed_max || behind() > 0)) {
                board_.run_for_seconds(o_.speed_max ? 0.002 : std::min(0.002, std::max(behind(), 1e-6)));
                // Held by a debugger inside that slice (the idle calls said so): running again now.
                if (halted) {
                    halted = false;
                    restart_pacing();
                }
                if (board_.run_ended()) break;
            }
            pace();
            if (!o_.speed_max && behind() <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<std::string> written;
    ScenarioRecorder* scenario = nullptr;

    void report() const {
        const double wall = since(opened_);
        std::fprintf(stderr, "vboard: window: %llu frames in %.1f s wall (%.0f per second), %.3f virtual s (x%.2f)\n",
                     static_cast<unsigned long long>(frames_), wall, static_cast<double>(frames_) / wall,
                     board_.seconds(), board_.seconds() / wall);
    }

private:
    [[noreturn]] void fail(const char* what) {
        const std::string why = SDL_GetError();
        throw vb::Error(std::string("window: ") + what + ": " + why);
    }

    // Virtual seconds the board is behind the wall clock at the chosen speed.
    double behind() const { return v0_ + o_.pace * since(wall0_) - board_.seconds(); }

    void pace() {
        // When the board cannot keep up, it runs on from where it is rather than race to catch up.
        if (!o_.speed_max && behind() > 0.1) rebase();
        // The speed shown is measured over at least half a second of wall time, so that it does
        // not flicker from frame to frame. 0.4 virtual seconds in 0.5 s gives x0.80.
        const double window = since(rate_wall_);
        if (window >= 0.5) {
            factor_ = (board_.seconds() - rate_virtual_) / window;
            rate_wall_ = Clock::now();
            rate_virtual_ = board_.seconds();
        }
    }
    // Makes behind() zero by starting both clocks from now. It is needed wherever one clock has
    // moved without the other, or the board would race or stand still to make up the difference.
    void rebase() {
        v0_ = board_.seconds();
        wall0_ = Clock::now();
    }

    // Window coordinates to the LCD's, or false outside the panel.
    bool to_lcd(int wx, int wy, double& x, double& y) const {
        if (wx < 0 || wy < 0 || wx >= kPanelW * scale_ || wy >= kPanelH * scale_) return false;
        // The half aims at the middle of the window pixel: at scale 2, column 101 gives 50.75. The
        // window's column becomes the LCD's y and its row the LCD's x.
        y = (wx + 0.5) / scale_;
        x = (wy + 0.5) / scale_;
        // The half can go past the last coordinate: at scale 1, row 239 gives 239.5, which is
        // brought back to 239.
        x = std::min(x, 239.0);
        y = std::min(y, 319.0);
        return true;
    }

    void pen(vb::StylusEvent::Kind kind, double x = 0, double y = 0) {
        const uint64_t now = board_.clock().ps();
        try {
            // The event starts and ends at the board's present time, so a mouse move is a jump and
            // not a glide. If the event is refused, the next line is not reached and pen_down_
            // keeps its value, so the moves after a refused press are ignored.
            board_.add_stylus_events({{kind, now, now, x, y, "the mouse"}});
            pen_down_ = kind != vb::StylusEvent::Up;
        } catch (const vb::Error&) {
            // The virtual user holds the pen: the mouse waits its turn.
        }
    }

    void handle(const SDL_Event& e) {
        if (console_.handle(e)) return;
        double x, y;
        switch (e.type) {
        case SDL_QUIT: quit_ = true; break;
        case SDL_WINDOWEVENT:  // with the console open, closing this window is not SDL_QUIT
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = true;
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (e.button.button == SDL_BUTTON_LEFT && to_lcd(e.button.x, e.button.y, x, y) && !pen_down_)
                pen(vb::StylusEvent::Down, x, y);
            break;
        case SDL_MOUSEMOTION:
            if (!pen_down_ || !(e.motion.state & SDL_BUTTON_LMASK)) break;
            if (to_lcd(e.motion.x, e.motion.y, x, y))
                pen(vb::StylusEvent::Move, x, y);
            else
                pen(vb::StylusEvent::Up);  // off the panel lifts the pen
            break;
        case SDL_MOUSEBUTTONUP:
            if (e.button.button == SDL_BUTTON_LEFT && pen_down_) pen(vb::StylusEvent::Up);
            break;
        case SDL_KEYDOWN:
            switch (e.key.keysym.sym) {
            case SDLK_q:
            case SDLK_ESCAPE: quit_ = true; break;
            case SDLK_p:
                paused_ = !paused_;
                rebase();
                break;
            case SDLK_s: screenshot(); break;
            case SDLK_b:
                // A button on the free pin PA0: each press flips it between high and low.
                button_ = button_ == 1 ? 0 : 1;
                board_.drive_pin("PA0", button_);
                break;
            case SDLK_r:
                if (pen_down_) pen(vb::StylusEvent::Up);
                if (hooks_.reset) {
                    hooks_.reset();
                } else {
                    board_.stylus().clear();
                    board_.power_on();
                }
                pen_down_ = false;
                rebase();
                rate_virtual_ = 0;
                std::fprintf(stderr, "vboard: reset (power-on again)\n");
                break;
            default: break;
            }
            break;
        default: break;
        }
    }

    void screenshot() {
        std::string path = "vboard-window-" + std::to_string(shots_ + 1) + ".png";
        try {
            // Recording a scenario, S is its screen checkpoint.
            if (scenario) path = scenario->checkpoint();
            else vb::write_screen_png(board_.lcd(), path, scale_);
            ++shots_;
            written.push_back(path);
            std::fprintf(stderr, "vboard: screenshot written to %s\n", path.c_str());
        } catch (const vb::Error& e) {
            std::fprintf(stderr, "vboard: %s\n", e.what());
        }
    }

    void draw() {
        last_frame_ = Clock::now();
        // The panel's picture only when the controller's memory or the display changed.
        const uint64_t writes = board_.lcd().gram_writes();
        const bool on = board_.lcd().display_on();
        if (writes != drawn_writes_ || on != drawn_on_ || !frames_) {
            const std::vector<uint8_t> rgb = vb::screen_rgb(board_.lcd(), 1);
            SDL_UpdateTexture(panel_, nullptr, rgb.data(), kPanelW * 3);
            drawn_writes_ = writes;
            drawn_on_ = on;
        }
        SDL_SetRenderDrawColor(ren_, 24, 24, 24, 255);
        SDL_RenderClear(ren_);
        const SDL_Rect panel{0, 0, kPanelW * scale_, kPanelH * scale_};
        SDL_RenderCopy(ren_, panel_, nullptr, &panel);
        // The LEDs under the panel, lit as the pins drive them; one switched
        // faster than the frames, as bright as the part of the frame it was lit.
        for (int i = 1; i <= vb::Leds::kCount; ++i) {
            const double b = board_.leds().brightness(i, board_.clock().ps(), led_seen_[i - 1]);
            auto mix = [b](int off, int on) { return static_cast<Uint8>(std::lround(off + (on - off) * b)); };
            SDL_SetRenderDrawColor(ren_, mix(70, 255), mix(20, 40), mix(20, 40), 255);
            const SDL_Rect led{12 + (i - 1) * 36, kPanelH * scale_ + 7, 22, kLedStrip - 14};
            SDL_RenderFillRect(ren_, &led);
        }
        std::vector<uint32_t> bar(static_cast<size_t>(w_) * kStatusBar, 0xFF101010u);
        char line[200];
        const vb::StylusState st = board_.stylus().at(board_.clock().ps());
        char pen_text[48];
        if (st.down)
            std::snprintf(pen_text, sizeof pen_text, "pen down (%.0f, %.0f)", st.x, st.y);
        else
            std::snprintf(pen_text, sizeof pen_text, "pen up");
        // The rate reached only while the board runs: held, it has none.
        char rate[24] = "";
        if (!paused_ && !halted) std::snprintf(rate, sizeof rate, "  x%.2f", factor_);
        std::snprintf(line, sizeof line, "%.3f s%s  %s  B: PA0 %s%s%s%s", board_.seconds(), rate, pen_text,
                      button_ < 0 ? "z" : button_ ? "1" : "0", board_.lcd().display_on() ? "" : "  display off",
                      paused_ ? "  paused" : "", halted ? "  halted" : "");
        status_ = line;
        text_.draw(status_, bar, w_, kStatusBar);
        SDL_UpdateTexture(bar_, nullptr, bar.data(), w_ * 4);
        const SDL_Rect bar_rect{0, kPanelH * scale_ + kLedStrip, w_, kStatusBar};
        SDL_RenderCopy(ren_, bar_, nullptr, &bar_rect);
        SDL_RenderPresent(ren_);
        ++frames_;
        console_.draw();
    }

    vb::Board& board_;
    const Options& o_;
    const volatile int& stop_;
    const WindowHooks& hooks_;
    int scale_, w_ = 0, h_ = 0, shots_ = 0;
    SDL_Window* win_ = nullptr;
    SDL_Renderer* ren_ = nullptr;
    SDL_Texture* panel_ = nullptr;
    SDL_Texture* bar_ = nullptr;
    TextLine text_;
    ConsoleView console_{board_, text_};
    bool quit_ = false, paused_ = false, pen_down_ = false;
    int button_ = -1;  // PA0 as the B key left it: -1 floating
    Clock::time_point wall0_ = Clock::now(), last_frame_{}, rate_wall_ = Clock::now(), opened_ = Clock::now();
    double v0_ = 0, factor_ = 0, rate_virtual_ = 0;
    uint64_t frames_ = 0, drawn_writes_ = 0;
    bool drawn_on_ = false;
    std::array<vb::Leds::Sample, vb::Leds::kCount> led_seen_{};
    std::string status_;
};

}  // namespace

WindowOutcome run_window(vb::Board& board, const Options& o, vb::VirtualUser& user, const volatile int& stop,
                         const WindowHooks& hooks) {
    Window w(board, o, stop, hooks);
    WindowOutcome out;
    std::unique_ptr<ScenarioRecorder> scenario;
    if (!o.record_scenario.empty()) scenario = std::make_unique<ScenarioRecorder>(o.record_scenario, o, board);
    w.scenario = scenario.get();
    if (board.debugger())
        board.set_idle([&](bool halted) {
            w.halted = halted;
            w.pump(false);
        });
    // As qemu -S: the window shows the board held at its reset vector until a debugger lets it run.
    if (hooks.wait_for_debugger) {
        w.halted = true;
        hooks.wait_for_debugger();
        w.halted = false;
        w.restart_pacing();
    }
    user.on_wait([&] { w.pump(true); });
    if (o.calibrate) out.calibrated = user.calibrate(o.seconds_set ? o.seconds : 120);
    user.on_wait(nullptr);
    w.run();
    board.set_idle(nullptr);
    w.report();
    out.written = w.written;
    if (scenario) {
        scenario->finish(board.clock().ps());
        out.written.push_back(o.record_scenario);
    }
    return out;
}

Recorder::Recorder(const std::string& path, const Options& o, vb::Board& board) : path_(path) {
    f_ = std::fopen(path.c_str(), "w");
    if (!f_) throw vb::Error("cannot create the recording " + path + ": " + std::strerror(errno));
    const vb::PanelConfig& p = board.panel().config();
    std::fprintf(f_, "# vboard window recording of %s; replay: vboard run FIRMWARE --script %s\n", o.elf.c_str(),
                 path.c_str());
    // 17 significant digits bring a double back unchanged, and 12 decimals of a second are whole
    // picoseconds, so a replay gets the same panel settings.
    std::fprintf(f_, "set seed %llu\nset noise %.17g\nset spikes %.17g\nset bounce %.12f\n",
                 static_cast<unsigned long long>(o.seed), p.noise_sigma, p.spike_probability,
                 static_cast<double>(p.bounce_ps) * 1e-12);
    // The listener keeps a pointer to this object, so the recorder must stay where it is for as
    // long as the stylus can report events.
    board.stylus().on_event([this](const vb::StylusEvent& e) { event(e); });
}

Recorder::~Recorder() {
    if (f_) std::fclose(f_);
}

void Recorder::finish(uint64_t ps) {
    // Whole seconds and the remainder are printed as integers, which keeps every picosecond where
    // a double could round. The zero padding is essential: 50000000000 ps has to read
    // 0.050000000000.
    std::fprintf(f_, "at %llu.%012llu\nend\n", static_cast<unsigned long long>(ps / 1'000'000'000'000ull),
                 static_cast<unsigned long long>(ps % 1'000'000'000'000ull));
    std::fflush(f_);
}

void Recorder::reset(uint64_t ps) {
    std::fprintf(f_, "at %llu.%012llu\nreset\n", static_cast<unsigned long long>(ps / 1'000'000'000'000ull),
                 static_cast<unsigned long long>(ps % 1'000'000'000'000ull));
    std::fflush(f_);
}

void Recorder::event(const vb::StylusEvent& e) {
    auto at = [&](uint64_t ps) {
        std::fprintf(f_, "at %llu.%012llu\n", static_cast<unsigned long long>(ps / 1'000'000'000'000ull),
                     static_cast<unsigned long long>(ps % 1'000'000'000'000ull));
    };
    at(e.ps);
    switch (e.kind) {
    case vb::StylusEvent::Down: std::fprintf(f_, "down %.17g %.17g\n", e.x, e.y); break;
    case vb::StylusEvent::Move: {
        const uint64_t d = e.ps_to - e.ps;
        std::fprintf(f_, "move %.17g %.17g %llu.%012llu\n", e.x, e.y,
                     static_cast<unsigned long long>(d / 1'000'000'000'000ull),
                     static_cast<unsigned long long>(d % 1'000'000'000'000ull));
        break;
    }
    case vb::StylusEvent::Up: std::fprintf(f_, "up\n"); break;
    case vb::StylusEvent::Pin:
        std::fprintf(f_, "pin %s %s\n", e.pin.c_str(), e.level < 0 ? "z" : e.level ? "1" : "0");
        break;
    case vb::StylusEvent::Analog: std::fprintf(f_, "adc %s %.17g\n", e.pin.c_str(), e.volts); break;
    }
    std::fflush(f_);
}

}  // namespace vbapp
