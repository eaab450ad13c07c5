// The Cortex-M3's exception model and system registers, probed by a bare-metal
// program of our own (tests/targets/exceptions.cpp): each probe tests one
// behaviour and leaves its result in RAM or returns it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/paths.h"
#include "support/shell.h"
#include "board/board.h"
#include "io/error.h"

namespace {

std::unique_ptr<vb::Board> probes(vb::CycleModel model = vb::CycleModel::Manual) {
    vb::BoardConfig cfg;
    cfg.cycle_model = model;
    auto b = std::make_unique<vb::Board>(cfg);
    b->load_elf(testing_paths::target_elf("exceptions"));
    return b;
}

struct Probe {
    const char* name;
    const char* function;
    uint32_t arg;
    uint32_t expected;
    const char* why;
    // Unicorn keeps its exclusive monitor across the core's exception entry and
    // return (no way to reach it from outside): our engine only, and not in
    // lockstep, where Unicorn replays each step with its own monitor.
    bool ours_only = false;
};

const Probe kProbes[] = {
    {"SamePriority", "probe_same_priority", 0, 0x0E0F, "PendSV (14) before SysTick (15)"},
    {"Cpsie", "probe_cpsie", 0, 1, "taken before the instruction after CPSIE and ISB"},
    {"Basepri", "probe_basepri", 0, 0x0001, "masked by BASEPRI 0x40, taken as it clears"},
    {"Faultmask", "probe_faultmask", 0, 0x0001, "masked by FAULTMASK, taken as it clears"},
    {"PrigroupPreempts", "probe_prigroup", 0, 0x0E100E, "PRIGROUP 0: IRQ0 (0x40) preempts PendSV (0x60)"},
    {"PrigroupSameGroup", "probe_prigroup", 5, 0x0E0E10, "PRIGROUP 5: one group, no preemption"},
    {"Spsel", "probe_spsel", 0, 0x0002, "SPSEL 0 inside the handler, 1 again after"},
    {"Exclusive", "probe_exclusive", 0, 1, "an exception clears the monitor: STREX fails", true},
    {"Stir", "probe_stir", 0, 0x0110, "STIR 0 runs IRQ0 once"},
    {"FlashSize", "probe_flash_size", 0, 0x0200, "512 KB"},
    {"HseKeptWhileInUse", "probe_hse_in_use", 0, 0x10, "HSEON stays set while HSE is SYSCLK, clears after"},
    {"CirReadyFlagNeedsItsEnable", "probe_cir_ready_flag", 0, 0x0008, "HSERDYF only with HSERDYIE"},
    {"Apb2Reset", "probe_apb2_reset", 0, 0x00080001, "IOPBRST reads back and resets port B"},
    {"GpioLock", "probe_gpio_lock", 0, 0x0111, "LCKK reads 0 then 1, the locked fields stay, a reset unlocks"},
    {"SleepOnExit", "probe_sleep_on_exit", 1, 0x0300, "three ticks, no thread pass between them", true},
    {"NoSleepOnExit", "probe_sleep_on_exit", 0, 0x0301, "the thread runs between the ticks"},
    {"Shpr1", "probe_shpr", 1, 0x00F0F0F0, "MemManage, BusFault, UsageFault; byte 3 reserved"},
    {"Shpr2", "probe_shpr", 2, 0xF0000000, "SVCall only"},
    {"Shpr3", "probe_shpr", 3, 0xF0F000F0, "DebugMonitor, PendSV, SysTick; byte 1 reserved"},
    {"IcsrInHandler", "probe_icsr", 0, 2, "PendSV, then SysTick"},
    {"SvcPendedBySoftware", "probe_svc_pended", 0, 0x10, "SHCSR.SVCALLPENDED pends SVCall: taken once, then clear"},
    {"BitBand", "probe_bit_band", 0, 0x00200105, "RAM word 0x20 (bit 5 set, bit 8 cleared), reads 1 and 0; CRL 0x5"},
};

class ExceptionModel : public ::testing::TestWithParam<Probe> {};

TEST_P(ExceptionModel, BehavesAsTheCortexM3) {
    const Probe& p = GetParam();
    if (p.ours_only && vb::default_engine() != vb::EngineKind::Thumb) GTEST_SKIP() << "our engine only";
    auto b = probes();
    EXPECT_EQ(b->call(p.function, {p.arg}), p.expected) << p.why;
}

INSTANTIATE_TEST_SUITE_P(Probes, ExceptionModel, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return std::string(info.param.name); });

// Inside PendSV with SysTick pending: VECTACTIVE 14, RETTOBASE, VECTPENDING 15,
// PENDSTSET; SHCSR's PENDSVACT.
TEST(ExceptionModelDetail, IcsrAndShcsrInsideAHandler) {
    auto b = probes();
    b->call("probe_icsr");
    EXPECT_EQ(b->var32("icsr_seen"), 1u << 26 | 15u << 12 | 1u << 11 | 14u);
    EXPECT_EQ(b->var32("shcsr_seen"), 1u << 10);
}

// WFI sleeps until an exception: SysTick's, 10,000 cycles after it starts; WFE
// with an event registered (SEV) goes straight on.
TEST(ExceptionModelDetail, WfiSleepsUntilAnExceptionAndWfeTakesAnEvent) {
    if (vb::default_engine() == vb::EngineKind::Unicorn) GTEST_SKIP() << "Unicorn runs WFI as a NOP";
    auto b = probes();
    const uint32_t r = b->call("probe_wfi");
    EXPECT_EQ(r >> 24, 1u) << "SysTick's handler ran";
    EXPECT_NEAR(static_cast<double>(r & 0xFFFFFF), 10000.0, 100.0);
    EXPECT_LT(b->call("probe_wfe_after_sev"), 20u);
}

// The handler gets EXC_RETURN for thread mode on the process stack.
TEST(ExceptionModelDetail, SvcFromTheProcessStack) {
    auto b = probes();
    b->call("probe_spsel");
    EXPECT_EQ(b->var32("svc_lr"), 0xFFFFFFFDu);
    EXPECT_EQ(b->var32("svc_count"), 1u);
}

// An SVC that cannot be taken (PRIMASK set) is a HardFault, FORCED; its handler does not run.
TEST(ExceptionModelDetail, MaskedSvcEscalates) {
    auto b = probes();
    EXPECT_THROW(b->call("probe_svc_masked"), vb::Error);
    ASSERT_TRUE(b->fault());
    EXPECT_EQ(b->fault()->hfsr, 1u << 30);
    EXPECT_EQ(b->fault()->cfsr, 0u);
    EXPECT_EQ(b->var32("svc_count"), 0u);
    EXPECT_EQ(b->exceptions_taken(3), 1u);
    EXPECT_EQ(b->exceptions_taken(11), 0u);
}

struct FaultProbe {
    const char* name;
    const char* function;
    uint32_t arg;
    int handler;      // the exception taken
    uint32_t cfsr, hfsr;
    // Unicorn models neither the CCR traps nor a stacked T bit: our engine only.
    bool ours_only = false;
};
const FaultProbe kFaultProbes[] = {
    {"BkptWithoutDebugger", "probe_bkpt", 0, 3, 0, 1u << 31},                 // DEBUGEVT
    {"UsageFaultEnabled", "probe_usage_enabled", 0, 6, 1u << 16, 0},         // UNDEFINSTR, its own handler
    {"DivideByZeroTrap", "probe_div0_trap", 0, 3, 1u << 25, 1u << 30, true},  // DIVBYZERO, FORCED
    {"UnalignedTrap", "probe_unalign_trap", 0x20000101, 3, 1u << 24, 1u << 30, true},  // UNALIGNED
    {"ReturnToHandlerFromTheLast", "probe_bad_return", 0, 3, 1u << 18, 1u << 30},  // INVPC
    {"StackedTBitClear", "probe_t_clear", 0, 3, 1u << 17, 1u << 30, true},   // INVSTATE
};

class ExceptionFault : public ::testing::TestWithParam<FaultProbe> {};

TEST_P(ExceptionFault, TakesTheHandlerSiliconTakes) {
    const FaultProbe& p = GetParam();
    if (p.ours_only && vb::default_engine() != vb::EngineKind::Thumb) GTEST_SKIP() << "our engine only";
    auto b = probes();
    EXPECT_THROW(b->call(p.function, {p.arg}), vb::Error);
    ASSERT_TRUE(b->fault());
    EXPECT_EQ(b->fault()->cfsr, p.cfsr) << b->fault()->kind;
    EXPECT_EQ(b->fault()->hfsr, p.hfsr) << b->fault()->kind;
    EXPECT_EQ(b->exceptions_taken(p.handler), 1u);
    if (p.handler != 3) {
        EXPECT_EQ(b->exceptions_taken(3), 0u) << "no HardFault";
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, ExceptionFault, ::testing::ValuesIn(kFaultProbes),
                         [](const auto& info) { return std::string(info.param.name); });

// Late arrival: SysTick coming due while PendSV (lower) is being entered is
// taken first, on PendSV's frame, and PendSV stays pending; once PendSV's first
// instruction has run, SysTick preempts it. Of 40 passes a cycle apart, SysTick
// is due as PendSV's entry starts in one and within the entry's 12 cycles in 11 more.
TEST(ExceptionModelDetail, LateArrivalTakesTheHigherOneOnTheFrameAlreadyStacked) {
    for (const vb::CycleModel model : {vb::CycleModel::Manual, vb::CycleModel::Simple}) {
        auto b = probes(model);
        const uint32_t r = b->call("probe_late_arrival");
        const bool simple = model == vb::CycleModel::Simple;
        EXPECT_EQ(r >> 16, 12u) << "PendSV still pending in SysTick's handler" << (simple ? " (simple)" : "");
        // The rest preempted PendSV's handler, or (on Unicorn, which stops a
        // little later after a store) came due before PendSV was pended.
        EXPECT_GT(r >> 8 & 0xFF, 20u) << "PendSV active: preempted" << (simple ? " (simple)" : "");
        EXPECT_EQ((r >> 16) + (r >> 8 & 0xFF) + (r & 0xFF), 40u);
        EXPECT_EQ(b->exceptions_taken(14), 40u);
        EXPECT_EQ(b->exceptions_taken(15), 40u);
    }
}

// A stacking error (the process stack ends at the top of RAM): a BusFault,
// STKERR, derived from the entry; HardFault, FORCED, when BusFault is disabled.
// The more urgent of it and the SVC being entered is taken, the other pends.
struct StackingCase {
    const char* name;
    uint32_t setup;  // bit 0: BusFault enabled; bit 1: BusFault below SVCall
    int first;       // the handler entered
    uint32_t hfsr;
    bool svc_pends;  // SVCall left pending behind the fault
};
class StackingError : public ::testing::TestWithParam<StackingCase> {};

TEST_P(StackingError, IsAFaultDerivedFromTheEntry) {
    const StackingCase& c = GetParam();
    auto b = probes();
    EXPECT_THROW(b->call("probe_stacking_error", {c.setup}), vb::Error);
    ASSERT_TRUE(b->fault());
    EXPECT_EQ(b->fault()->cfsr, 1u << 12) << b->fault()->kind;
    EXPECT_EQ(b->fault()->hfsr, c.hfsr);
    EXPECT_EQ(b->exceptions_taken(c.first), 1u);
    EXPECT_EQ(b->read32(0xE000ED04) & 0x1FF, static_cast<uint32_t>(c.first)) << "VECTACTIVE";
    EXPECT_EQ(b->read32(0xE000ED24) >> 15 & 1, c.svc_pends ? 1u : 0u) << "SVCALLPENDED";
    // The frame pointer moved before the pushes: the process stack is 32 bytes down.
    EXPECT_EQ(b->core().reg(vb::Reg::PSP), 0x20010000u);
    if (c.first == 11) {
        // The SVC runs on the frame as it is; its return tail-chains into the
        // pending BusFault without unstacking (which would fault again).
        EXPECT_EQ(b->read32(0xE000ED24) >> 14 & 1, 1u) << "BUSFAULTPENDED";
        b->run_cycles(5000);
        EXPECT_EQ(b->var32("svc_count"), 1u);
        EXPECT_EQ(b->exceptions_taken(5), 1u);
        EXPECT_EQ(b->read32(0xE000ED04) & 0x1FF, 5u);
    } else {
        EXPECT_EQ(b->exceptions_taken(11), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, StackingError,
                         ::testing::Values(StackingCase{"BusFaultAboveSvc", 1, 5, 0, true},
                                           StackingCase{"BusFaultDisabled", 0, 3, 1u << 30, true},
                                           StackingCase{"BusFaultBelowSvc", 3, 11, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// CYCCNT stands still until DEMCR.TRCENA powers the DWT, then counts every cycle.
TEST(ExceptionModelDetail, DwtCycleCounter) {
    auto b = probes();
    const uint32_t r = b->call("probe_dwt");
    EXPECT_EQ(r >> 16, 0u) << "no count without TRCENA";
    const uint32_t counted = r & 0xFFFF;
    EXPECT_GT(counted, 40u) << "ten passes of a loop through memory";
    EXPECT_LT(counted, 400u);
}

// The core's probes run from reset in one image that prints its results, on the
// board and on QEMU's Cortex-M3. They agree but in SHPR: QEMU's STM32F100 keeps
// all 8 priority bits, where the STM32F1 implements the top 4 (the board).
// `cmd`'s results: from its standard output, or from its standard error (QEMU
// writes the semihosting debug channel there).
std::map<std::string, uint32_t> run_results(const std::string& cmd, int& status, bool from_stderr = false) {
    const testing_shell::Result r = testing_shell::run(cmd + (from_stderr ? " 2>&1 >/dev/null" : " 2>/dev/null"));
    status = r.status;
    std::map<std::string, uint32_t> results;
    std::istringstream lines(r.out);
    std::string name, value;
    while (lines >> name >> value) results[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    return results;
}

TEST(ExceptionModelQemu, CoreProbesAgreeWithQemu) {
    // The image includes the exclusive-monitor probe, where Unicorn differs by design: lockstep would stop at it.
    if (vb::default_engine() == vb::EngineKind::Lockstep) GTEST_SKIP() << "not in lockstep";
    const std::string elf = testing_paths::target_elf("exception_runner");
    int board_status = -1;
    const auto board = run_results(testing_paths::vboard_bin() + " run " + elf + " --semihosting --quiet", board_status);
    EXPECT_EQ(board_status, 0);
    ASSERT_EQ(board.size(), 17u);
    EXPECT_EQ(board.at("same_priority"), 0x0E0Fu);
    EXPECT_EQ(board.at("icsr_seen"), 1u << 26 | 15u << 12 | 1u << 11 | 14u);
    if (std::system("command -v qemu-system-arm > /dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    int qemu_status = -1;
    const auto qemu = run_results("timeout 60 qemu-system-arm -M stm32vldiscovery -nographic -monitor none -serial none "
                                  "-semihosting -kernel " + elf,
                                  qemu_status, true);
    EXPECT_EQ(qemu_status, 0);
    ASSERT_EQ(qemu.size(), board.size());
    for (const auto& [name, value] : board) {
        // Unicorn keeps its exclusive monitor across exceptions (see kProbes).
        if (name == "exclusive" && vb::default_engine() != vb::EngineKind::Thumb) continue;
        const uint32_t theirs = qemu.at(name), mask = name.rfind("shpr", 0) == 0 ? 0xF0F0F0F0u : 0xFFFFFFFFu;
        EXPECT_EQ(value, theirs & mask) << name << ": QEMU 0x" << std::hex << theirs;
    }
}

}  // namespace
