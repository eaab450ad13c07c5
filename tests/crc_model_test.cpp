// The CRC unit on its own (RM0008 4): a word-wise CRC-32/MPEG-2, the reset
// sequence, IDR, the 4-cycle computation a read of DR waits for, and misuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcu/crc.h"

namespace {

using vb::Crc;

// The CRC-32/MPEG-2 of a byte string, a byte at a time: an algorithm apart
// from the model's word loop. Feeding the unit a word is feeding this its
// four bytes most significant first.
uint32_t mpeg2(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc ^= uint32_t{b} << 24;
        for (int i = 0; i < 8; ++i) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

class CrcModel : public ::testing::Test {
protected:
    void SetUp() override { clock.reset(72000000); }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }
    vb::Clock clock;
    vb::Log log;
    Crc crc{clock, log};
};

TEST_F(CrcModel, WordsAsTheMpeg2Crc) {
    // The reference is the catalogued CRC-32/MPEG-2: check value 0x0376E6E7 for "123456789".
    const std::string check = "123456789";
    ASSERT_EQ(mpeg2(std::vector<uint8_t>(check.begin(), check.end())), 0x0376E6E7u);
    EXPECT_EQ(crc.read(Crc::DR, 4), 0xFFFFFFFFu) << "reset value";
    const std::vector<uint32_t> cases[] = {
        {0x00000000}, {0xFFFFFFFF}, {0x12345678, 0x9ABCDEF0}, {0x31323334, 0x35363738, 0x39000000, 0x80000001},
    };
    for (const auto& words : cases) {
        crc.write(Crc::CR, 4, 1);  // RESET
        std::vector<uint8_t> bytes;
        for (uint32_t w : words) {
            crc.write(Crc::DR, 4, w);
            for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(w >> s));
        }
        EXPECT_EQ(crc.read(Crc::DR, 4), mpeg2(bytes)) << std::hex << words[0];
        EXPECT_EQ(crc.read(Crc::CR, 4), 0u) << "RESET reads 0";
    }
    EXPECT_EQ(errors(), 0u);
}

TEST_F(CrcModel, IdrReadDuringComputationAndMisuse) {
    crc.write(Crc::IDR, 4, 0xA5);
    EXPECT_EQ(crc.read(Crc::IDR, 4), 0xA5u);
    crc.write(Crc::CR, 4, 1);
    EXPECT_EQ(crc.read(Crc::IDR, 4), 0xA5u) << "RESET leaves IDR alone";
    // A read of DR right after a write waits out the 4 AHB cycles (the read's own is one).
    crc.write(Crc::DR, 4, 1);
    crc.read(Crc::DR, 4);
    EXPECT_EQ(crc.wait_cycles(false), 3u);
    clock.advance(4);
    crc.read(Crc::DR, 4);
    EXPECT_EQ(crc.wait_cycles(false), 0u);
    const uint32_t before = crc.read(Crc::DR, 4);
    struct Case {
        uint32_t off;
        unsigned width;
        uint32_t value;
        const char* says;
    } const cases[] = {
        {Crc::DR, 1, 0x12, "takes words only"},
        {Crc::IDR, 4, 0x1FF, "CRC_IDR written with reserved bits"},
        {Crc::CR, 4, 0x3, "CRC_CR written with reserved bits"},
        {0x0C, 4, 1, "reserved offset 0x0C"},
    };
    for (const Case& c : cases) {
        const size_t n = errors();
        crc.write(c.off, c.width, c.value);
        EXPECT_EQ(errors(), n + 1) << c.says;
        EXPECT_NE(log.entries().back().text.find(c.says), std::string::npos) << log.entries().back().text;
    }
    EXPECT_EQ(crc.read(Crc::IDR, 4), 0xFFu);
    EXPECT_EQ(crc.read(Crc::DR, 4), 0xFFFFFFFFu) << "the CR write with RESET set still resets";
    EXPECT_NE(before, 0xFFFFFFFFu);
}

}  // namespace
