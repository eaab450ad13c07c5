// The VCD writer: file structure, ordering, errors; and a trace of the touch
// controller model decoded by sigrok's SPI decoder.
#include "io/vcd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "board/ads7843.h"
#include "board/board.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string out_path(const std::string& name) { return testing_paths::out_dir() + "/" + name; }

TEST(Vcd, WritesHeaderAndSortedDedupedChanges) {
    // Changes arriving out of order within the horizon come out sorted, repeats of a
    // value are dropped, times are whole ns, z is written as z.
    const std::string path = out_path("vcd_structure.vcd");
    {
        vb::Vcd vcd(path);
        const int cs = vcd.add_wire("cs"), dclk = vcd.add_wire("dclk"), dout = vcd.add_wire("dout");
        vcd.change(0, cs, 1);
        vcd.change(1'000, dclk, 1);
        vcd.change(3'400, dout, 1);  // reported ahead of the edge below
        vcd.change(2'000, dclk, 0);
        vcd.change(2'000, cs, 1);    // no change
        vcd.change(5'999, dout, vb::Vcd::kZ);
    }
    EXPECT_EQ(slurp(path),
              "$version vboard $end\n$timescale 1ns $end\n$scope module board $end\n"
              "$var wire 1 ! cs $end\n$var wire 1 \" dclk $end\n$var wire 1 # dout $end\n"
              "$upscope $end\n$enddefinitions $end\n"
              "#0\n$dumpvars\nx!\nx\"\nx#\n$end\n"
              "1!\n#1\n1\"\n#2\n0\"\n#3\n1#\n#5\nz#\n");
}

TEST(Vcd, HorizonBoundsWhatMayArriveLate) {
    // A change may be late as long as nothing after it has been written out.
    const std::string path = out_path("vcd_horizon.vcd");
    vb::Vcd vcd(path, 1'000);
    const int a = vcd.add_wire("a");
    vcd.change(10'000, a, 1);
    vcd.change(9'500, a, 0);     // within the horizon
    vcd.change(20'000, a, 1);    // writes out both above
    EXPECT_THROW(vcd.change(9'999, a, 1), vb::Error);
    vcd.change(19'500, a, 0);
    vcd.close();
    EXPECT_NE(slurp(path).find("#9\n0!\n#10\n1!\n#19\n0!\n#20\n1!\n"), std::string::npos);
}

TEST(Vcd, RejectsBadUse) {
    // Misuse throws vb::Error with the file or the wire named.
    EXPECT_THROW(vb::Vcd("/nonexistent-dir/x.vcd"), vb::Error);
    vb::Vcd vcd(out_path("vcd_errors.vcd"));
    EXPECT_THROW(vcd.add_wire("two words"), vb::Error);
    EXPECT_THROW(vcd.add_wire(""), vb::Error);
    const int w = vcd.add_wire("w");
    EXPECT_THROW(vcd.change(0, w + 1, 0), vb::Error);
    EXPECT_THROW(vcd.change(0, w, 2), vb::Error);
    vcd.change(0, w, 1);
    EXPECT_THROW(vcd.add_wire("late"), vb::Error);
    vcd.close();
    EXPECT_THROW(vcd.change(1, w, 0), vb::Error);
}

TEST(Vcd, ManyWiresGetDistinctIdentifiers) {
    // Identifiers stay unique past the 94 one-character codes.
    const std::string path = out_path("vcd_wires.vcd");
    {
        vb::Vcd vcd(path);
        for (int i = 0; i < 200; ++i) {
            std::string name = "w";
            name += std::to_string(i);
            vcd.add_wire(name);
        }
    }
    std::istringstream in(slurp(path));
    std::set<std::string> ids;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string var, kind, width, id;
        if (words >> var >> kind >> width >> id && var == "$var") ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

// --- A touch controller trace through sigrok ---

bool have_sigrok() { return std::system("command -v sigrok-cli > /dev/null 2>&1") == 0; }

std::vector<int> sigrok_words(const std::string& vcd, const std::string& row) {
    const std::string cmd = "sigrok-cli -I vcd -i '" + vcd +
                            "' -P spi:clk=dclk:mosi=din:miso=dout:cs=cs:cpol=0:cpha=0 -A spi=" + row + " 2>&1";
    std::vector<int> words;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return words;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        unsigned v = 0;
        if (std::sscanf(line, "spi-1: %x", &v) == 1)
            words.push_back(static_cast<int>(v));
        else
            ADD_FAILURE() << "sigrok-cli: " << line;
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return words;
}

TEST(VcdSigrok, SpiDecoderReadsCommandsAndResultsOfTheTouchModel) {
    // A VCD of 24-clock frames 0x90 and 0xD0 recorded from the model decodes
    // to those command bytes and, on MISO, to each result shifted left by 3.
    if (!have_sigrok()) GTEST_SKIP() << "sigrok-cli is not installed";

    vb::Clock clock;
    clock.reset(1'000'000'000);
    vb::Log log;
    vb::Stylus stylus;
    vb::PanelConfig quiet;
    quiet.noise_sigma = 0;
    quiet.spike_probability = 0;
    vb::Panel panel(stylus, quiet, 3);
    vb::Ads7843 chip(clock, log, panel);
    stylus.down(0, 60, 250);

    const std::string path = out_path("touch_spi.vcd");
    {
        vb::Vcd vcd(path);
        const int cs_w = vcd.add_wire("cs"), dclk_w = vcd.add_wire("dclk"), din_w = vcd.add_wire("din"),
                  dout_w = vcd.add_wire("dout");
        chip.on_dout_change([&](uint64_t ps, int level) { vcd.change(ps, dout_w, level); });
        bool cs = true, dclk = false, din = false;
        auto apply = [&] {
            vcd.change(clock.ps(), cs_w, cs);
            vcd.change(clock.ps(), dclk_w, dclk);
            vcd.change(clock.ps(), din_w, din);
            chip.pins(cs, dclk, din);
            clock.advance(250);
        };
        apply();
        vcd.change(0, dout_w, vb::Vcd::kZ);
        for (uint32_t command : {0x90u, 0xD0u}) {
            cs = false;
            apply();
            for (int bit = 23; bit >= 0; --bit) {
                din = (command << 16 >> bit) & 1;
                apply();
                dclk = true;
                apply();
                dclk = false;
            }
            din = false;
            apply();
            cs = true;
            apply();
            clock.advance(1000);
        }
        apply();
    }

    ASSERT_EQ(chip.frames().size(), 2u);
    const uint16_t rx = chip.frames()[0].result, ry = chip.frames()[1].result;
    EXPECT_NE(rx, ry);
    EXPECT_EQ(sigrok_words(path, "mosi-data"), (std::vector<int>{0x90, 0, 0, 0xD0, 0, 0}));
    EXPECT_EQ(sigrok_words(path, "miso-data"),
              (std::vector<int>{0, rx >> 5, (rx << 3) & 0xFF, 0, ry >> 5, (ry << 3) & 0xFF}));
}

}  // namespace
