// A board whose firmware has brought the LCD up, with every LCD bus access traced.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "support/paths.h"
#include "board/board.h"
#include "board/ili9320.h"

namespace testing_lcd {

constexpr int kWidth = 240, kHeight = 320;
constexpr uint16_t kScreen = 0x0841;  // what the fixture paints first

// Fixture: LCD_Init has run, the panel shows kScreen and the trace is empty.
class LcdTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_.load_elf(testing_paths::firmware_elf());
        board_.run_to_main();
        board_.call("LCD_Init");
        restart();
    }

    // A screen of the background colour and an empty trace.
    void restart() {
        board_.call("LCD_Clear", {kScreen});
        lcd().clear_trace();
    }

    vb::Ili9320& lcd() { return board_.lcd(); }

    static vb::BoardConfig traced() {
        vb::BoardConfig cfg;
        cfg.bus_trace = true;
        return cfg;
    }

    vb::Board board_{traced()};
};

}  // namespace testing_lcd
