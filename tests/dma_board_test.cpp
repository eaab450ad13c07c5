// DMA programs of our own (tests/targets/dma.cpp) on the board: a
// memory-to-memory fill of the LCD through the FSMC, pixel for pixel the
// CPU's, its bus accesses timed as the CPU's are.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/paths.h"
#include "board/board.h"
#include "board/ili9320.h"
#include "mcu/dma.h"
#include "mcu/mcu.h"

namespace {

TEST(DmaPrograms, MemoryToMemoryLcdFillMatchesTheCpuFill) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("dma_lcd"));
    b.run_for_seconds(0.2);
    ASSERT_EQ(b.var32("dma_done"), 1u);
    EXPECT_EQ(b.var32("dma_isr"), 0u) << "every flag cleared, no transfer error";
    const vb::Ili9320& lcd = b.lcd();
    constexpr int kW = vb::Ili9320::kWidth, kHalf = vb::Ili9320::kHeight / 2;
    EXPECT_EQ(lcd.gram_writes(), uint64_t{kW} * kHalf * 2);
    int differ = 0;
    for (int y = 0; y < kHalf; ++y)
        for (int x = 0; x < kW; ++x) {
            const uint16_t want = static_cast<uint16_t>(x * 0x0821u ^ 0xA55Au);
            differ += lcd.pixel(x, y) != want || lcd.pixel(x, y + kHalf) != want;
        }
    EXPECT_EQ(differ, 0);
    const vb::Dma* dma = b.mcu().model<vb::Dma>("DMA1");
    ASSERT_NE(dma, nullptr);
    EXPECT_EQ(dma->transfers(), uint64_t{kW} * kHalf);
    // The DMA's FSMC writes hold the bus as the CPU's do: each transfer takes
    // the FSMC's write cycle (ADDSET 1 + DATAST 2 HCLKs and its turnaround) on
    // top of the controller's own three.
    const uint32_t cpu = b.var32("cpu_cycles"), by_dma = b.var32("dma_cycles");
    std::printf("LCD rows 0-159 by the CPU: %u cycles; rows 160-319 by DMA: %u cycles\n", cpu, by_dma);
    EXPECT_GT(by_dma, uint32_t{kW} * kHalf * 6);
    EXPECT_LT(by_dma, uint32_t{kW} * kHalf * 9);
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

TEST(DmaPrograms, UsartTransmitByDma) {
    // DMA1 channel 4 serves USART1's TX request (RM0008 table 78): one byte per
    // TXE, the line at its frame rate, TCIF4 after the last byte went into DR.
    vb::Board b;
    b.load_elf(testing_paths::target_elf("dma_usart"));
    b.run_for_seconds(0.01);
    ASSERT_EQ(b.var32("dma_done"), 1u);
    EXPECT_EQ(b.var32("dma_isr") >> 12 & 0xF, 0x7u) << "GIF4, TCIF4 and HTIF4; no TEIF";
    EXPECT_EQ(b.uart_text(1), "DMA says hello\r\n");
    EXPECT_EQ(b.mcu().model<vb::Dma>("DMA1")->transfers(), 16u);
    EXPECT_EQ(b.log().count(vb::LogKind::GuestError), 0u);
}

}  // namespace
