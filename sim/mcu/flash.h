// The flash interface of the STM32F103xE (RM0008 3, the flash programming
// manual PM0075): ACR's wait states and prefetch buffer, and the programming
// and erase controller (FPEC) over the 512 KB main array in 2 KB pages and the
// option bytes at 0x1FFFF800.
//
// The FPEC programs half-words into erased cells (or 0x0000 over anything),
// erases a page or the whole array, and programs and erases the option bytes;
// OBR and WRPR show the option bytes as loaded at the last reset, as silicon's
// option byte loader does. An operation's data is in the array at once and BSY
// lasts the datasheet's time on the scheduler: a core fetching from flash
// stalls for it (the Mcu charges the stall on the access that started it), so
// what the firmware can observe matches silicon.
#pragma once

#include <cstdint>
#include <functional>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"
#include "mcu/scheduler.h"

namespace vb {

class FlashIf : public Peripheral {
public:
    enum Reg : uint32_t { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14, OBR = 0x1C, WRPR = 0x20 };
    // SR and CR bits.
    static constexpr uint32_t BSY = 1u << 0, PGERR = 1u << 2, WRPRTERR = 1u << 4, EOP = 1u << 5;
    static constexpr uint32_t PG = 1u << 0, PER = 1u << 1, MER = 1u << 2, OPTPG = 1u << 4, OPTER = 1u << 5,
                              STRT = 1u << 6, LOCK = 1u << 7, OPTWRE = 1u << 9, ERRIE = 1u << 10, EOPIE = 1u << 12;
    static constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
    static constexpr uint32_t kFlashBase = 0x08000000, kPageSize = 0x800, kOptionBase = 0x1FFFF800, kOptionSize = 16;
    static constexpr int kIrq = 4;  // FLASH global interrupt
    // The datasheet's times: 16-bit programming 52.5 us typical; page and mass
    // erase 20 to 40 ms (no typical given: the middle).
    static constexpr uint64_t kProgramPs = 52'500'000, kErasePs = 30'000'000'000;
    // The option bytes of a chip from the factory: RDP 0xA5 (no read
    // protection), everything else erased, each byte with its complement.
    static constexpr uint8_t kFactoryOptions[kOptionSize] = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                                              0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};

    FlashIf(const Clock& clock, Log& log) : clock_(clock), log_(log) {}
    // The memory it programs, its wake-ups, its interrupt line, and who hears
    // of code that changed under the core.
    void attach(Scheduler& sched, IrqSink& irq, uint8_t* flash, uint32_t flash_size, uint8_t* options,
                std::function<void(uint32_t addr, uint32_t len)> code_changed);

    const char* name() const override { return "FLASH"; }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    // Registers from reset and the option bytes loaded into OBR and WRPR.
    void reset() override;
    void state(StateIO& io) override;

    // Whether the last register access was answered with a bus error (a wrong
    // key, KEYR after one); asked once after each access.
    bool take_bus_error();
    // A store of `width` bytes into the main array or the option bytes. False:
    // the FPEC answers with a bus error (nothing being programmed, or not a
    // half-word). `stall_ps` gets how long BSY now lasts (0: nothing started).
    bool store(uint32_t addr, unsigned width, uint32_t value, uint64_t& stall_ps);
    // The time the operation CR.STRT started lasts (0: none); read after a write of CR.
    uint64_t started_ps() const { return started_ps_; }

    uint32_t acr() const { return acr_; }
    uint32_t latency() const { return acr_ & 7; }
    uint32_t cr() const { return cr_; }
    uint32_t sr() const { return sr_; }
    bool busy() const { return sr_ & BSY; }
    // Wait states the reference manual asks for at this SYSCLK.
    static uint32_t required_latency(uint32_t sysclk_hz) {
        return sysclk_hz <= 24000000 ? 0 : sysclk_hz <= 48000000 ? 1 : 2;
    }
    // Whether the main-array page holding `addr` is write-protected by the loaded option bytes.
    bool protected_page(uint32_t addr) const;
    // OBR and WRPR from the option bytes as they are now (the loader at reset).
    void load_options();

private:
    enum class Keys : uint8_t { Locked, Key1, Unlocked, Jammed };
    void catch_up();
    void finish();
    void start(uint64_t ps);
    void update_irq();
    void set_cr(uint32_t value);
    void erase_start();
    bool program_option(uint32_t addr, uint16_t half, uint64_t& stall_ps);
    void key(uint32_t value);
    void option_key(uint32_t value);
    void written(uint32_t addr, uint32_t len);
    void error(const std::string& text) { log_.guest_error(clock_.ps(), "FLASH: " + text); }

    const Clock& clock_;
    Log& log_;
    Scheduler* sched_ = nullptr;
    Scheduler::Id event_ = 0;
    IrqSink* irq_ = nullptr;
    uint8_t* flash_ = nullptr;
    uint32_t flash_size_ = 0;
    uint8_t* options_ = nullptr;
    std::function<void(uint32_t, uint32_t)> code_changed_;

    uint32_t acr_ = 0x30;
    uint32_t cr_ = LOCK, sr_ = 0, ar_ = 0, obr_ = 0x03FFFFFC, wrpr_ = 0xFFFFFFFF;
    Keys keys_ = Keys::Locked, opt_keys_ = Keys::Locked;
    uint64_t done_ps_ = 0;    // when BSY ends
    uint64_t started_ps_ = 0;
    bool irq_level_ = false;
    bool bus_error_ = false;
};

}  // namespace vb
