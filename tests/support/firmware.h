// A fresh virtual board with the built firmware loaded, for tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/paths.h"
#include "board/board.h"

namespace testing_fw {

// Powered on and run up to the first instruction of main.
inline std::unique_ptr<vb::Board> boot(vb::BoardConfig cfg = {}) {
    auto b = std::make_unique<vb::Board>(std::move(cfg));
    b->load_elf(testing_paths::firmware_elf());
    b->run_to_main();
    return b;
}

// Fixture: `board` is booted to main before each test.
class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override { board = boot(config()); }
    virtual vb::BoardConfig config() { return {}; }
    std::unique_ptr<vb::Board> board;
};

}  // namespace testing_fw
