// The flash programming interface on its own (RM0008 3, PM0075): the KEYR
// unlock sequence and its lock-out, half-word programming of erased cells,
// write protection, page and mass erase, LOCK, BSY's time on the scheduler,
// the EOP and error interrupt, the option bytes behind OBR and WRPR, and a
// snapshot taken while busy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mcu/flash.h"
#include "support/wakeups.h"

namespace {

using vb::FlashIf;

struct IrqRecorder : vb::IrqSink {
    void set_irq(int irq, bool level) override {
        if (irq == FlashIf::kIrq) this->level = level;
    }
    bool level = false;
};

class FlashModel : public ::testing::Test {
protected:
    void SetUp() override {
        clock.reset(72000000);
        std::memcpy(options, FlashIf::kFactoryOptions, sizeof options);
        fpec.attach(sched, irqs, flash.data(), static_cast<uint32_t>(flash.size()), options,
                    [this](uint32_t a, uint32_t n) { changed.push_back({a, n}); });
        fpec.reset();
    }
    uint32_t rd(uint32_t off) { return fpec.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { fpec.write(off, 4, v); }
    void unlock() {
        wr(FlashIf::KEYR, FlashIf::kKey1);
        wr(FlashIf::KEYR, FlashIf::kKey2);
    }
    bool store(uint32_t addr, uint32_t v, unsigned width = 2) {
        uint64_t stall = 0;
        return fpec.store(addr, width, v, stall);
    }
    uint16_t cell(uint32_t addr) const {
        const uint32_t o = addr - FlashIf::kFlashBase;
        return static_cast<uint16_t>(flash[o] | flash[o + 1] << 8);
    }
    void run_us(double us) { run_wakeups_to(clock, sched, clock.cycles() + static_cast<uint64_t>(us * 72)); }
    size_t errors() const { return log.count(vb::LogKind::GuestError); }
    // Option bytes programmed and loaded as at the next reset.
    void program_options(const std::vector<std::pair<uint32_t, uint8_t>>& bytes) {
        unlock();
        wr(FlashIf::OPTKEYR, FlashIf::kKey1);
        wr(FlashIf::OPTKEYR, FlashIf::kKey2);
        ASSERT_TRUE(rd(FlashIf::CR) & FlashIf::OPTWRE);
        wr(FlashIf::CR, FlashIf::OPTER | FlashIf::OPTWRE);
        wr(FlashIf::CR, FlashIf::OPTER | FlashIf::OPTWRE | FlashIf::STRT);
        run_us(40000);
        wr(FlashIf::CR, FlashIf::OPTPG | FlashIf::OPTWRE);
        for (auto [addr, v] : bytes) {
            ASSERT_TRUE(store(addr, v));
            run_us(60);
        }
        fpec.reset();
    }

    vb::Clock clock;
    vb::Log log;
    vb::Scheduler sched;
    IrqRecorder irqs;
    std::vector<uint8_t> flash = std::vector<uint8_t>(512 * 1024, 0xFF);
    uint8_t options[FlashIf::kOptionSize];
    std::vector<std::pair<uint32_t, uint32_t>> changed;
    FlashIf fpec{clock, log};
};

constexpr uint32_t kPage5 = FlashIf::kFlashBase + 5 * FlashIf::kPageSize;

TEST_F(FlashModel, ResetValues) {
    struct Case {
        uint32_t off, value;
    } const cases[] = {
        {FlashIf::ACR, 0x30}, {FlashIf::SR, 0},          {FlashIf::CR, FlashIf::LOCK},
        {FlashIf::AR, 0},     {FlashIf::OBR, 0x03FFFFFC}, {FlashIf::WRPR, 0xFFFFFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(rd(c.off), c.value) << std::hex << c.off;
    EXPECT_EQ(errors(), 0u);
}

// KEY1 then KEY2 clears LOCK; a wrong key is a bus error and jams KEYR (every
// later access a bus error too) until reset.
TEST_F(FlashModel, UnlockSequence) {
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        bool unlocked, bus_error_last;
    } const cases[] = {
        {"KEY1 then KEY2", {FlashIf::kKey1, FlashIf::kKey2}, true, false},
        {"KEY2 first", {FlashIf::kKey2}, false, true},
        {"wrong second key", {FlashIf::kKey1, FlashIf::kKey1}, false, true},
        {"right keys after a wrong one", {0x12345678, FlashIf::kKey1, FlashIf::kKey2}, false, true},
        {"the pair again once unlocked", {FlashIf::kKey1, FlashIf::kKey2, FlashIf::kKey1, FlashIf::kKey2}, true, false},
    };
    for (const Case& c : cases) {
        fpec.reset();
        bool err = false;
        for (uint32_t k : c.keys) {
            wr(FlashIf::KEYR, k);
            err = fpec.take_bus_error();
        }
        EXPECT_EQ(!(rd(FlashIf::CR) & FlashIf::LOCK), c.unlocked) << c.name;
        EXPECT_EQ(err, c.bus_error_last) << c.name;
    }
    // Jammed: even a read of KEYR is a bus error; a reset frees it.
    wr(FlashIf::KEYR, 0);
    ASSERT_TRUE(fpec.take_bus_error());
    rd(FlashIf::KEYR);
    EXPECT_TRUE(fpec.take_bus_error());
    fpec.reset();
    unlock();
    EXPECT_FALSE(fpec.take_bus_error());
    EXPECT_FALSE(rd(FlashIf::CR) & FlashIf::LOCK);
    // LOCK set by software locks again; CR writes are then ignored.
    wr(FlashIf::CR, FlashIf::LOCK);
    const size_t n = errors();
    wr(FlashIf::CR, FlashIf::PG);
    EXPECT_EQ(rd(FlashIf::CR), FlashIf::LOCK);
    EXPECT_EQ(errors(), n + 1);
    EXPECT_FALSE(store(kPage5, 0x1234)) << "no PG: a bus error";
    EXPECT_EQ(cell(kPage5), 0xFFFF);
}

// Half-words program erased cells; 0x0000 goes over anything; anything else
// over a programmed cell is PGERR; a write-protected page is WRPRTERR.
TEST_F(FlashModel, HalfWordProgramming) {
    struct Case {
        const char* name;
        uint16_t before, value, after;
        uint32_t sr;
    } const cases[] = {
        {"erased cell", 0xFFFF, 0x1234, 0x1234, FlashIf::EOP},
        {"over a programmed cell", 0x1234, 0x5678, 0x1234, FlashIf::PGERR},
        {"over bits already cleared", 0x1234, 0x1230, 0x1234, FlashIf::PGERR},
        {"zero over anything", 0x1234, 0x0000, 0x0000, FlashIf::EOP},
    };
    unlock();
    wr(FlashIf::CR, FlashIf::PG);
    uint32_t addr = kPage5;
    for (const Case& c : cases) {
        flash[addr - FlashIf::kFlashBase] = static_cast<uint8_t>(c.before);
        flash[addr - FlashIf::kFlashBase + 1] = static_cast<uint8_t>(c.before >> 8);
        wr(FlashIf::SR, 0xFF);
        ASSERT_TRUE(store(addr, c.value)) << c.name;
        run_us(60);
        EXPECT_EQ(cell(addr), c.after) << c.name;
        EXPECT_EQ(rd(FlashIf::SR), c.sr) << c.name;
        addr += 2;
    }
    // Bytes and words while PG is set are bus errors, named as guest errors.
    for (unsigned width : {1u, 4u}) {
        const size_t n = errors();
        EXPECT_FALSE(store(addr, 0, width)) << width;
        EXPECT_EQ(errors(), n + 1);
        EXPECT_NE(log.entries().back().text.find("half-words only"), std::string::npos) << log.entries().back().text;
    }
    EXPECT_FALSE(store(addr + 1, 0)) << "odd address";
    EXPECT_EQ(cell(addr), 0xFFFF);
}

TEST_F(FlashModel, BusyTimeAndInterrupt) {
    unlock();
    wr(FlashIf::CR, FlashIf::PG | FlashIf::EOPIE);
    const uint64_t t0 = clock.cycles();
    uint64_t stall = 0;
    ASSERT_TRUE(fpec.store(kPage5, 2, 0xBEEF, stall));
    EXPECT_EQ(stall, FlashIf::kProgramPs);
    EXPECT_EQ(sched.next(), t0 + 3780) << "52.5 us at 72 MHz";
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::BSY);
    EXPECT_EQ(rd(FlashIf::AR), kPage5) << "AR: the address last programmed";
    clock.set_cycles(t0 + 3779);
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::BSY);
    EXPECT_FALSE(irqs.level);
    run_us(52.5);
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::EOP);
    EXPECT_TRUE(irqs.level) << "EOP with EOPIE";
    wr(FlashIf::SR, FlashIf::EOP);
    EXPECT_FALSE(irqs.level) << "EOP cleared by writing 1";
    // A store while BSY waits for the one before: its stall includes the rest.
    ASSERT_TRUE(fpec.store(kPage5 + 2, 2, 0x1111, stall));
    clock.advance(1000);
    ASSERT_TRUE(fpec.store(kPage5 + 4, 2, 0x2222, stall));
    EXPECT_NEAR(static_cast<double>(stall), 2 * FlashIf::kProgramPs - 1000 * 1000000.0 / 72, 2);
    // Errors raise the line with ERRIE.
    run_us(100);
    wr(FlashIf::SR, FlashIf::EOP);
    wr(FlashIf::CR, FlashIf::PG | FlashIf::ERRIE);
    EXPECT_FALSE(irqs.level);
    ASSERT_TRUE(store(kPage5, 0x1234));
    EXPECT_EQ(rd(FlashIf::SR) & FlashIf::PGERR, FlashIf::PGERR);
    EXPECT_TRUE(irqs.level);
    // CR and AR are not written while BSY.
    ASSERT_TRUE(store(kPage5 + 6, 0x3333));
    const size_t n = errors();
    wr(FlashIf::AR, 0);
    wr(FlashIf::CR, 0);
    EXPECT_EQ(errors(), n + 2);
    EXPECT_EQ(rd(FlashIf::AR), kPage5 + 6);
}

TEST_F(FlashModel, PageAndMassErase) {
    std::fill(flash.begin(), flash.end(), 0x00);
    unlock();
    wr(FlashIf::CR, FlashIf::PER);
    wr(FlashIf::AR, kPage5 + 0x123);  // any address inside the page
    const uint64_t t0 = clock.cycles();
    wr(FlashIf::CR, FlashIf::PER | FlashIf::STRT);
    EXPECT_EQ(fpec.started_ps(), FlashIf::kErasePs);
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::BSY);
    EXPECT_EQ(rd(FlashIf::CR) & FlashIf::STRT, FlashIf::STRT);
    EXPECT_EQ(sched.next(), t0 + 30000 * 72) << "30 ms at 72 MHz";
    run_us(30000);
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::EOP);
    EXPECT_EQ(rd(FlashIf::CR) & FlashIf::STRT, 0u);
    const uint32_t page = kPage5 - FlashIf::kFlashBase;
    for (uint32_t a : {page - 1, page, page + FlashIf::kPageSize - 1, page + FlashIf::kPageSize})
        EXPECT_EQ(flash[a], a >= page && a < page + FlashIf::kPageSize ? 0xFF : 0x00) << std::hex << a;
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], std::make_pair(kPage5, FlashIf::kPageSize)) << "the decoded code there is dropped";
    // Mass erase: all of it.
    wr(FlashIf::CR, FlashIf::MER);
    wr(FlashIf::CR, FlashIf::MER | FlashIf::STRT);
    run_us(30000);
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<long>(flash.size()));
    // STRT needs one operation.
    const size_t n = errors();
    wr(FlashIf::CR, FlashIf::STRT);
    EXPECT_EQ(errors(), n + 1);
    EXPECT_EQ(rd(FlashIf::SR) & FlashIf::BSY, 0u);
}

// Option bytes read back with their complements; OBR and WRPR take them at
// the next reset; a cleared WRP bit guards its two pages against programming
// and erase (WRPRTERR); RDP other than 0xA5 sets RDPRT and guards the first 4 KB.
TEST_F(FlashModel, OptionBytesAndWriteProtection) {
    program_options({{0x1FFFF800, 0xA5}, {0x1FFFF802, 0xFB}, {0x1FFFF804, 0x12}, {0x1FFFF806, 0x34},
                     {0x1FFFF808, 0xFB}});  // WRP0 bit 2: pages 4 and 5
    const uint8_t want[8] = {0xA5, 0x5A, 0xFB, 0x04, 0x12, 0xED, 0x34, 0xCB};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(options[i], want[i]) << i;
    EXPECT_EQ(rd(FlashIf::OBR), 0x34u << 18 | 0x12u << 10 | 0xFBu << 2);
    EXPECT_EQ(rd(FlashIf::WRPR), 0xFFFFFFFBu) << "WRP1..3 erased: 0xFF";
    unlock();
    wr(FlashIf::CR, FlashIf::PG);
    ASSERT_TRUE(store(kPage5, 0x1234));
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::WRPRTERR);
    EXPECT_EQ(cell(kPage5), 0xFFFF);
    ASSERT_TRUE(store(kPage5 + FlashIf::kPageSize, 0x1234)) << "page 6 is free";
    run_us(60);
    EXPECT_EQ(cell(kPage5 + FlashIf::kPageSize), 0x1234);
    wr(FlashIf::SR, 0xFF);
    wr(FlashIf::CR, FlashIf::PER);
    wr(FlashIf::AR, kPage5 - FlashIf::kPageSize);
    wr(FlashIf::CR, FlashIf::PER | FlashIf::STRT);
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::WRPRTERR) << "page 4";
    wr(FlashIf::CR, FlashIf::MER | FlashIf::STRT);
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::WRPRTERR) << "mass erase with a page protected";
    EXPECT_EQ(cell(kPage5 + FlashIf::kPageSize), 0x1234);

    // Erased option bytes: RDP 0xFF reads as protection, the first 4 KB guarded.
    program_options({});
    EXPECT_EQ(rd(FlashIf::OBR), 0x03FFFFFEu) << "RDPRT, no OPTERR for erased pairs";
    EXPECT_TRUE(fpec.protected_page(FlashIf::kFlashBase + 0xFFF));
    EXPECT_FALSE(fpec.protected_page(FlashIf::kFlashBase + 0x1000));
    // A broken complement: OPTERR, the byte as 0xFF.
    std::memcpy(options, FlashIf::kFactoryOptions, sizeof options);
    options[4] = 0x12;  // Data0 with the complement of 0xFF
    fpec.load_options();
    EXPECT_EQ(rd(FlashIf::OBR), 0x03FFFFFDu);
    // Option programming needs OPTWRE: without OPTKEYR, OPTPG is refused.
    fpec.reset();
    unlock();
    const size_t n = errors();
    wr(FlashIf::CR, FlashIf::OPTPG);
    EXPECT_EQ(rd(FlashIf::CR) & FlashIf::OPTPG, 0u);
    EXPECT_EQ(errors(), n + 1);
}

TEST_F(FlashModel, SnapshotWhileBusy) {
    unlock();
    wr(FlashIf::CR, FlashIf::PG | FlashIf::EOPIE);
    ASSERT_TRUE(store(kPage5, 0xCAFE));
    vb::StateIO out;
    fpec.state(out);
    sched.state(out);
    const std::vector<uint8_t> bytes = out.take();
    run_us(100);
    EXPECT_TRUE(irqs.level);
    options[2] = 0x12;  // the option bytes are part of it
    // Back to the busy instant: BSY again, and it ends at the same time.
    vb::StateIO in(bytes);
    fpec.state(in);
    sched.state(in);
    clock.set_cycles(0);
    EXPECT_EQ(fpec.peek(FlashIf::SR, 4), FlashIf::BSY);
    EXPECT_EQ(fpec.cr(), FlashIf::PG | FlashIf::EOPIE) << "unlocked, PG kept";
    EXPECT_EQ(options[2], 0xFF);
    run_us(52);
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::BSY);
    run_us(1);
    EXPECT_EQ(rd(FlashIf::SR), FlashIf::EOP);
    // A corrupt key state is refused.
    std::vector<uint8_t> bad = bytes;
    vb::StateIO probe;
    probe.tag("FLASH");
    const size_t keys_at = probe.take().size() + 6 * 4;  // past the tag and six registers
    bad[keys_at] = 9;
    vb::StateIO broken(bad);
    EXPECT_THROW(fpec.state(broken), vb::Error);
}

}  // namespace
