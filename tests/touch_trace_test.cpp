// The VCD of the touch lines, recorded from the firmware, decodes in sigrok's SPI decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/firmware.h"
#include "support/shell.h"
#include "board/panel.h"
#include "board/stylus.h"

namespace {

std::string run(const std::string& cmd) { return testing_shell::run(cmd).out; }

// Read_X and Read_Y as sigrok sees them: 21-clock words, the command in the top
// eight bits of MOSI and the 12-bit result in the low bits of MISO.
TEST(TouchTrace, SigrokDecodesCommandsAndResults) {
    if (run("command -v sigrok-cli").empty()) GTEST_SKIP() << "sigrok-cli is not installed";
    std::string vcd = testing_paths::out_dir() + "/touch_frames.vcd";
    uint32_t x = 0, y = 0;
    {
        vb::BoardConfig cfg;
        cfg.vcd_path = vcd;
        auto b = testing_fw::boot(cfg);
        b->panel().config().bounce_ps = 0;
        b->panel().config().noise_sigma = 0;
        b->panel().config().spike_probability = 0;
        b->call("TP_Init");
        b->stylus().down(b->clock().ps(), 100, 200);
        x = b->call("Read_X");
        y = b->call("Read_Y");
    }  // the VCD is complete once the board is gone
    ASSERT_GT(x, 100u);
    ASSERT_LT(y, 4000u);
    std::string out = run("sigrok-cli -I vcd:compress=1000 -i " + vcd +
                          " -P spi:cs=CS:clk=DCLK:mosi=DIN:miso=DOUT:cpol=0:cpha=0:wordsize=21"
                          " -A spi=mosi-data 2>&1");
    std::string miso = run("sigrok-cli -I vcd:compress=1000 -i " + vcd +
                           " -P spi:cs=CS:clk=DCLK:mosi=DIN:miso=DOUT:cpol=0:cpha=0:wordsize=21"
                           " -A spi=miso-data 2>&1");
    auto words = [](const std::string& text) {
        std::vector<unsigned> w;
        std::istringstream in(text);
        std::string tag, hex;
        while (in >> tag >> hex) w.push_back(static_cast<unsigned>(std::stoul(hex, nullptr, 16)));
        return w;
    };
    std::vector<unsigned> mosi_w = words(out), miso_w = words(miso);
    ASSERT_GE(mosi_w.size(), 2u) << out;
    ASSERT_EQ(mosi_w.size(), miso_w.size());
    // The last two frames are Read_X then Read_Y.
    size_t n = mosi_w.size();
    EXPECT_EQ(mosi_w[n - 2] >> 13, 0x90u);
    EXPECT_EQ(mosi_w[n - 1] >> 13, 0xD0u);
    EXPECT_EQ(miso_w[n - 2], x);
    EXPECT_EQ(miso_w[n - 1], y);
}

}  // namespace
