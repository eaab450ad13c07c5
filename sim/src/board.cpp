// The emulator glue: routes the CPU's accesses to the models, keeps the
// virtual cycle count, and takes exceptions the way the Cortex-M3 does.
#include "vboard/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include "vboard/ads7843.h"
#include "vboard/fsmc.h"
#include "vboard/gpio.h"
#include "vboard/ili9320.h"
#include "vboard/leds.h"
#include "vboard/panel.h"
#include "vboard/rcc.h"
#include "vboard/scs.h"
#include "vboard/stylus.h"
#include "vboard/vcd.h"

namespace vb {

namespace {
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 512 * 1024;
constexpr uint32_t kRamBase = 0x20000000, kRamSize = 64 * 1024;
// Called functions return here: the first word of the system memory (boot ROM) area.
constexpr uint32_t kSysMemBase = 0x1FFFF000, kSysMemSize = 0x1000;
// call_at() puts this address in LR. on_code() stops before the instruction there runs, so an
// ordinary return from the called function ends the run.
constexpr uint32_t kReturnTrap = kSysMemBase;
constexpr uint32_t kApb2Base = 0x40010000, kApb2Size = 0x4000;
constexpr uint32_t kRccBase = 0x40021000, kFlashIfBase = 0x40022000;
constexpr uint32_t kFsmcRegBase = 0xA0000000;
constexpr uint32_t kLcdBase = 0x6C000000, kLcdSize = 0x04000000;
constexpr uint32_t kScsBase = 0xE000E000;

// Exception numbers.
constexpr int kNmi = 2, kHardFault = 3, kSvc = 11, kPendSv = 14, kSysTick = 15, kIrq0 = 16;
// Added to the virtual cycle count on exception entry and return, on top of the handler's own
// instructions.
constexpr uint32_t kEntryCycles = 12, kReturnCycles = 10;
// The registers an exception frame holds below its return address and xPSR.
constexpr int kFrameRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};

// Unicorn's interrupt numbers for the M profile.
constexpr uint32_t EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_BKPT = 7, EXCP_EXCEPTION_EXIT = 8, EXCP_INVSTATE = 18,
                   EXCP_NOCP = 17;


// Turns a failed emulator call into an Error that names the step.
void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw Error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

// Thumb-2: a halfword whose top five bits are 11101, 11110 or 11111 starts a 32-bit instruction.
inline unsigned insn_len(uint16_t h) { return (h >> 11) >= 0x1D ? 4 : 2; }

// Instructions that leave registers and memory as they found them when run again
// on the same state: loads, compares, branches. A self-loop made only of these,
// with its registers unchanged after a pass, can only be released by an exception.
bool is_pure(uint16_t h, uint16_t h2) {
    // A second halfword with 1111 in its top four bits would load the PC, which is a jump and not
    // a plain load, so it is refused.
    if (insn_len(h) == 4) return (h & 0xFFF0) == 0xF8D0 && (h2 & 0xF000) != 0xF000;  // LDR.W Rt, [Rn, #imm12]
    if ((h & 0xF800) == 0x6800 || (h & 0xF800) == 0x7800 || (h & 0xF800) == 0x8800) return true;  // LDR/LDRB/LDRH imm
    if ((h & 0xF800) == 0x4800 || (h & 0xF800) == 0x9800) return true;  // LDR literal, SP-relative
    if ((h & 0xF800) == 0x2800 || (h & 0xFFC0) == 0x4280 || (h & 0xFF00) == 0x4500 || (h & 0xFFC0) == 0x4200)
        return true;  // CMP imm, CMP reg, CMP high, TST
    // Condition fields 1110 and 1111 encode UDF and SVC, not branches. 0xDF00, an SVC, has all
    // three bits of the second mask set and is refused.
    if ((h & 0xF000) == 0xD000 && (h & 0x0E00) != 0x0E00) return true;  // B<cond>
    if ((h & 0xF800) == 0xE000 || (h & 0xF500) == 0xB100 || h == 0xBF00) return true;  // B, CBZ/CBNZ, NOP
    // Whatever is not listed counts as impure. A countdown delay contains a subtraction, so it is
    // executed in full and not skipped.
    return false;
}

// What is known of a short backward loop starting at an address.
struct LoopInfo {
    // Part of the cache check in loop_pure(): two loops may share a start address but close at
    // different branches, and a verdict holds for one closing branch.
    uint32_t end = 0;   // address of its closing branch
    int8_t pure = -1;   // -1 not yet decoded
};
}  // namespace

// Holds the CPU, the memories and the device models of one board. Control alternates between
// run(), which settles clocks, faults, exceptions and stop conditions, and a slice of
// uc_emu_start(), during which on_code() and the I/O callbacks count cycles and touch the models.
// A callback that needs run() to look again sets stop_req, and on_code() then stops before the
// next instruction.
struct Board::Impl {
    Board& b;
    uc_engine* uc = nullptr;
    // The emulator maps these buffers by pointer, so they must not be resized while the engine is
    // open. Host code that writes to them changes what the CPU sees at once.
    std::vector<uint8_t> flash, ram, sysmem;

    // Members are constructed in the order declared here, and some take references to earlier
    // ones: rcc needs flash_if, lcd needs fsmc, panel needs stylus and ads needs panel. Keep that
    // order when adding or moving devices.
    FlashIf flash_if;
    Rcc rcc;
    std::array<std::unique_ptr<GpioPort>, 7> gpio;
    SysTick systick;
    Scb scb;
    Nvic nvic;
    Fsmc fsmc;
    Ili9320 lcd;
    Stylus stylus;
    Panel panel;
    Ads7843 ads;
    Leds leds;
    std::unique_ptr<Vcd> vcd;
    int vcd_cs = -1, vcd_clk = -1, vcd_din = -1, vcd_dout = -1, vcd_pen = -1, vcd_led[5] = {-1, -1, -1, -1, -1};
    // Neither 0 nor 1, so it equals no real level until vcd_initial() stores one.
    int last_pen = 2;
    bool vcd_initial_written = false;

    // Levels at power-on, so that every wire starts defined.
    void vcd_initial() {
        if (!vcd || vcd_initial_written) return;
        vcd_initial_written = true;
        const GpioPort& pb = *gpio[1];
        vcd->change(0, vcd_cs, pb.pin_level(12));
        vcd->change(0, vcd_clk, pb.pin_level(13));
        vcd->change(0, vcd_din, pb.pin_level(15));
        int dout = ads.dout();
        vcd->change(0, vcd_dout, dout == GpioPort::kReleased ? Vcd::kZ : dout);
        last_pen = gpio[6]->pin_level(7);
        vcd->change(0, vcd_pen, last_pen);
        for (int i = 0; i < Leds::kCount; ++i) vcd->change(0, vcd_led[i], gpio[5]->pin_level(Leds::kFirstPin + i));
    }

    // Cycle accounting: one cycle per instruction started, plus bus waits and exception overhead.
    uint64_t retired = 0, extra = 0;
    // Cycle at which on_code() ends the current slice; run() computes it afresh before starting
    // the CPU.
    uint64_t deadline = UINT64_MAX;
    uint32_t break_addr = 1;  // odd: never an instruction address
    // Signals between the callbacks and run(): stop_req asks for a stop before the next
    // instruction, while hit_break and returned record why on_code() stopped and are cleared by
    // run() when it reports them.
    bool stop_req = false, hook_stopped = false, hit_break = false, returned = false;
    std::vector<LoopInfo> loops;  // per flash halfword

    // Watched function entries.
    std::vector<uint8_t> watched;  // one flag per flash halfword
    std::map<uint32_t, std::vector<std::function<void()>>> watchers;
    std::map<uint32_t, uint64_t> entries;

    // Busy-wait fast-forward.
    uint32_t last_pc = 1;
    bool mmio_since_loop = false;
    // State of the loop detector: where the last loop closed started, the instruction count at
    // that moment, and the instructions per pass. loop_regs holds the registers at the end of the
    // previous pass and counts only while loop_regs_valid is set. Exception entry and return clear
    // that flag, because a handler may have changed the memory the loop reads.
    uint32_t loop_head = 1;
    uint64_t loop_start_retired = 0, loop_len = 1;
    std::array<uint32_t, 17> loop_regs{};
    bool loop_regs_valid = false;
    uint64_t skipped = 0;

    // Exceptions.
    std::vector<int> active;
    // mmio_fault is noted inside an access callback and waits until the CPU has stopped or another
    // fault is raised. pending_fault is the first fault since the last report, and run() hands it
    // to the caller.
    std::optional<FaultInfo> pending_fault, mmio_fault;
    bool lockup = false;
    uint32_t fault_addr = 0;

    uc_hook h_code = 0, h_intr = 0, h_inval = 0, h_ramw = 0;
    uint32_t own_lo = 0, own_hi = 0;  // .data and .bss, then the stack right after them
    uint64_t stray_count = 0;
    std::vector<StrayWrite> strays;

    static void on_ram_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
        auto* s = static_cast<Impl*>(user);
        uint32_t a = static_cast<uint32_t>(address);
        // The whole write must lie inside the firmware's own range; one that straddles an end
        // counts as stray. Exception frames written by take_exception() go straight into the
        // buffer and do not pass this hook.
        if (a >= s->own_lo && a + static_cast<uint32_t>(size) <= s->own_hi) return;
        // The list stops at 100 entries to bound memory, but the count goes on.
        if (++s->stray_count <= 100) s->strays.push_back({s->reg(UC_ARM_REG_PC), a, static_cast<uint32_t>(size)});
    }

    explicit Impl(Board& board)
        : b(board),
          flash(kFlashSize, 0xFF),
          ram(kRamSize, 0),
          sysmem(kSysMemSize, 0),
          flash_if(b.clock_, b.log_),
          rcc(b.clock_, b.log_, flash_if, Rcc::Config{b.cfg_.crystal}),
          systick(b.clock_, b.log_),
          scb(b.clock_, b.log_),
          nvic(b.clock_, b.log_),
          fsmc(b.clock_, b.log_),
          lcd(b.clock_, b.log_, fsmc),
          panel(stylus, PanelConfig{}, b.cfg_.seed),
          ads(b.clock_, b.log_, panel),
          loops(kFlashSize / 2),
          watched(kFlashSize / 2, 0) {
        for (int i = 0; i < 7; ++i) gpio[i] = std::make_unique<GpioPort>(static_cast<char>('A' + i), b.clock_, b.log_);
        lcd.set_device_code(b.cfg_.lcd_device_code, b.cfg_.lcd_first_read);
        lcd.set_trace(b.cfg_.bus_trace);
        wire();
        open_cpu();
    }

    ~Impl() {
        if (uc) uc_close(uc);
    }

    // --- wiring of the board's devices -----------------------------------

    void wire() {
        rcc.on_gates_changed([this] {
            // Bits 2 to 8 of APB2ENR are the clock enables of ports A to G, so port B, index 1,
            // follows bit 3. The FSMC follows bit 8 of AHBENR.
            for (int i = 0; i < 7; ++i) gpio[i]->set_clock_enabled((rcc.apb2enr() >> (2 + i)) & 1);
            fsmc.set_clock_enabled((rcc.ahbenr() >> 8) & 1);
        });
        GpioPort& pb = *gpio[1];
        pb.add_output_listener([this, &pb](int pin, bool level) {
            if (pin != 12 && pin != 13 && pin != 15) return;
            // The converter gets all three levels on a change of any of them, so it can judge a
            // clock edge together with chip select and data.
            ads.pins(pb.pin_level(12), pb.pin_level(13), pb.pin_level(15));
            if (vcd) vcd->change(b.clock_.ps(), pin == 12 ? vcd_cs : pin == 13 ? vcd_clk : vcd_din, level);
        });
        // Inputs are connected as functions, so the port asks for the level when it needs it and
        // no copy can go stale.
        pb.connect_input(14, [this] { return ads.dout(); });
        gpio[6]->connect_input(7, [this] { return ads.penirq(); });
        GpioPort& pf = *gpio[5];
        pf.add_output_listener([this, &pf](int pin, bool level) {
            leds.pin_changed(b.clock_.ps(), pin, level, pf.is_output(pin));
            int led = pin - Leds::kFirstPin;
            if (vcd && led >= 0 && led < Leds::kCount) vcd->change(b.clock_.ps(), vcd_led[led], level);
        });
        // The listeners above test vcd when they fire, not when they are registered, which is why
        // the trace can be created after them or not at all.
        if (!b.cfg_.vcd_path.empty()) {
            vcd = std::make_unique<Vcd>(b.cfg_.vcd_path);
            vcd_cs = vcd->add_wire("CS");
            vcd_clk = vcd->add_wire("DCLK");
            vcd_din = vcd->add_wire("DIN");
            vcd_dout = vcd->add_wire("DOUT");
            vcd_pen = vcd->add_wire("PENIRQ");
            for (int i = 0; i < Leds::kCount; ++i) vcd_led[i] = vcd->add_wire("LED" + std::to_string(i + 1));
            ads.on_dout_change([this](uint64_t ps, int level) {
                vcd->change(ps, vcd_dout, level == GpioPort::kReleased ? Vcd::kZ : level);
            });
        }
    }

    // The pen line follows the stylus timeline and raises no event of its own, so the trace
    // samples it: once per pass of the run loop and after reads of port G. An edge in the trace
    // carries the time of the sample that saw it.
    void sample_penirq() {
        if (!vcd) return;
        int level = gpio[6]->pin_level(7);
        if (level != last_pen) {
            vcd->change(b.clock_.ps(), vcd_pen, level);
            last_pen = level;
        }
    }

    // --- CPU ----------------------------------------------------------------

    struct Region {
        Impl* impl;
        uint32_t base;
        int kind;
    };
    enum Kind { kApb2, kRcc, kFlashIf, kFsmcRegs, kLcd, kScs, kUnimp, kFault };
    // The emulator keeps raw pointers to these records as callback arguments. Holding them by
    // unique_ptr keeps their addresses fixed while the vector grows.
    std::vector<std::unique_ptr<Region>> regions;

    void open_cpu() {
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
        check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map flash");
        // Booting from flash aliases it at address 0.
        check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map flash alias");
        check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data()), "map RAM");
        sysmem[0] = 0xFE;  // b .
        sysmem[1] = 0xE7;
        check(uc_mem_map_ptr(uc, kSysMemBase, kSysMemSize, UC_PROT_READ | UC_PROT_EXEC, sysmem.data()), "map ROM");
        map_mmio(kApb2Base, kApb2Size, kApb2);
        map_mmio(kRccBase, 0x1000, kRcc);
        map_mmio(kFlashIfBase, 0x1000, kFlashIf);
        map_mmio(kFsmcRegBase, 0x1000, kFsmcRegs);
        map_mmio(kLcdBase, kLcdSize, kLcd);
        map_mmio(kScsBase, 0x1000, kScs);
        // Peripherals the board does not model answer, and say so.
        map_mmio(0x40000000, 0x10000, kUnimp);
        // The blocks meet without overlapping: 0x40014000 + 0xD000 is 0x40021000, where the RCC
        // block starts. A new peripheral block has to be cut out of the one that covers it now,
        // because the emulator refuses overlapping mappings.
        map_mmio(0x40014000, 0x0D000, kUnimp);
        map_mmio(0x40023000, 0x0D000, kUnimp);
        map_mmio(0xE0000000, 0xE000, kUnimp);
        map_mmio(0xE000F000, 0xF1000, kUnimp);
        map_mmio(0x22000000, 0x02000000, kUnimp);  // SRAM bit-band alias
        map_mmio(0x42000000, 0x02000000, kUnimp);  // peripheral bit-band alias
        // Reserved space answers with a bus error; mapped as I/O so that the faulting
        // instruction is known exactly.
        const std::pair<uint32_t, uint32_t> holes[] = {
            {0x00080000, 0x08000000}, {0x08080000, kSysMemBase}, {0x20010000, 0x22000000}, {0x24000000, 0x40000000},
            {0x40030000, 0x42000000}, {0x44000000, 0x60000000}, {0x60000000, kLcdBase},   {0x70000000, 0xA0000000},
            {0xA0001000, 0xE0000000}};
        // Each pair is a first address and the address just past the end, so the size is their
        // difference.
        for (auto [lo, hi] : holes) map_mmio(lo, hi - lo, kFault);
        // A hook on every instruction keeps the cycle count and PC exact at each access.
        check(uc_hook_add(uc, &h_code, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0), "code hook");
        check(uc_hook_add(uc, &h_intr, UC_HOOK_INTR, reinterpret_cast<void*>(&on_intr), this, 1, 0), "intr hook");
        check(uc_hook_add(uc, &h_inval, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid), this, 1, 0),
              "invalid-access hook");
    }

    void map_mmio(uint32_t base, uint32_t size, int kind) {
        regions.push_back(std::make_unique<Region>(Region{this, base, kind}));
        check(uc_mmio_map(uc, base, size, &mmio_read, regions.back().get(), &mmio_write, regions.back().get()),
              "map MMIO");
    }

    // Drops translated code, so that new code or new hooks take effect.
    void flush_code() {
        // Flash can run at its own address and at the alias from 0, and each has its own
        // translations, so both ranges are dropped as well as code in RAM.
        uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
        uc_ctl_remove_cache(uc, 0, kFlashSize);
        uc_ctl_remove_cache(uc, kRamBase, kRamBase + kRamSize);
    }

    uint32_t reg(int r) {
        uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set_reg(int r, uint32_t v) { uc_reg_write(uc, r, &v); }

    uint16_t code16(uint32_t addr) {
        // Flash, its alias and RAM are read straight from the host buffers, low byte first; other
        // addresses go through the emulator and give 0 if the read fails.
        if (addr >= kFlashBase && addr + 2 <= kFlashBase + kFlashSize)
            return static_cast<uint16_t>(flash[addr - kFlashBase] | flash[addr - kFlashBase + 1] << 8);
        if (addr + 2 <= kFlashSize) return static_cast<uint16_t>(flash[addr] | flash[addr + 1] << 8);
        if (addr >= kRamBase && addr + 2 <= kRamBase + kRamSize)
            return static_cast<uint16_t>(ram[addr - kRamBase] | ram[addr - kRamBase + 1] << 8);
        uint16_t h = 0;
        uc_mem_read(uc, addr, &h, 2);
        return h;
    }

    // A backward loop of loads, compares and branches only, up to its closing branch.
    bool loop_pure(uint32_t head, uint32_t end) {
        // Only loops at the main flash address are examined; code running from the alias or from
        // RAM is executed pass by pass.
        if (head < kFlashBase || end >= kFlashBase + kFlashSize) return false;
        LoopInfo& li = loops[(head - kFlashBase) / 2];
        // The verdict is cached per start address, since on_code() may ask on each pass. It is
        // decoded again when the closing branch differs, and whoever rewrites flash must reset the
        // cache.
        if (li.pure < 0 || li.end != end) {
            bool pure = true;
            for (uint32_t a = head; a <= end && pure;) {
                uint16_t h = code16(a);
                pure = is_pure(h, code16(a + 2));
                a += insn_len(h);
            }
            li.end = end;
            li.pure = pure;
        }
        return li.pure;
    }

    static void on_code(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto* s = static_cast<Impl*>(user);
        uint32_t addr = static_cast<uint32_t>(address);
        // The cycle at which this instruction starts, taken before it is counted.
        uint64_t now = s->retired + s->extra;
        // Stopping here, ahead of the count, leaves the instruction uncounted and unexecuted, so
        // resuming at the same PC neither loses nor repeats it.
        if (addr == s->break_addr || addr == kReturnTrap || s->stop_req || now >= s->deadline) {
            // Stopped before this instruction runs; it starts again on the next run.
            s->hit_break = addr == s->break_addr;
            s->returned = addr == kReturnTrap;
            s->hook_stopped = true;
            uc_emu_stop(s->uc);
            return;
        }
        ++s->retired;
        if (addr >= kFlashBase && addr < kFlashBase + kFlashSize && s->watched[(addr - kFlashBase) / 2]) {
            // Watch callbacks run before the function's first instruction, with the clock already
            // set to its entry.
            s->b.clock_.set_cycles(now);
            ++s->entries[addr];
            for (const auto& fn : s->watchers[addr]) fn();
        }
        // A jump back by a few instructions closes a loop: maybe a busy-wait.
        if (addr < s->last_pc && s->last_pc - addr <= 24) {
            // Instructions in the pass just finished. As both counts are taken at the loop's first
            // instruction, a load, compare and branch give 3.
            s->loop_len = s->retired - s->loop_start_retired;
            s->loop_start_retired = s->retired;
            // It takes three closings to skip: the first notes the loop's start, the second
            // records the registers, and the third can find them unchanged. An I/O access during
            // the pass rules it out, since a device may answer differently next time.
            if (addr == s->loop_head && !s->mmio_since_loop && s->b.cfg_.fast_forward && s->loop_pure(addr, s->last_pc))
                s->try_fast_forward(now);
            else
                s->loop_regs_valid = false;
            s->loop_head = addr;
            s->mmio_since_loop = false;
        }
        s->last_pc = addr;
    }

    // A pass of a pure loop that left every register as it was will repeat
    // identically until an exception changes memory: skip to just before the next event.
    void try_fast_forward(uint64_t now) {
        static constexpr int kRegs[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                          UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                          UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                          UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
        std::array<uint32_t, 17> r;
        // Flags and PRIMASK are compared too, because branches depend on the first and the
        // admission of exceptions on the second.
        for (int i = 0; i < 17; ++i) r[i] = reg(kRegs[i]);
        // Without a deadline there would be nothing to skip to. Requiring more than two passes of
        // room makes k at least 1.
        if (loop_regs_valid && r == loop_regs && deadline != UINT64_MAX && deadline > now + 2 * loop_len) {
            // One pass is held back so the deadline is approached by real execution. With now at
            // 1,000, the deadline at 10,000 and 3 instructions per pass, k is 9,000 / 3 - 1 =
            // 2,999, which adds 8,997 cycles and leaves 3.
            uint64_t k = (deadline - now) / loop_len - 1;
            retired += k * loop_len;
            skipped += k * loop_len;
        }
        loop_regs = r;
        loop_regs_valid = true;
        // The skipped instructions must not be counted into the length of the next pass.
        loop_start_retired = retired;
    }

    // Virtual time of the instruction making the current access.
    void sync_clock() { b.clock_.set_cycles(retired - 1 + extra); }

    // --- memory-mapped I/O ----------------------------------------------------

    Peripheral* apb2(uint32_t off, uint32_t& rel) {
        // APB2 gives each peripheral 0x400 bytes, and slots 2 to 8 are ports A to G. Offset 0xC14
        // is slot 3 with 0x14 left over, a register of port B, index 1.
        uint32_t slot = off / 0x400;
        rel = off % 0x400;
        if (slot >= 2 && slot <= 8) return gpio[slot - 2].get();
        return nullptr;
    }

    Peripheral* scs(uint32_t off, uint32_t& rel) {
        // The comma stores the offset inside the peripheral and then returns the peripheral
        // itself.
        if (off >= 0x010 && off < 0x020) return rel = off - 0x010, &systick;
        if (off >= 0x100 && off < 0x500) return rel = off - 0x100, &nvic;
        if (off >= 0xD00 && off < 0xD40) return rel = off - 0xD00, &scb;
        return nullptr;
    }

    Peripheral* route(Region* r, uint32_t off, uint32_t& rel) {
        rel = off;
        // A null result means that nothing is modelled at the address; the callbacks then log the
        // access, and a read gives 0. Regions of kind kFault do not get this far, because
        // bus_fault() handles them first.
        switch (r->kind) {
        case kApb2: return apb2(off, rel);
        case kRcc: return off < 0x400 ? static_cast<Peripheral*>(&rcc) : nullptr;
        case kFlashIf: return off < 0x400 ? static_cast<Peripheral*>(&flash_if) : nullptr;
        case kFsmcRegs: return &fsmc;
        case kLcd: return &lcd;
        case kScs: return scs(off, rel);
        default: return nullptr;
        }
    }

    // A precise data bus error at the accessing instruction; the exception is
    // taken before the next one.
    bool bus_fault(Region* r, uint32_t off, bool write) {
        uint32_t addr = r->base + off;
        if (r->kind == kLcd) {
            // Once the LCD bank is enabled its accesses are ordinary ones; until then they fault
            // like reserved space.
            if (lcd.accessible()) return false;
            // The FSMC answers an access to a bank it does not drive with an AHB error.
            b.log_.guest_error(b.clock_.ps(), std::string("FSMC: ") + (write ? "write" : "read") + " of " + hex(addr) +
                                                  " before the FSMC clock and bank 4 are enabled");
        } else if (r->kind != kFault) {
            return false;
        }
        // One instruction, such as a load of several registers, can fault more than once; the
        // first address is the one reported.
        if (!mmio_fault)
            mmio_fault = FaultInfo{std::string("bus error: ") + (write ? "write to " : "read of ") + hex(addr),
                                   reg(UC_ARM_REG_PC), addr, 1u << 9 | 1u << 15, 0, addr};
        // The callback cannot abort the instruction, so the stop is requested and run() raises the
        // fault.
        stop_req = true;
        return true;
    }

    static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* r = static_cast<Region*>(user);
        Impl* s = r->impl;
        // on_code() has already counted the accessing instruction, so sync_clock() takes one off:
        // with retired at 7 and no extra cycles, the access happens at cycle 6.
        s->sync_clock();
        s->mmio_since_loop = true;
        uint32_t off = static_cast<uint32_t>(offset), rel;
        if (s->bus_fault(r, off, false)) return 0;
        Peripheral* p = s->route(r, off, rel);
        if (!p) {
            s->b.log_.unimp(s->b.clock_.ps(), "read of unmodelled peripheral address " + hex(r->base + off));
            return 0;
        }
        uint32_t v = p->read(rel, size);
        // Wait states are added after the access, so they delay the next instruction and not the
        // time at which the device saw this one.
        s->extra += p->wait_cycles(false);
        // Tells the converter that the firmware has just read the port carrying its data line.
        // Masking the low two bits also accepts byte and halfword reads within the register.
        if (p == s->gpio[1].get() && (rel & ~3u) == GpioPort::IDR) s->ads.dout_sampled();
        if (p == s->gpio[6].get()) s->sample_penirq();
        return v;
    }

    static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* r = static_cast<Region*>(user);
        Impl* s = r->impl;
        s->sync_clock();
        s->mmio_since_loop = true;
        uint32_t off = static_cast<uint32_t>(offset), rel;
        if (s->bus_fault(r, off, true)) return;
        Peripheral* p = s->route(r, off, rel);
        if (!p) {
            s->b.log_.unimp(s->b.clock_.ps(), "write of unmodelled peripheral address " + hex(r->base + off));
            return;
        }
        p->write(rel, size, static_cast<uint32_t>(value));
        s->extra += p->wait_cycles(true);
        // Timer, interrupt and clock changes move the next event: let the run loop look again.
        if (r->kind == kScs || r->kind == kRcc) s->stop_req = true;
    }

    static bool on_invalid(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
        // The emulator's error code carries no address, so it is saved here for memory_fault().
        // Returning false lets the access fail.
        static_cast<Impl*>(user)->fault_addr = static_cast<uint32_t>(address);
        return false;
    }

    static void on_intr(uc_engine*, uint32_t intno, void* user) {
        auto* s = static_cast<Impl*>(user);
        uint32_t pc = s->reg(UC_ARM_REG_PC);
        switch (intno) {
        // The PC holds the special return value with its lowest bit cleared; setting it again
        // restores the pattern that exception_return() compares.
        case EXCP_EXCEPTION_EXIT: s->exception_return(pc | 1); break;
        case EXCP_SWI: s->take_exception(kSvc, pc); break;
        case EXCP_BKPT:
            s->raise_fault({"breakpoint instruction", pc, 0, 0, 0, 0});
            break;
        case EXCP_UDEF:
        case EXCP_INVSTATE:
        case EXCP_NOCP:
            s->raise_fault({intno == EXCP_UDEF ? "undefined instruction" : intno == EXCP_NOCP ? "no coprocessor"
                                                                                           : "invalid state",
                            pc, 0, intno == EXCP_UDEF ? 1u << 16 : intno == EXCP_NOCP ? 1u << 19 : 1u << 17, 0, 0});
            break;
        default:
            s->raise_fault({"CPU exception " + std::to_string(intno), pc, 0, 0, 0, 0});
            break;
        }
    }

    // --- exceptions -----------------------------------------------------------

    int exec_priority() {
        // Lower numbers are more urgent. 256 lies beyond the 8-bit priorities, so unmasked thread
        // mode admits even priority 255.
        int p = 256;
        for (int e : active) p = std::min(p, priority_of(e));
        // PRIMASK raises the level to 0, which leaves room only for HardFault at -1 and NMI at -2.
        if (reg(UC_ARM_REG_PRIMASK) & 1) p = std::min(p, 0);
        // The upper four bits count and zero means no masking. With BASEPRI at 0x50, an exception
        // of priority 0x50 waits and one of 0x40 may enter.
        uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xF0;
        if (basepri) p = std::min<int>(p, static_cast<int>(basepri));
        return p;
    }

    int priority_of(int exc) {
        if (exc == kNmi) return -2;
        if (exc == kHardFault) return -1;
        if (exc >= 4 && exc < 16) return scb.shp(exc);
        if (exc >= kIrq0) return nvic.priority(exc - kIrq0);
        return 0;
    }

    bool in_ram(uint32_t addr, uint32_t len) { return addr >= kRamBase && addr + len <= kRamBase + kRamSize; }

    uint32_t ram32(uint32_t a) {
        uint32_t v;
        std::memcpy(&v, &ram[a - kRamBase], 4);
        return v;
    }
    void set_ram32(uint32_t a, uint32_t v) { std::memcpy(&ram[a - kRamBase], &v, 4); }

    void take_exception(int exc, uint32_t return_pc) {
        bool handler = !active.empty();
        // The process stack is used only when thread mode is interrupted with CONTROL bit 1 set;
        // nested exceptions stack on the current SP.
        bool psp = !handler && (reg(UC_ARM_REG_CONTROL) & 2);
        uint32_t sp = reg(psp ? UC_ARM_REG_PSP : UC_ARM_REG_SP);
        uint32_t xpsr = reg(UC_ARM_REG_XPSR);
        uint32_t frame = sp - 32;
        // CCR bit 9 asks for frames aligned to 8 bytes. From SP 0x20001004 the frame would start
        // at 0x20000FE4, so it moves down to 0x20000FE0.
        bool realign = (scb.ccr() & 0x200) && (frame & 4);
        if (realign) frame -= 4;
        // With nowhere to save the registers no handler can be entered, HardFault included, so
        // this records a lockup directly and does not go through raise_fault().
        if (!in_ram(frame, 32)) {
            lockup = true;
            pending_fault = FaultInfo{"stacking error: exception frame outside RAM", return_pc, frame, 1u << 12, 0, 0};
            stop_req = true;
            return;
        }
        for (int i = 0; i < 6; ++i) set_ram32(frame + 4 * i, reg(kFrameRegs[i]));
        set_ram32(frame + 24, return_pc & ~1u);
        // Bit 9 of the stacked xPSR remembers the four bytes of padding, so that the return can
        // remove them.
        set_ram32(frame + 28, (xpsr & ~(1u << 9)) | (realign ? 1u << 9 : 0));
        if (psp) set_reg(UC_ARM_REG_PSP, frame);
        set_reg(UC_ARM_REG_SP, frame);
        // The link register tells the return where to go: F1 back to a handler, F9 to thread mode
        // on the main stack, FD to thread mode on the process stack.
        set_reg(UC_ARM_REG_LR, handler ? 0xFFFFFFF1 : psp ? 0xFFFFFFFD : 0xFFFFFFF9);
        // Bit 24 keeps the core in Thumb state and the low bits hold the exception number.
        set_reg(UC_ARM_REG_XPSR, (1u << 24) | static_cast<uint32_t>(exc));
        // Vectors are one word each, so SysTick, number 15, is read at offset 60 from the table
        // base.
        uint32_t vec_addr = scb.vtor() + 4 * static_cast<uint32_t>(exc);
        uint32_t vec = 0;
        uc_mem_read(uc, vec_addr, &vec, 4);
        set_reg(UC_ARM_REG_PC, vec | 1);
        active.push_back(exc);
        scb.vectactive = static_cast<uint32_t>(exc);
        ++b.exc_count_[exc & 127];
        extra += kEntryCycles;
        if (exc >= kIrq0) nvic.set_active(exc - kIrq0, true);
        loop_regs_valid = false;
    }

    void exception_return(uint32_t exc_return) {
        // Without an active exception there is no frame to restore, so this is reported as an
        // invalid return and not taken from arbitrary stack contents.
        if (active.empty()) {
            raise_fault({"exception return in thread mode", reg(UC_ARM_REG_PC), 0, 1u << 18, 0, 0});
            return;
        }
        int exc = active.back();
        active.pop_back();
        if (exc >= kIrq0) nvic.set_active(exc - kIrq0, false);
        bool psp = (exc_return & 0xF) == 0xD;
        uint32_t sp = reg(psp ? UC_ARM_REG_PSP : UC_ARM_REG_SP);
        if (!in_ram(sp, 32)) {
            lockup = true;
            pending_fault = FaultInfo{"unstacking error: exception frame outside RAM", exc_return, sp, 1u << 11, 0, 0};
            stop_req = true;
            return;
        }
        for (int i = 0; i < 6; ++i) set_reg(kFrameRegs[i], ram32(sp + 4 * i));
        uint32_t pc = ram32(sp + 24), xpsr = ram32(sp + 28);
        // Drops the 32-byte frame and its padding, if marked: 0x20000FE0 + 36 is 0x20001004, the
        // value before entry.
        sp += 32 + ((xpsr & (1u << 9)) ? 4 : 0);
        if (psp) set_reg(UC_ARM_REG_PSP, sp);
        set_reg(UC_ARM_REG_SP, sp);
        // The padding mark belongs to the stacked copy alone and is cleared before xPSR goes back
        // into the core.
        set_reg(UC_ARM_REG_XPSR, (xpsr & ~(1u << 9)) | (1u << 24));
        set_reg(UC_ARM_REG_PC, pc | 1);
        // The exception below on the stack becomes the active one again, or 0 for thread mode.
        scb.vectactive = active.empty() ? 0 : static_cast<uint32_t>(active.back());
        extra += kReturnCycles;
        loop_regs_valid = false;
        stop_req = true;  // a pending exception may tail-chain
    }

    // A fault: into the firmware's HardFault handler as on silicon (the
    // configurable fault handlers are never enabled), and the run stops.
    void raise_fault(FaultInfo f) {
        // A bus error on an I/O access not yet taken came first.
        if (mmio_fault) {
            f = *mmio_fault;
            mmio_fault.reset();
        }
        // A fault while HardFault or NMI is running has no higher handler to go to, so the core
        // locks up and no further exception is entered.
        if (!active.empty() && (active.back() == kHardFault || active.back() == kNmi)) {
            lockup = true;
            f.kind += " inside the fault handler (lockup)";
        }
        f.hfsr = 1u << 30;  // FORCED
        // The status registers accumulate, so bits from an earlier fault stay set until something
        // clears them.
        scb.cfsr |= f.cfsr;
        scb.hfsr |= f.hfsr;
        if (f.cfsr & (1u << 15)) scb.bfar = f.bfar;
        f.cfsr = scb.cfsr;
        // Later faults before the report do not replace the first one, which is nearest the cause.
        if (!pending_fault) pending_fault = f;
        // The HardFault frame is built before the run stops, so the CPU already stands at the
        // handler when the caller regains control.
        if (!lockup) take_exception(kHardFault, f.pc);
        stop_req = true;
    }

    // Highest pending exception that may preempt the current priority.
    void take_pending() {
        // The timer's event is latched as pending, so it is not lost while a mask or a more urgent
        // handler holds it back.
        if (systick.update()) scb.systick_pending = true;
        // Candidates must be strictly more urgent than the current level, so an exception cannot
        // preempt another of equal priority.
        int best = -1, best_prio = exec_priority();
        auto consider = [&](int exc, bool pend) {
            if (pend && priority_of(exc) < best_prio) best = exc, best_prio = priority_of(exc);
        };
        consider(kNmi, scb.nmi_pending);
        consider(kSysTick, scb.systick_pending);
        consider(kPendSv, scb.pendsv_pending);
        int irq = nvic.next_pending();
        if (irq >= 0) consider(kIrq0 + irq, true);
        if (best < 0) return;
        // Pending state is cleared on entry; left set, the same request would be taken again after
        // the handler returned.
        if (best == kNmi) scb.nmi_pending = false;
        if (best == kSysTick) scb.systick_pending = false;
        if (best == kPendSv) scb.pendsv_pending = false;
        if (best >= kIrq0) nvic.set_pending(best - kIrq0, false);
        take_exception(best, reg(UC_ARM_REG_PC));
    }

    // --- the run loop -----------------------------------------------------------

    uint64_t now() const { return retired + extra; }

    // Runs until `end_cycle`, a stop condition, or a fault.
    StopReason run(uint64_t end_cycle, const std::function<bool()>& cond, uint64_t check_cycles) {
        for (;;) {
            // The models read the clock, so it is brought up to date before any of them is
            // consulted.
            b.clock_.set_cycles(now());
            rcc.update();
            // Faults raised during the last slice are reported here. The second test below catches
            // one from take_pending(), when the frame did not fit in RAM.
            if (pending_fault) return finish_fault();
            take_pending();
            if (pending_fault) return finish_fault();
            sample_penirq();
            // The two stop flags come from on_code() in the previous slice. They are looked at
            // before the caller's condition and the time limit, so reaching the address wins over
            // running out of time.
            if (hit_break) {
                hit_break = false;
                return StopReason::Condition;
            }
            if (returned) {
                returned = false;
                return StopReason::Returned;
            }
            // Asked before the first slice and again after each one, so a condition that already
            // holds returns without executing an instruction.
            if (cond && cond()) return StopReason::Condition;
            if (now() >= end_cycle) return StopReason::Time;
            // The nearest of three events ends the slice. With the end 100,000 cycles away,
            // SysTick due in 5,000 and a check interval of 16,000, the CPU runs 5,000 cycles, the
            // timer is handled, and the loop goes round again.
            deadline = std::min({end_cycle, systick.next_zero_cycle(), check_cycles ? now() + check_cycles : UINT64_MAX});
            stop_req = hook_stopped = false;
            // Forgets the previous address, so that resuming at a lower one, such as a handler's
            // entry, is not taken for a closing loop.
            last_pc = 1;
            uint32_t pc = reg(UC_ARM_REG_PC);
            // No time or instruction limit is passed; on_code() ends the slice by calling
            // uc_emu_stop().
            uc_err e = uc_emu_start(uc, pc | 1, 0, 0, 0);
            b.clock_.set_cycles(now());
            // A bus error on an I/O access came first: what followed it is moot.
            if (mmio_fault) {
                raise_fault(*mmio_fault);
                mmio_fault.reset();
            } else if (e != UC_ERR_OK) {
                memory_fault(e);
            }
        }
    }

    void memory_fault(uc_err e) {
        uint32_t pc = reg(UC_ARM_REG_PC);
        // Stays without status bits unless a case below sets them, so an unrecognised emulator
        // error is told by its text alone.
        FaultInfo f{"", pc, fault_addr, 0, 0, 0};
        switch (e) {
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT:
            f.kind = "bus error: instruction fetch from " + hex(fault_addr);
            f.cfsr = 1u << 8;  // IBUSERR
            break;
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_READ_PROT:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_WRITE_PROT:
            f.kind = std::string("bus error: ") + (e == UC_ERR_READ_UNMAPPED || e == UC_ERR_READ_PROT ? "read of " : "write to ") +
                     hex(fault_addr);
            f.cfsr = 1u << 9 | 1u << 15;  // PRECISERR, BFARVALID
            f.bfar = fault_addr;
            break;
        case UC_ERR_READ_UNALIGNED:
        case UC_ERR_WRITE_UNALIGNED:
        case UC_ERR_FETCH_UNALIGNED:
            f.kind = "unaligned access at " + hex(fault_addr);
            f.cfsr = 1u << 24;
            break;
        case UC_ERR_INSN_INVALID:
            f.kind = "undefined instruction";
            f.cfsr = 1u << 16;
            break;
        default: f.kind = std::string("emulator error: ") + uc_strerror(e); break;
        }
        raise_fault(f);
    }

    StopReason finish_fault() {
        // Status registers are copied from the SCB at this point, so the report shows what the
        // firmware itself would read. Clearing pending_fault allows a later run to continue from
        // the handler.
        b.fault_ = pending_fault;
        b.fault_->cfsr = scb.cfsr;
        b.fault_->hfsr = scb.hfsr;
        b.fault_->bfar = scb.bfar;
        pending_fault.reset();
        return StopReason::Fault;
    }
};

// --- Board -------------------------------------------------------------------

Board::Board(BoardConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(*this)) {}
Board::~Board() = default;

void Board::load_elf(const std::string& path) {
    elf_ = std::make_unique<ElfImage>(ElfImage::load(path));
    power_on();
}

void Board::power_on() {
    // Later code relies on an image being present, for its segments as well as its symbols.
    if (!elf_) throw Error("no firmware loaded");
    Impl& s = *impl_;
    // The core starts on the internal oscillator; the frequency changes when the firmware
    // reprograms the RCC.
    clock_.reset(Rcc::kHsiHz);
    log_.clear();
    fault_.reset();
    std::fill(std::begin(exc_count_), std::end(exc_count_), 0);
    std::fill(s.flash.begin(), s.flash.end(), 0xFF);
    // Paint RAM so that the stack's deepest use can be read back.
    for (uint32_t a = 0; a < kRamSize; a += 4) std::memcpy(&s.ram[a], &cfg_.ram_paint, 4);
    for (const auto& seg : elf_->segments()) {
        if (seg.bytes.empty()) continue;
        // Segments go to their load address, not their run address, so initial values of variables
        // land in flash and the startup code has to copy them to RAM.
        if (seg.paddr >= kFlashBase && seg.paddr < kFlashBase + kFlashSize)
            std::memcpy(&s.flash[seg.paddr - kFlashBase], seg.bytes.data(), seg.bytes.size());
        else
            std::memcpy(&s.ram[seg.paddr - kRamBase], seg.bytes.data(), seg.bytes.size());
    }
    // The buffers were rewritten behind the emulator's back, so translations of the previous
    // contents have to go.
    s.flush_code();
    // Verdicts on loops belong to the old code for the same reason.
    std::fill(s.loops.begin(), s.loops.end(), LoopInfo{});
    s.rcc.reset();
    s.flash_if.reset();
    for (auto& g : s.gpio) g->reset();
    s.rcc.reset();  // re-applies the clock gates to the ports
    s.systick.reset();
    s.scb.reset();
    s.nvic.reset();
    s.fsmc.reset();
    s.lcd.reset();
    s.ads.reset();
    s.leds.reset();
    // Comes after the device resets, so the trace records reset levels; it does nothing on later
    // power-ons.
    s.vcd_initial();
    s.retired = s.extra = s.skipped = 0;
    s.active.clear();
    s.pending_fault.reset();
    s.mmio_fault.reset();
    s.lockup = false;
    s.hit_break = s.returned = false;

    // The array's symbol gives both base and size. Without it both are 0, and stack_high_water()
    // reports 0.
    if (auto st = elf_->find("pulStack")) {
        stack_base_ = st->value;
        stack_size_ = st->size;
    } else {
        stack_base_ = stack_size_ = 0;
    }
    s.stray_count = 0;
    s.strays.clear();
    if (cfg_.check_ram_writes) {
        auto sdata = elf_->find("_sdata");
        // The permitted range runs from the start of initialised data to the top of the stack; a
        // missing symbol widens it to that end of RAM.
        s.own_lo = sdata ? sdata->value : kRamBase;
        s.own_hi = stack_size_ ? stack_base_ + stack_size_ : kRamBase + kRamSize;
        // The hook outlives a power-on and reads the range from Impl, so it is added once; a
        // second one would count each stray write twice.
        if (!s.h_ramw)
            check(uc_hook_add(s.uc, &s.h_ramw, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::on_ram_write), &s,
                              kRamBase, kRamBase + kRamSize - 1),
                  "RAM write hook");
    }
    uint32_t sp, pc;
    // As on a Cortex-M reset, the first word of flash is the initial stack pointer and the second
    // the address of the reset routine.
    std::memcpy(&sp, &s.flash[0], 4);
    std::memcpy(&pc, &s.flash[4], 4);
    s.set_reg(UC_ARM_REG_SP, sp);
    s.set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    s.set_reg(UC_ARM_REG_XPSR, 1u << 24);
    s.set_reg(UC_ARM_REG_PRIMASK, 0);
    s.set_reg(UC_ARM_REG_CONTROL, 0);
    s.set_reg(UC_ARM_REG_PC, pc | 1);
}

uint32_t Board::symbol(const std::string& name) const {
    if (!elf_) throw Error("no firmware loaded");
    auto s = elf_->find(name);
    if (!s) throw Error(elf_->path() + ": no symbol '" + name + "'");
    return s->value;
}

void Board::run_to_main(uint64_t max_cycles) {
    Impl& s = *impl_;
    // Symbols of Thumb functions have bit 0 set, but on_code() sees even addresses.
    s.break_addr = symbol("main") & ~1u;
    StopReason r = s.run(s.now() + max_cycles, nullptr, 0);
    s.break_addr = 1;
    if (r == StopReason::Fault) throw Error("fault before main: " + fault_->kind + " at " + describe_pc(fault_->pc));
    // No condition was passed to run(), so Condition can only mean that the address was reached.
    // The CPU then stands before the first instruction of main.
    if (r != StopReason::Condition) throw Error("the reset routine did not reach main");
}

uint32_t Board::call(const std::string& function, std::initializer_list<uint32_t> args, uint64_t max_cycles) {
    return call_at(symbol(function), std::vector<uint32_t>(args), max_cycles, function);
}

uint32_t Board::call_at(uint32_t fn, const std::vector<uint32_t>& a, uint64_t max_cycles, const std::string& function) {
    Impl& s = *impl_;
    // The call borrows the firmware's CPU and stack; SP and PC are put back after a normal return,
    // while the argument registers are not. When an Error is thrown, the CPU stays where the run
    // ended, which allows a look at the failure.
    uint32_t saved_sp = s.reg(UC_ARM_REG_SP), saved_pc = s.reg(UC_ARM_REG_PC);
    uint32_t sp = saved_sp;
    // Arguments past the fourth go on the stack, which stays 8-byte aligned at the call.
    if (a.size() > 4) {
        uint32_t extra = static_cast<uint32_t>(a.size() - 4) * 4;
        // With SP at 0x20001000, five arguments need 4 bytes and six need 8; rounding down gives
        // 0x20000FF8 in both cases, with the fifth argument at SP itself.
        sp = (sp - extra) & ~7u;
        for (size_t i = 4; i < a.size(); ++i) write32(sp + 4 * static_cast<uint32_t>(i - 4), a[i]);
    } else {
        sp &= ~7u;
    }
    const int regs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    for (size_t i = 0; i < a.size() && i < 4; ++i) s.set_reg(regs[i], a[i]);
    s.set_reg(UC_ARM_REG_SP, sp);
    s.set_reg(UC_ARM_REG_LR, kReturnTrap | 1);
    s.set_reg(UC_ARM_REG_PC, fn | 1);
    StopReason r = s.run(s.now() + max_cycles, nullptr, 0);
    if (r == StopReason::Fault)
        throw Error(function + ": fault: " + fault_->kind + " at " + describe_pc(fault_->pc));
    // Interrupts are served during the call and their cycles count towards the limit.
    if (r != StopReason::Returned) throw Error(function + ": did not return within " + std::to_string(max_cycles) + " cycles");
    uint32_t ret = s.reg(UC_ARM_REG_R0);
    s.set_reg(UC_ARM_REG_SP, saved_sp);
    s.set_reg(UC_ARM_REG_PC, saved_pc | 1);
    return ret;
}

StopReason Board::run_cycles(uint64_t cycles) { return impl_->run(impl_->now() + cycles, nullptr, 0); }

StopReason Board::run_for_seconds(double seconds) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(seconds >= 0)) throw Error("negative run time");
    return run_until(nullptr, seconds, 0);
}

StopReason Board::run_until(const std::function<bool()>& cond, double timeout_s, double check_s) {
    Impl& s = *impl_;
    if (!(timeout_s >= 0)) throw Error("negative run time");
    // Virtual picoseconds are 64-bit: about 200 days of virtual time.
    if (timeout_s > 1e7) throw Error("run time above 10,000,000 s");
    uint64_t end_ps = clock_.ps() + static_cast<uint64_t>(timeout_s * 1e12);
    for (;;) {
        // The frequency may change during the run: re-aim at the end time in slices.
        uint64_t slice = clock_.cycles_until_ps(end_ps);
        // At least one cycle, since run() reads 0 as no periodic check. At 72 MHz an interval of 2
        // ms becomes about 144,000 cycles.
        uint64_t check = check_s > 0 ? std::max<uint64_t>(1, static_cast<uint64_t>(check_s * clock_.hz())) : 0;
        // Limits a chunk to about 10 ms at the current frequency, 720,001 cycles at 72 MHz, which
        // bounds how long an outdated conversion is used.
        uint64_t chunk = std::min<uint64_t>(slice, static_cast<uint64_t>(clock_.hz()) / 100 + 1);
        if (slice == 0) return StopReason::Time;
        StopReason r = s.run(s.now() + chunk, cond, check);
        // Time here means that the chunk ended, not the whole wait; the other reasons go straight
        // to the caller.
        if (r != StopReason::Time) return r;
    }
}

uint32_t Board::read32(uint32_t addr) {
    uint32_t v = 0;
    read_block(addr, &v, 4);
    return v;
}
uint16_t Board::read16(uint32_t addr) {
    uint16_t v = 0;
    read_block(addr, &v, 2);
    return v;
}
uint8_t Board::read8(uint32_t addr) {
    uint8_t v = 0;
    read_block(addr, &v, 1);
    return v;
}
void Board::write32(uint32_t addr, uint32_t v) { write_block(addr, &v, 4); }
void Board::write16(uint32_t addr, uint16_t v) { write_block(addr, &v, 2); }
void Board::write8(uint32_t addr, uint8_t v) { write_block(addr, &v, 1); }

void Board::read_block(uint32_t addr, void* out, size_t n) {
    if (uc_mem_read(impl_->uc, addr, out, n) != UC_ERR_OK) throw Error("read of unmapped memory at " + hex(addr));
}
void Board::write_block(uint32_t addr, const void* in, size_t n) {
    Impl& s = *impl_;
    // Flash is read-only to the firmware but not to the test bench.
    if (addr >= kFlashBase && addr + n <= kFlashBase + kFlashSize) {
        // The CPU sees the copied bytes at once, but translated blocks and loop verdicts made from
        // the old ones must be dropped.
        std::memcpy(&s.flash[addr - kFlashBase], in, n);
        uc_ctl_remove_cache(s.uc, addr, addr + static_cast<uint32_t>(n));
        std::fill(s.loops.begin(), s.loops.end(), LoopInfo{});
        return;
    }
    if (uc_mem_write(s.uc, addr, in, n) != UC_ERR_OK) throw Error("write of unmapped memory at " + hex(addr));
}

uint32_t Board::reg(int r) { return impl_->reg(r); }
void Board::set_reg(int r, uint32_t v) { impl_->set_reg(r, v); }
uint32_t Board::pc() { return impl_->reg(UC_ARM_REG_PC); }

GpioPort& Board::gpio(char port) {
    if (port < 'A' || port > 'G') throw Error(std::string("no GPIO port ") + port);
    return *impl_->gpio[port - 'A'];
}
Rcc& Board::rcc() { return impl_->rcc; }
FlashIf& Board::flash_if() { return impl_->flash_if; }
SysTick& Board::systick() { return impl_->systick; }
Scb& Board::scb() { return impl_->scb; }
Nvic& Board::nvic() { return impl_->nvic; }
Fsmc& Board::fsmc() { return impl_->fsmc; }
Ili9320& Board::lcd() { return impl_->lcd; }
Ads7843& Board::touch() { return impl_->ads; }
Panel& Board::panel() { return impl_->panel; }
Stylus& Board::stylus() { return impl_->stylus; }
Leds& Board::leds() { return impl_->leds; }

uint32_t Board::stack_high_water() {
    if (!stack_size_) return 0;
    Impl& s = *impl_;
    // The stack grows downwards, so the first word from the bottom that lost its paint marks the
    // deepest use. In a 1,024-byte stack first changed at offset 256, the result is 768. A word
    // that was written with the paint value looks unused.
    for (uint32_t a = stack_base_; a < stack_base_ + stack_size_; a += 4)
        if (s.ram32(a) != cfg_.ram_paint) return stack_base_ + stack_size_ - a;
    return 0;
}

void Board::on_call(const std::string& name, std::function<void()> fn) {
    uint32_t a = symbol(name) & ~1u;
    if (a < kFlashBase || a >= kFlashBase + kFlashSize) throw Error(name + " is not a function in flash");
    // A flag per halfword lets on_code() pass over unwatched addresses without a map lookup.
    impl_->watched[(a - kFlashBase) / 2] = 1;
    impl_->entries.try_emplace(a, 0);
    // The callback is optional; without one the entries are still counted for calls(). Several
    // callbacks on one function run in the order they were added.
    if (fn) impl_->watchers[a].push_back(std::move(fn));
    // Blocks already translated would not report their entry.
    impl_->flush_code();
}

uint64_t Board::calls(const std::string& name) const {
    // A function that was never given to on_call() reads 0, however often it ran, while an unknown
    // name makes symbol() throw.
    auto it = impl_->entries.find(symbol(name) & ~1u);
    return it == impl_->entries.end() ? 0 : it->second;
}

uint64_t Board::stray_write_count() const { return impl_->stray_count; }
const std::vector<StrayWrite>& Board::stray_writes() const { return impl_->strays; }

uint64_t Board::instructions() const { return impl_->retired; }
uint64_t Board::fast_forwarded() const { return impl_->skipped; }
// Only latches the request; take_pending() acts on it at the next pass of the run loop.
void Board::raise_nmi() { impl_->scb.nmi_pending = true; }

std::string Board::describe_pc(uint32_t pc) const { return elf_ ? elf_->describe(pc) : hex(pc); }

}  // namespace vb
