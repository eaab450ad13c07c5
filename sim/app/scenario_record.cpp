/*
 * Records a window session as a YAML scenario that `vboard test` can replay. The constructor
 * writes the board's settings and opens the list of steps, then subscribes to the stylus; from
 * there each event, and each checkpoint with its screenshot, appends steps stamped with virtual
 * time. `clock_` holds the time the written steps have reached, so a time step is added mainly
 * when time has moved. The board must outlive the recorder, whose destructor unsubscribes from it.
 */
#include "app/scenario_record.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "board/panel.h"
#include "board/screen.h"

namespace vbapp {

namespace {
// Seconds as the scenario reads them back exactly: twelve decimals, the picosecond.
std::string exact(uint64_t ps) {
    // Integer arithmetic keeps each picosecond, and the zero padding keeps its place: 5 ps gives
    // "0.000000000005", and 1'500'000'000'000 ps gives "1.500000000000".
    char b[40];
    std::snprintf(b, sizeof b, "%llu.%012llu", static_cast<unsigned long long>(ps / 1'000'000'000'000ull),
                  static_cast<unsigned long long>(ps % 1'000'000'000'000ull));
    return b;
}
// A YAML single-quoted scalar: any text, quotes doubled.
std::string yaml_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}
}  // namespace

ScenarioRecorder::ScenarioRecorder(const std::string& path, const Options& o, vb::Board& board)
    : path_(path), board_(board), scale_(o.scale) {
    f_ = std::fopen(path.c_str(), "w");
    if (!f_) throw vb::Error("cannot create the scenario " + path + ": " + std::strerror(errno));
    const vb::PanelConfig& p = board.panel().config();
    const std::string name = std::filesystem::path(path).stem().string();
    std::fprintf(f_, "# vboard window session of %s; replay: vboard test %s\n", o.elf.c_str(), path.c_str());
    std::fprintf(f_, "name: %s\nfirmware: %s\n", yaml_quoted(name).c_str(), yaml_quoted(o.elf).c_str());
    // Seventeen significant digits bring any double back unchanged, so the replay gets the same
    // noise settings.
    std::fprintf(f_, "board: {seed: %llu, noise: %.17g, spikes: %.17g, bounce: %s, crystal: %s, lcd-code: \"%04X\"",
                 static_cast<unsigned long long>(o.seed), p.noise_sigma, p.spike_probability,
                 exact(p.bounce_ps).c_str(), o.crystal ? "true" : "false", o.lcd_code);
    if (o.lcd_first) std::fprintf(f_, ", lcd-first-read: \"%04X\"", *o.lcd_first);
    if (o.engine == vb::EngineKind::Unicorn) std::fprintf(f_, ", engine: unicorn");
    std::fprintf(f_, "}\ntimeout: 1000000\nsteps:\n");
    std::fflush(f_);
    board.stylus().on_event([this](const vb::StylusEvent& e) { event(e); });
}

ScenarioRecorder::~ScenarioRecorder() {
    // The callback holds `this`, so it is removed before the object goes.
    board_.stylus().on_event(nullptr);
    if (f_) std::fclose(f_);
}

void ScenarioRecorder::at(uint64_t ps) {
    // Steps at the same moment share one time line, except at 0, where it is written each time.
    if (ps != clock_ || ps == 0) std::fprintf(f_, "  - at: %s\n", exact(ps).c_str());
    clock_ = ps;
}

void ScenarioRecorder::event(const vb::StylusEvent& e) {
    at(e.ps);
    switch (e.kind) {
    case vb::StylusEvent::Down: std::fprintf(f_, "  - down: {x: %.17g, y: %.17g}\n", e.x, e.y); break;
    case vb::StylusEvent::Move:
        std::fprintf(f_, "  - move: {x: %.17g, y: %.17g, seconds: %s}\n", e.x, e.y, exact(e.ps_to - e.ps).c_str());
        // A move lasts until `ps_to`. One from 2 s to 2.5 s is written with 0.5 seconds, and a
        // release at 2.5 s then needs no time line.
        clock_ = e.ps_to;
        break;
    case vb::StylusEvent::Up: std::fprintf(f_, "  - up\n"); break;
    case vb::StylusEvent::Pin:
        std::fprintf(f_, "  - pin: {pin: %s, level: %s}\n", e.pin.c_str(), e.level < 0 ? "released" : e.level ? "1" : "0");
        break;
    case vb::StylusEvent::Analog: std::fprintf(f_, "  - adc: {pin: %s, volts: %.17g}\n", e.pin.c_str(), e.volts); break;
    }
    // Flushed after each event, so a session that ends abruptly keeps its steps so far.
    std::fflush(f_);
}

std::string ScenarioRecorder::checkpoint() {
    const std::filesystem::path p(path_);
    // The images sit beside the scenario and are numbered from the counter: "out/a.yaml" with
    // `shots_` going to 1 gives "out/a-1.png".
    std::string png = (p.parent_path() / (p.stem().string() + "-" + std::to_string(++shots_) + ".png")).string();
    vb::write_screen_png(board_.lcd(), png, scale_);
    written_.push_back(png);
    at(board_.clock().ps());
    std::fprintf(f_, "  - expect-screen: {png: %s}\n", yaml_quoted(png).c_str());
    std::fflush(f_);
    return png;
}

void ScenarioRecorder::finish(uint64_t ps) {
    // Adds a closing time step when the session ran on after its last step, so the replay lasts as
    // long.
    if (ps > clock_) at(ps);
    std::fflush(f_);
}

}  // namespace vbapp
