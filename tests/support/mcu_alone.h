// The microcontroller on its own, powered on, without a board or firmware:
// its registers read and written as the core would, one access at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "io/log.h"
#include "mcu/mcu.h"

class McuAlone : public ::testing::Test {
protected:
    vb::Clock clock;
    vb::Log log;
    vb::Mcu mcu{clock, log, vb::McuConfig{}};
    void SetUp() override { mcu.power_on(0); }
    // An address nothing answers fails the test where it was read or written.
    uint32_t rd(uint32_t a, unsigned w = 4) {
        uint32_t v = 0, wait = 0;
        EXPECT_TRUE(mcu.io_read(a, w, v, wait)) << vb::hex(a);
        return v;
    }
    void wr(uint32_t a, uint32_t v, unsigned w = 4) {
        uint32_t wait = 0;
        bool reschedule = false;
        EXPECT_TRUE(mcu.io_write(a, w, v, wait, reschedule)) << vb::hex(a);
    }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }
    std::string last_error() const {
        for (auto it = log.entries().rbegin(); it != log.entries().rend(); ++it)
            if (it->kind == vb::LogKind::GuestError) return it->text;
        return "";
    }

    // A register table: each value written, what reads back, and how many
    // guest errors the write and the read made between them.
    struct Row {
        const char* what;
        uint32_t offset, write, reads;
        size_t errors;
    };
    void expect_rows(uint32_t base, std::span<const Row> rows) {
        for (const Row& c : rows) {
            const size_t before = errors();
            wr(base + c.offset, c.write);
            EXPECT_EQ(rd(base + c.offset), c.reads) << c.what;
            EXPECT_EQ(errors(), before + c.errors) << c.what << ": " << last_error();
        }
    }
};
