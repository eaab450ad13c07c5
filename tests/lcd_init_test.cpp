// LCD bring-up on the virtual board: bus set-up, identification, the ILI9320
// register sequence and its pauses.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/param_names.h"
#include "support/paths.h"
#include "board/board.h"
#include "mcu/fsmc.h"
#include "mcu/gpio.h"
#include "board/ili9320.h"
#include "mcu/rcc.h"

namespace {

constexpr uint64_t kMs = 1'000'000'000;  // picoseconds

struct RegisterWrite {
    uint16_t reg, value;
    uint64_t pause_ms;  // pause after the write
};

// The controller's power-on sequence, in bus order.
const std::vector<RegisterWrite> kSequence = {
    {0xE5, 0x8000, 0},   {0x00, 0x0001, 0},   {0x01, 0x0100, 0},  {0x02, 0x0700, 0},  {0x03, 0x1018, 0},
    {0x04, 0x0000, 0},   {0x08, 0x0202, 0},   {0x09, 0x0000, 0},  {0x0A, 0x0000, 0},  {0x0C, 0x0000, 0},
    {0x0D, 0x0000, 0},   {0x0F, 0x0000, 0},   {0x10, 0x0000, 0},  {0x11, 0x0000, 0},  {0x12, 0x0000, 0},
    {0x13, 0x0000, 200}, {0x10, 0x17B0, 0},   {0x11, 0x0137, 50}, {0x12, 0x0139, 50}, {0x13, 0x1D00, 0},
    {0x29, 0x0013, 50},  {0x20, 0x0000, 0},   {0x21, 0x0000, 0},  {0x30, 0x0006, 0},  {0x31, 0x0101, 0},
    {0x32, 0x0003, 0},   {0x35, 0x0106, 0},   {0x36, 0x0B02, 0},  {0x37, 0x0302, 0},  {0x38, 0x0707, 0},
    {0x39, 0x0007, 0},   {0x3C, 0x0600, 0},   {0x3D, 0x020B, 0},  {0x50, 0x0000, 0},  {0x51, 0x00EF, 0},
    {0x52, 0x0000, 0},   {0x53, 0x013F, 0},   {0x60, 0xA700, 0},  {0x61, 0x0001, 0},  {0x6A, 0x0000, 0},
    {0x80, 0x0000, 0},   {0x81, 0x0000, 0},   {0x82, 0x0000, 0},  {0x83, 0x0000, 0},  {0x84, 0x0000, 0},
    {0x85, 0x0000, 0},   {0x90, 0x0010, 0},   {0x92, 0x0000, 0},  {0x93, 0x0003, 0},  {0x95, 0x0110, 0},
    {0x97, 0x0000, 0},   {0x98, 0x0000, 0},   {0x07, 0x0173, 0},
};

// Time between two bus events that have no pause between them: a few instructions.
constexpr uint64_t kNoPause = kMs / 10;
// What a pause may overrun: the tick handler and the instructions around the wait.
constexpr uint64_t kSlack = kMs / 10;

// A board stopped at main, with the given controller answering the identification.
std::unique_ptr<vb::Board> boot(uint16_t device_code, std::optional<uint16_t> first_read = {}) {
    vb::BoardConfig cfg;
    cfg.lcd_device_code = device_code;
    cfg.lcd_first_read = first_read;
    cfg.bus_trace = true;
    auto board = std::make_unique<vb::Board>(cfg);
    board->load_elf(testing_paths::firmware_elf());
    board->run_to_main();
    return board;
}

struct InitRun {
    std::vector<vb::LcdBusEvent> trace;
    uint64_t start_ps, end_ps;
};

InitRun run_init(vb::Board& board) {
    InitRun run;
    board.lcd().clear_trace();
    run.start_ps = board.clock().ps();
    board.call("LCD_Init");
    run.end_ps = board.clock().ps();
    run.trace = board.lcd().trace();
    return run;
}

void expect_identification(const std::vector<vb::LcdBusEvent>& trace) {
    ASSERT_GE(trace.size(), 3u);
    EXPECT_TRUE(trace[0].write && !trace[0].data) << "index write first";
    EXPECT_EQ(trace[0].value, 0x0000);
    for (int i : {1, 2}) EXPECT_TRUE(!trace[i].write && trace[i].data) << "data read " << i;
}

uint16_t device_code(vb::Board& board) { return board.read16(board.symbol("DeviceCode")); }

TEST(LcdInit, IssuesIdentificationThenTheSequenceInOrder) {
    // An ILI9320 gets the index write of 0, two data reads, then exactly the 53 pairs.
    auto board = boot(0x9320);
    const InitRun run = run_init(*board);

    expect_identification(run.trace);
    ASSERT_EQ(run.trace.size(), 3 + 2 * kSequence.size());
    for (size_t i = 0; i < kSequence.size(); ++i) {
        const vb::LcdBusEvent& index = run.trace[3 + 2 * i];
        const vb::LcdBusEvent& data = run.trace[4 + 2 * i];
        EXPECT_TRUE(index.write && !index.data) << "row " << i + 1;
        EXPECT_EQ(index.value, kSequence[i].reg) << "row " << i + 1;
        EXPECT_TRUE(data.write && data.data) << "row " << i + 1;
        EXPECT_EQ(data.value, kSequence[i].value) << "row " << i + 1;
    }
    EXPECT_EQ(device_code(*board), 0x9320);
    EXPECT_TRUE(board->lcd().display_on());
}

TEST(LcdInit, PausesAddUpTo600Ms) {
    // 100 ms before the identification, 50 after it, the table's pauses, 100 at the end.
    auto board = boot(0x9320);
    const InitRun run = run_init(*board);
    ASSERT_EQ(run.trace.size(), 3 + 2 * kSequence.size());

    // Expected pause after each event; the last entry is the one before the return.
    std::vector<uint64_t> pause(run.trace.size(), 0);
    pause[2] = 50;
    for (size_t i = 0; i < kSequence.size(); ++i) pause[4 + 2 * i] = kSequence[i].pause_ms;
    pause.back() = 100;

    const uint64_t before = run.trace[0].ps - run.start_ps;
    EXPECT_GE(before, 100 * kMs);
    EXPECT_LT(before, 100 * kMs + kSlack);
    for (size_t i = 0; i < run.trace.size(); ++i) {
        const uint64_t next = i + 1 < run.trace.size() ? run.trace[i + 1].ps : run.end_ps;
        const uint64_t gap = next - run.trace[i].ps;
        EXPECT_GE(gap, pause[i] * kMs) << "after event " << i;
        EXPECT_LT(gap, pause[i] * kMs + (pause[i] ? kSlack : kNoPause)) << "after event " << i;
    }
    EXPECT_GE(run.end_ps - run.start_ps, 600 * kMs);
    EXPECT_LT(run.end_ps - run.start_ps, 600 * kMs + kSlack);
}

class LcdInitOtherController : public ::testing::TestWithParam<uint16_t> {};

TEST_P(LcdInitOtherController, StopsAfterTheIdentification) {
    // Another device code: nothing reaches the bus after the two reads, and LCD_Init takes 100 ms.
    auto board = boot(GetParam());
    const InitRun run = run_init(*board);

    expect_identification(run.trace);
    EXPECT_EQ(run.trace.size(), 3u);
    EXPECT_EQ(device_code(*board), GetParam());
    EXPECT_FALSE(board->lcd().display_on());
    EXPECT_GE(run.end_ps - run.start_ps, 100 * kMs);
    EXPECT_LT(run.end_ps - run.start_ps, 100 * kMs + kSlack);
}

INSTANTIATE_TEST_SUITE_P(Codes, LcdInitOtherController, ::testing::Values(0x0000, 0x9325, 0x9321, 0xFFFF),
                         [](const auto& info) { return "Code" + testing_names::hex(info.param, 4); });

struct ReadPair {
    uint16_t first, second;
    bool brought_up;
};

class LcdInitIdentification : public ::testing::TestWithParam<ReadPair> {};

TEST_P(LcdInitIdentification, KeepsTheSecondRead) {
    // The first read after the index write is a dummy: only the second one decides.
    const ReadPair p = GetParam();
    auto board = boot(p.second, p.first);
    const InitRun run = run_init(*board);

    expect_identification(run.trace);
    EXPECT_EQ(device_code(*board), p.second);
    EXPECT_EQ(run.trace.size(), p.brought_up ? 3 + 2 * kSequence.size() : 3u);
}

INSTANTIATE_TEST_SUITE_P(Reads, LcdInitIdentification,
                         ::testing::Values(ReadPair{0x1234, 0x9320, true}, ReadPair{0x9320, 0x0000, false}),
                         [](const auto& info) {
                             return "Reads" + testing_names::hex(info.param.first, 4) + "_" +
                                    testing_names::hex(info.param.second, 4);
                         });

TEST(LcdInit, SetsUpTheBusPinsAndTheBank) {
    // Ports D, E, F, G carry the FSMC as alternate-function push-pull at 50 MHz; the
    // sub-bank 4 registers hold mode A with a data phase of 2.
    auto board = boot(0x9320);
    board->call("LCD_Init");

    EXPECT_EQ(board->rcc().ahbenr() & 0x100, 0x100u) << "FSMC clock";
    EXPECT_EQ(board->rcc().apb2enr() & 0x1E1, 0x1E1u) << "AFIO and ports D to G";
    const struct {
        char port;
        uint16_t pins;
    } kBusPins[] = {{'D', 0xC733}, {'E', 0xFFC0}, {'F', 0x0001}, {'G', 0x1000}};
    for (const auto& p : kBusPins) {
        for (int pin = 0; pin < 16; ++pin) {
            const uint32_t field = board->gpio(p.port).mode_field(pin);
            if (p.pins & (1u << pin))
                EXPECT_EQ(field, 0xBu) << "P" << p.port << pin << " alternate push-pull, 50 MHz";
            else
                EXPECT_EQ(field, 0x4u) << "P" << p.port << pin << " left floating";
        }
    }
    EXPECT_TRUE(board->gpio('E').odr() & 0x0040) << "PE6 latch set";

    EXPECT_EQ(board->fsmc().bcr(4), 0x00009011u);
    EXPECT_EQ(board->fsmc().btr(4), 0x00000200u);
    EXPECT_EQ(board->fsmc().bwtr(4), 0x0FFFFFFFu);
}

}  // namespace
