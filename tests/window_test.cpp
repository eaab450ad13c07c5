// The live window as a person uses it: a real X server (Xvfb) of the test's own,
// the real mouse and keyboard through xdotool, and captures of the window itself
// (ImageMagick's import). The test waits on what it sees, never on a sleep alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/text_line.h"
#include "cpu/arch/engine.h"
#include "io/png.h"
#include "support/paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0; }

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

// A display of our own. The server picks a free display number itself and tells
// us once it accepts connections: tests run side by side, and choosing a number
// here would race another test's server for its lock.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string fd = std::to_string(fds[1]);
        const std::string screen = "1280x1024x24";
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
        pid_t pid;
        if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) == 0) pid_ = pid;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        for (char c; pid_ > 0 && poll(&pfd, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
        close(fds[0]);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
            stop();
            return;
        }
        display_ = ":" + number;
    }
    ~Xvfb() { stop(); }
    bool ready() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
    std::string display_;
};

// vboard window in the background, in a directory of its own. Leak checking is off
// for it: SDL's X11 and D-Bus libraries keep allocations to the end by design.
class Session {
public:
    Session(const Xvfb& x, const fs::path& dir, const std::vector<std::string>& extra,
            const std::string& elf = testing_paths::firmware_elf())
        : x_(x), dir_(dir) {
        fs::create_directories(dir);
        std::string cmd = "cd '" + dir.string() + "' && DISPLAY=" + x.display() + " ASAN_OPTIONS=detect_leaks=0 exec " + testing_paths::vboard_bin() +
                          " window " + elf + " --quiet";
        for (const auto& e : extra) cmd += " '" + e + "'";
        cmd += " > out.txt 2> err.txt";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    }
    ~Session() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string x(const std::string& args) { return sh("DISPLAY=" + x_.display() + " xdotool " + args + " 2>/dev/null"); }
    // The window's id and where it is on the screen, once it is mapped.
    bool find(int timeout_s = 180) {
        const auto end = Clock::now() + std::chrono::seconds(timeout_s);
        while (Clock::now() < end) {
            if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
                status_ = 0;  // it ended before showing a window: err.txt says why
                return false;
            }
            const std::string id = x("search --name '^vboard$'");
            if (!id.empty()) {
                id_ = id.substr(0, id.find('\n'));
                const std::string g = x("getwindowgeometry " + id_);
                const auto pos = g.find("Position: ");
                if (pos != std::string::npos && std::sscanf(g.c_str() + pos, "Position: %d,%d", &wx_, &wy_) == 2)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    Image capture() {
        Image img;
        const std::string file = (dir_ / "capture.png").string();
        sh("DISPLAY=" + x_.display() + " import -window " + id_ + " '" + file + "' 2>/dev/null");
        try {
            img.rgb = vb::read_png(file, img.w, img.h);
        } catch (const std::exception&) {
            img = {};
        }
        return img;
    }
    // Waits until a capture satisfies `pred`.
    bool until(const std::function<bool(const Image&)>& pred, int timeout_s = 120) {
        const auto end = Clock::now() + std::chrono::seconds(timeout_s);
        while (Clock::now() < end) {
            const Image img = capture();
            if (img.w && pred(img)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void mouse(int px, int py) { x("mousemove " + std::to_string(wx_ + px) + " " + std::to_string(wy_ + py)); }
    void key(const char* k) {
        x("mousemove " + std::to_string(wx_ + 5) + " " + std::to_string(wy_ + 5));
        x(std::string("key ") + k);
    }
    int wait(int timeout_s = 120) {
        const auto end = Clock::now() + std::chrono::seconds(timeout_s);
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string out() const { return sh("cat '" + (dir_ / "out.txt").string() + "'"); }
    const std::string& id() const { return id_; }
    std::string err() const { return sh("cat '" + (dir_ / "err.txt").string() + "'"); }

private:
    const Xvfb& x_;
    fs::path dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string id_;
    int wx_ = 0, wy_ = 0;
};

constexpr int kScale = 2, kPanelW = 320 * kScale, kPanelH = 240 * kScale;

bool is(const uint8_t* p, uint8_t r, uint8_t g, uint8_t b) { return p[0] == r && p[1] == g && p[2] == b; }

// The red outline of a target on the white screen, and whether its blue mark is there.
bool target(const Image& img, double& cx, double& cy, bool& marked) {
    if (img.w < kPanelW || img.h < kPanelH || !is(img.at(2, 2), 255, 255, 255)) return false;
    double sx = 0, sy = 0;
    int n = 0;
    marked = false;
    for (int y = 0; y < kPanelH; ++y)
        for (int x = 0; x < kPanelW; ++x) {
            const uint8_t* p = img.at(x, y);
            if (is(p, 255, 0, 0)) sx += x, sy += y, ++n;
            if (is(p, 0, 0, 255)) marked = true;
        }
    if (n < 20) return false;
    cx = sx / n;
    cy = sy / n;
    return true;
}

bool black_panel(const Image& img) {
    if (img.w < kPanelW || img.h < kPanelH) return false;
    for (int y = 60; y < kPanelH; y += 7)
        for (int x = 0; x < kPanelW; x += 7)
            if (!is(img.at(x, y), 0, 0, 0)) return false;
    return true;
}

int green_near(const Image& img, int px, int py, int r) {
    int n = 0;
    for (int y = std::max(0, py - r); y < std::min(kPanelH, py + r + 1); ++y)
        for (int x = std::max(0, px - r); x < std::min(kPanelW, px + r + 1); ++x)
            if (is(img.at(x, y), 0, 255, 0)) ++n;
    return n;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"Xvfb", "xdotool", "import"})
            if (!have(t)) GTEST_SKIP() << t << " is not installed";
        // The window keeps to the wall clock; in lockstep the board runs far below
        // real time, and a stroke drawn at a person's pace leaves too few points.
        if (vb::default_engine() == vb::EngineKind::Lockstep) GTEST_SKIP() << "not in lockstep";
    }
};

// Calibrate by hand, draw a stroke, take a screenshot, quit; then the recording replays
// to the same screen.
TEST_F(Window, CalibrateDrawRecordAndReplay) {
    Xvfb x;
    ASSERT_TRUE(x.ready()) << "no Xvfb display";
    const fs::path dir = fs::path(testing_paths::out_dir()) / "window" / "session";
    fs::remove_all(dir);
    Session s(x, dir, {"--record", "rec.txt", "--png", "end.png"});
    ASSERT_TRUE(s.find()) << s.err();

    // The five targets: each pressed until its mark shows, then released.
    for (int i = 0; i < 5; ++i) {
        double cx = 0, cy = 0;
        bool marked = false;
        ASSERT_TRUE(s.until([&](const Image& img) { return target(img, cx, cy, marked) && !marked; }))
            << "target " << i + 1 << " did not show\n" << s.err();
        s.mouse(static_cast<int>(std::lround(cx)), static_cast<int>(std::lround(cy)));
        s.x("mousedown 1");
        ASSERT_TRUE(s.until([&](const Image& img) {
            double a, b;
            bool m = false;
            return !target(img, a, b, m) || m;
        })) << "target " << i + 1 << " was not marked";
        s.x("mouseup 1");
    }
    ASSERT_TRUE(s.until(black_panel)) << "the calibration did not end on the tracking screen";

    // A stroke: the trail follows the pointer within a few pixels.
    const int x0 = 200, y0 = 260, x1 = 460, y1 = 300;
    s.mouse(x0, y0);
    s.x("mousedown 1");
    for (int k = 1; k <= 26; ++k) {
        s.mouse(x0 + (x1 - x0) * k / 26, y0 + (y1 - y0) * k / 26);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(s.until([&](const Image& img) { return green_near(img, x1, y1, 8) > 0; })) << "no trail at the end";
    s.x("mouseup 1");
    // The trail lies under the pointer's path: every green pixel below the coordinate line
    // within a few pixels of the segment, and enough of them.
    const Image trail = s.capture();
    int on_path = 0, off_path = 0;
    const double len = std::hypot(x1 - x0, y1 - y0);
    for (int y = 100; y < kPanelH; ++y)
        for (int xx = 0; xx < kPanelW; ++xx) {
            if (!is(trail.at(xx, y), 0, 255, 0)) continue;
            const double t = std::clamp(((xx - x0) * (x1 - x0) + (y - y0) * (y1 - y0)) / (len * len), 0.0, 1.0);
            const double d = std::hypot(xx - (x0 + t * (x1 - x0)), y - (y0 + t * (y1 - y0)));
            ++(d <= 3 * kScale ? on_path : off_path);
        }
    EXPECT_GE(on_path, 20) << "hardly a trail";
    EXPECT_LE(off_path, 4 * kScale * kScale) << "trail pixels away from the pointer's path";

    // Once the screen has settled, S writes a PNG; the window's panel pixels equal it (the
    // board's frame buffer as the PNG shows it).
    auto panel = [](const Image& img) {
        return std::vector<uint8_t>(img.rgb.begin(), img.rgb.begin() + std::min<size_t>(img.rgb.size(), kPanelW * kPanelH * 3));
    };
    std::vector<uint8_t> last = panel(s.capture());
    ASSERT_TRUE(s.until([&](const Image& img) {
        const auto now = panel(img);
        const bool same = now == last;
        last = now;
        return same;
    }));
    s.key("s");
    const fs::path shot = dir / "vboard-window-1.png";
    for (int i = 0; i < 200 && !fs::exists(shot); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(shot)) << s.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int pw = 0, ph = 0;
    const std::vector<uint8_t> png = vb::read_png(shot.string(), pw, ph);
    ASSERT_EQ(pw, kPanelW);
    // A capture may catch the window between two frames: the next ones show the buffer.
    size_t differ = 0;
    Image now;
    s.until(
        [&](const Image& img) {
            differ = 0;
            for (int y = 0; y < kPanelH; ++y)
                for (int xx = 0; xx < kPanelW; ++xx)
                    differ += !std::equal(img.at(xx, y), img.at(xx, y) + 3, &png[(static_cast<size_t>(y) * pw + xx) * 3]);
            now = img;
            return differ == 0;
        },
        10);
    if (differ) vb::write_png((dir / "window-capture.png").string(), now.w, now.h, now.rgb);
    EXPECT_EQ(differ, 0u) << "window pixels differ from the PNG (the capture kept as window-capture.png)";

    s.key("q");
    ASSERT_EQ(s.wait(), 0) << s.err();
    const std::string out = s.out();
    EXPECT_NE(out.find("vboard summary"), std::string::npos) << out;
    EXPECT_NE(out.find("rec.txt ("), std::string::npos) << out;
    // Calibrated by hand: the firmware's own word for it is in the summary.
    EXPECT_NE(out.find("  calibration      done\n"), std::string::npos) << out;
    // The recording replays with run --script to the same screen.
    int status = -1;
    const std::string replay = sh("cd '" + dir.string() + "' && " + testing_paths::vboard_bin() + " run " +
                                      testing_paths::firmware_elf() + " --script rec.txt --png replay.png --quiet 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << replay;
    // The same summary: the run ends where the session did.
    for (const char* line : {"  virtual time     ", "  last text        ", "  LED 5            "}) {
        const size_t a = out.find(line), b = replay.find(line);
        ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << line;
        EXPECT_EQ(out.substr(a, out.find('\n', a) - a), replay.substr(b, replay.find('\n', b) - b));
    }
    int rw = 0, rh = 0, ew = 0, eh = 0;
    EXPECT_TRUE(vb::read_png((dir / "replay.png").string(), rw, rh) == vb::read_png((dir / "end.png").string(), ew, eh))
        << "the replay ends on another screen";

    // Replayed up to the lift, the coordinate line shows the stroke's last point with the pen
    // still down (LCD x runs down the window, y across). The reading across the lift that
    // follows is the firmware's own and counted apart.
    const std::string rec = sh("cat '" + (dir / "rec.txt").string() + "'");
    const size_t up = rec.rfind("\nup\n"), at_line = rec.rfind("\nat ", up);
    ASSERT_TRUE(up != std::string::npos && at_line != std::string::npos) << rec;
    const std::string lift = rec.substr(at_line + 4, rec.find('\n', at_line + 1) - at_line - 4);
    const std::string held = sh(testing_paths::vboard_bin() + " run " + testing_paths::firmware_elf() + " --script '" +
                                    (dir / "rec.txt").string() + "' --seconds " + lift + " --quiet 2>&1",
                                &status);
    const size_t at = held.find("last text        \"X=");
    ASSERT_NE(at, std::string::npos) << held;
    int lx = -1, ly = -1;
    ASSERT_EQ(std::sscanf(held.c_str() + at, "last text        \"X=%d; Y=%d", &lx, &ly), 2);
    EXPECT_NEAR(lx, y1 / static_cast<double>(kScale), 4) << held;
    EXPECT_NEAR(ly, x1 / static_cast<double>(kScale), 4) << held;
}

// A session recorded as a scenario (the virtual user's calibration, a stroke by
// hand, S twice) replays with vboard test to the very screens of its checkpoints.
TEST_F(Window, RecordedScenarioReplays) {
    Xvfb x;
    ASSERT_TRUE(x.ready()) << "no Xvfb display";
    const fs::path dir = fs::path(testing_paths::out_dir()) / "window" / "scenario";
    fs::remove_all(dir);
    Session s(x, dir, {"--calibrate", "--record-scenario", "found.yaml"});
    ASSERT_TRUE(s.find()) << s.err();
    // Black before the bring-up too: the targets first, then the tracking screen.
    double cx, cy;
    bool marked;
    ASSERT_TRUE(s.until([&](const Image& img) { return target(img, cx, cy, marked); })) << "no first target";
    ASSERT_TRUE(s.until(black_panel, 180)) << "the calibration did not end on the tracking screen\n" << s.err();
    s.key("s");
    const int x0 = 220, y0 = 200, x1 = 420, y1 = 320;
    s.mouse(x0, y0);
    s.x("mousedown 1");
    for (int k = 1; k <= 20; ++k) {
        s.mouse(x0 + (x1 - x0) * k / 20, y0 + (y1 - y0) * k / 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(s.until([&](const Image& img) { return green_near(img, x1, y1, 8) > 0; })) << "no trail at the end";
    s.x("mouseup 1");
    s.key("s");
    s.key("q");
    ASSERT_EQ(s.wait(), 0) << s.err();
    EXPECT_TRUE(fs::exists(dir / "found-1.png") && fs::exists(dir / "found-2.png")) << s.err();
    int status = -1;
    const std::string replay =
        sh("cd '" + dir.string() + "' && " + testing_paths::vboard_bin() + " test found.yaml 2>&1", &status);
    EXPECT_EQ(status, 0) << replay << "\n" << sh("cat '" + (dir / "found.yaml").string() + "'");
    EXPECT_NE(replay.find("0 pixels differ by more than 0 from found-2.png"), std::string::npos) << replay;
}

// R starts the board again from power-on; quitting prints the summary and exits 0.
// The recording keeps one timeline: the reset in it, it replays to the same summary.
TEST_F(Window, ResetStartsAgainAndReplays) {
    Xvfb x;
    ASSERT_TRUE(x.ready());
    const fs::path dir = fs::path(testing_paths::out_dir()) / "window" / "reset";
    fs::remove_all(dir);
    // A quarter of real time: the title shows for a second or so of wall time.
    Session s(x, dir, {"--speed", "0.25", "--record", "rec.txt"});
    ASSERT_TRUE(s.find()) << s.err();
    double cx, cy;
    bool marked;
    ASSERT_TRUE(s.until([&](const Image& img) { return target(img, cx, cy, marked); })) << "no first target";
    // A touch before the reset, away from the target: in the recording before its reset line.
    s.mouse(40, 400);
    s.x("mousedown 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.x("mouseup 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.key("r");
    // Power-on again: the display dark until the bring-up, then the firmware from its start
    // (the title, which the calibration soon covers) and the first target again.
    ASSERT_TRUE(s.until([&](const Image& img) {
        if (img.w < kPanelW) return false;
        for (int y = 0; y < kPanelH; y += 3)
            for (int xx = 0; xx < kPanelW; xx += 3)
                if (!is(img.at(xx, y), 0, 0, 0)) return false;
        return true;
    })) << "the display did not go dark\n" << s.err();
    ASSERT_TRUE(s.until([&](const Image& img) { return target(img, cx, cy, marked) && !marked; }))
        << "the calibration did not start again";
    s.key("Escape");
    EXPECT_EQ(s.wait(), 0) << s.err();
    const std::string out = s.out();
    EXPECT_NE(out.find("vboard summary"), std::string::npos) << out << s.err();
    EXPECT_NE(out.find("  resets           1 (power-on again after "), std::string::npos) << out;
    int status = -1;
    const std::string replay = sh("cd '" + dir.string() + "' && " + testing_paths::vboard_bin() + " run " +
                                      testing_paths::firmware_elf() + " --script rec.txt --quiet 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << replay << sh("cat '" + (dir / "rec.txt").string() + "'");
    for (const char* line : {"  virtual time     ", "  resets           ", "  LED 5            ", "  LCD     "}) {
        const size_t a = out.find(line), b = replay.find(line);
        ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << line << "\n" << replay;
        EXPECT_EQ(out.substr(a, out.find('\n', a) - a), replay.substr(b, replay.find('\n', b) - b));
    }
}

// Closing the window writes --flash-image, and the next window starts from it:
// a page the firmware does not load keeps what the file held.
TEST_F(Window, ClosingWritesTheFlashImage) {
    Xvfb x;
    ASSERT_TRUE(x.ready());
    const fs::path dir = fs::path(testing_paths::out_dir()) / "window" / "flash";
    fs::remove_all(dir);
    for (int run = 0; run < 2; ++run) {
        Session s(x, dir, {"--flash-image", "flash.bin"});
        ASSERT_TRUE(s.find()) << s.err();
        s.key("q");
        ASSERT_EQ(s.wait(), 0) << s.err();
        std::fstream f(dir / "flash.bin", std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_EQ(fs::file_size(dir / "flash.bin"), 512u * 1024 + 16) << s.err();
        f.seekg(300 * 1024);
        EXPECT_EQ(f.get(), run == 0 ? 0xFF : 0x42) << "run " << run;
        f.seekp(300 * 1024);
        f.put(0x42);
    }
}

// With --gdb the window shows the board held at its reset vector before any
// debugger attaches (as QEMU -S does); after a batch session detaches it runs on.
TEST_F(Window, ShownWhileWaitingForTheDebugger) {
    if (!have("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch is not installed";
    Xvfb x;
    ASSERT_TRUE(x.ready());
    const fs::path dir = fs::path(testing_paths::out_dir()) / "window" / "gdb";
    fs::remove_all(dir);
    Session s(x, dir, {"--gdb", "0"});
    ASSERT_TRUE(s.find(60)) << "no window before a debugger attached\n" << s.err();
    const std::string err = s.err(), line = "waiting for GDB on 127.0.0.1:";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    const int port = std::atoi(err.c_str() + at + line.size());
    const std::string g = sh("timeout 60 gdb-multiarch -batch -nx " + testing_paths::firmware_elf() +
                             " -ex 'target extended-remote 127.0.0.1:" + std::to_string(port) +
                             "' -ex 'info registers pc' 2>&1");
    EXPECT_NE(g.find("Default_Reset_Handler"), std::string::npos) << g;
    double cx, cy;
    bool marked;
    EXPECT_TRUE(s.until([&](const Image& img) { return target(img, cx, cy, marked); }))
        << "the board did not run on after the detach\n" << s.err();
    s.key("q");
    EXPECT_EQ(s.wait(), 0) << s.err();
}

// The status line under the LEDs, as the window draws it: whether a capture
// reads `text` there, from the end of its first `skip` characters on (the
// virtual time, which a test does not know to the millisecond).
constexpr int kStatusTop = kPanelH + 28, kStatusH = 22;
bool status_reads(const Image& img, const std::string& text, size_t skip) {
    if (img.w < kPanelW || img.h < kStatusTop + kStatusH) return false;
    static const vbapp::TextLine line;
    std::vector<uint32_t> bar(static_cast<size_t>(img.w) * kStatusH, 0xFF101010u);
    line.draw(text, bar, img.w, kStatusH);
    for (int y = 0; y < kStatusH; ++y)
        for (int x = line.end_x(text.substr(0, skip)); x < img.w; ++x) {
            const uint32_t want = bar[static_cast<size_t>(y) * img.w + x];
            if (!is(img.at(x, kStatusTop + y), want >> 16 & 0xFF, want >> 8 & 0xFF, want & 0xFF)) return false;
        }
    return true;
}

// While a debugger holds the board, and while P pauses it, the status line
// says so and shows no real-time factor: there is none while nothing runs.
TEST_F(Window, StatusLineWhileHaltedOrPausedHasNoRate) {
    if (!have("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch is not installed";
    Xvfb x;
    ASSERT_TRUE(x.ready());
    const fs::path dir = fs::path(testing_paths::out_dir()) / "window" / "status";
    fs::remove_all(dir);
    Session s(x, dir, {"--gdb", "0"});
    ASSERT_TRUE(s.find(60)) << s.err();
    const std::string err = s.err(), waiting = "waiting for GDB on 127.0.0.1:";
    const size_t at = err.find(waiting);
    ASSERT_NE(at, std::string::npos) << err;
    const int port = std::atoi(err.c_str() + at + waiting.size());
    Image seen;
    auto reads = [&](const std::string& text, size_t skip) {
        return s.until([&](const Image& img) { return seen = img, status_reads(img, text, skip); }, 30);
    };
    auto keep = [&](const char* name) { if (seen.w) vb::write_png((dir / name).string(), seen.w, seen.h, seen.rgb); };
    EXPECT_TRUE(reads("0.000 s  pen up  B: PA0 z  display off  halted", 0)) << "held at the reset vector";
    keep("waiting.png");

    // Halted at a breakpoint after the board ran at wall pace: gdb holds it
    // there until the test has looked.
    const fs::path halted = dir / "halted", go = dir / "go";
    std::thread gdb([&] {
        sh("timeout 120 gdb-multiarch -batch -nx " + testing_paths::firmware_elf() + " -ex 'target extended-remote 127.0.0.1:" +
           std::to_string(port) + "' -ex 'break TS_Calibration' -ex continue -ex 'shell touch " + halted.string() +
           "; while [ ! -f " + go.string() + " ]; do sleep 0.05; done' > " + (dir / "gdb.txt").string() + " 2>&1");
    });
    const auto end = Clock::now() + std::chrono::seconds(90);
    while (!fs::exists(halted) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(halted)) << sh("cat '" + (dir / "gdb.txt").string() + "'");
    EXPECT_TRUE(reads("0.000 s  pen up  B: PA0 z  halted", 7)) << "at the breakpoint";
    keep("halted.png");
    std::ofstream(go.string()).put('\n');
    gdb.join();

    // Detached, it runs on; P pauses it.
    s.key("p");
    EXPECT_TRUE(reads("0.000 s  pen up  B: PA0 z  paused", 7));
    keep("paused.png");
    s.key("p");
    s.key("q");
    EXPECT_EQ(s.wait(), 0) << s.err();
}

// An LED dimmed by a timer (tests/targets/timers.cpp: LED 2 lit a quarter of
// each millisecond) shows between an LED that is out and one that is lit.
TEST_F(Window, DimmedLedIsDrawnDimmer) {
    Xvfb x;
    ASSERT_TRUE(x.ready());
    const fs::path dir = fs::path(testing_paths::out_dir()) / "window" / "dimmed";
    fs::remove_all(dir);
    Session s(x, dir, {}, testing_paths::target_elf("tim_dim"));
    ASSERT_TRUE(s.find()) << s.err();
    // The LED strip under the panel: LED n's middle.
    auto led = [](const Image& img, int n) { return img.at(12 + (n - 1) * 36 + 11, kPanelH + 14); };
    int red = 0;
    ASSERT_TRUE(s.until([&](const Image& img) {
        if (img.h < kPanelH + 28) return false;
        const uint8_t* out = led(img, 1);
        const uint8_t* dim = led(img, 2);
        red = dim[0];
        return is(out, 70, 20, 20) && dim[0] > 95 && dim[0] < 140 && dim[1] <= 30;
    })) << "LED 2 never drawn at about a quarter of lit (red " << red << ")\n" << s.err();
    s.key("q");
    EXPECT_EQ(s.wait(), 0) << s.err();
    EXPECT_NE(s.out().find("dimmed: duty 25."), std::string::npos) << s.out();
}

// A firmware talking on USART1 opens its console window; what is typed there
// reaches its RX (Enter as CR), and its echo comes back on standard output too.
TEST_F(Window, ConsoleWindowTypesIntoUsart1) {
    Xvfb x;
    ASSERT_TRUE(x.ready()) << "no Xvfb display";
    const fs::path dir = fs::path(testing_paths::out_dir()) / "window" / "console";
    fs::remove_all(dir);
    Session s(x, dir, {}, testing_paths::target_elf("uart_echo1"));
    ASSERT_TRUE(s.find()) << s.err();
    std::string id;
    int cx = 0, cy = 0;
    for (int i = 0; i < 600 && id.empty(); ++i) {
        const std::string found = s.x("search --name '^vboard USART1$'");
        if (!found.empty()) {
            const std::string g = s.x("getwindowgeometry " + found.substr(0, found.find('\n')));
            const auto pos = g.find("Position: ");
            if (pos != std::string::npos && std::sscanf(g.c_str() + pos, "Position: %d,%d", &cx, &cy) == 2)
                id = found.substr(0, found.find('\n'));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(id.empty()) << "no console window\n" << s.err();
    // The keyboard to it, as a click would give it with a window manager.
    s.x("mousemove " + std::to_string(cx + 20) + " " + std::to_string(cy + 20));
    s.x("windowfocus --sync " + id);
    s.x("type --delay 30 abc");
    s.x("key Return");
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (s.out().find("abc\r") == std::string::npos && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.x("windowfocus --sync " + s.id());
    s.key("q");
    EXPECT_EQ(s.wait(), 0) << s.err();
    EXPECT_EQ(s.out().rfind("echo ready\nabc\r", 0), 0u) << s.out() << s.err();
    EXPECT_NE(s.out().find("USART1           15 bytes sent to stdout, 4 received"), std::string::npos) << s.out();
}

// Without a display: one line saying so, and a non-zero exit.
TEST(WindowNoDisplay, SaysSoAndExits) {
    int status = 0;
    const std::string out = sh("env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR " + testing_paths::vboard_bin() +
                                   " window " + testing_paths::firmware_elf() + " 2>&1",
                               &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out.rfind("vboard: window: no display", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line, nothing of SDL's after or before it\n" << out;
}

}  // namespace
