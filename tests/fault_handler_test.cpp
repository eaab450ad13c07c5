// Faults run the firmware's own handlers, as on silicon: a program of our own
// (tests/targets/fault_report.cpp) faults on purpose, case after case, and its
// handlers print the fault status and the stacked PC through semihosting; the
// last one exits with a status of its own. Run as a user types it, on the
// board and on QEMU's Cortex-M3. And the ends of a run a fault makes: a
// lock-up, --stop-on-fault, a handler that never returns.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "board/board.h"
#include "io/elf.h"
#include "support/paths.h"
#include "support/shell.h"

namespace {

using testing_shell::run;

// One handler's report: "case NAME: HANDLER CFSR x HFSR x BFAR x MMFAR x PC x".
struct Report {
    std::string handler, cfsr, hfsr, bfar, mmfar;
    uint32_t pc = 0;
};

std::map<std::string, Report> reports(const std::string& out) {
    std::map<std::string, Report> r;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        char kind[8], name[40], handler[16], cfsr[12], hfsr[12], bfar[12], mmfar[12];
        unsigned pc = 0;
        if (std::sscanf(line.c_str(), "%7s %39[^:]: %15s CFSR %11s HFSR %11s BFAR %11s MMFAR %11s PC %x", kind, name,
                        handler, cfsr, hfsr, bfar, mmfar, &pc) == 8)
            r[std::string(kind) + " " + name] = {handler, cfsr, hfsr, bfar, mmfar, pc};
    }
    return r;
}

struct Expected {
    const char* name;
    const char* handler;
    const char* cfsr;
    const char* hfsr;
    const char* bfar;     // "-": BFARVALID clear
    const char* at;       // the symbol the stacked PC is at (null: the address below)
    uint32_t offset;      // from it
    bool qemu_differs;    // QEMU models no write buffer (see the store case)
};

// CFSR: MMFSR IACCVIOL 0x01; BFSR PRECISERR 0x0200 with BFARVALID 0x8000, IMPRECISERR 0x0400;
// UFSR UNDEFINSTR 0x10000, UNALIGNED 0x1000000, DIVBYZERO 0x2000000. HFSR FORCED 0x40000000.
const Expected kCases[] = {
    {"case load", "HardFault", "00008200", "40000000", "30000000", "fault_load", 0, false},  // BusFault off: escalated
    {"case load-busfault", "BusFault", "00008200", "00000000", "30000000", "fault_load", 0, false},
    // The store goes through the write buffer: the instruction completes, and its
    // bus error is imprecise (no BFAR), returning after it (PM0056 4.4.12
    // IMPRECISERR, the Cortex-M3 TRM's write buffer). QEMU takes it precisely.
    {"case store-busfault", "BusFault", "00000400", "00000000", "-", "fault_store", 2, true},
    {"case udf", "HardFault", "00010000", "40000000", "-", "fault_udf", 0, false},
    {"case div0-usagefault", "UsageFault", "02000000", "00000000", "-", "fault_div", 0, false},
    {"case unaligned-usagefault", "UsageFault", "01000000", "00000000", "-", "fault_load", 0, false},
    // Execution from the peripheral region, execute-never: MemManage, no MMFAR.
    {"case exec-memmanage", "MemManage", "00000001", "00000000", "-", nullptr, 0x40000000, false},
    {"case exec", "HardFault", "00000001", "40000000", "-", nullptr, 0x40000000, false},
    {"case udf-basepri", "HardFault", "00010000", "40000000", "-", "fault_udf", 0, false},  // masked: escalated
    {"crash load", "HardFault", "00008200", "40000000", "30000000", "fault_load", 0, false},
};

// Unicorn models neither the CCR traps nor the execute-never regions (and in
// lockstep differs there): the table is our engine's.
bool unicorn() { return vb::default_engine() != vb::EngineKind::Thumb; }

std::string vboard_run(const std::string& target, const std::string& args) {
    return testing_paths::vboard_bin() + " run " + testing_paths::target_elf(target) + " " + args;
}

// Each case reaches the handler silicon takes, with the status registers and
// the stacked PC it would have, and the run goes on; the crash report's
// handler ends the program with its own status, 42, which is vboard's.
TEST(FaultHandler, EachFaultRunsTheHandlerSiliconTakes) {
    if (unicorn()) GTEST_SKIP() << "our engine only";
    const vb::ElfImage elf = vb::ElfImage::load(testing_paths::target_elf("fault_report"), vb::Board::memory_map());
    const auto board = run(vboard_run("fault_report", "--semihosting 2>/dev/null"));
    EXPECT_EQ(board.status, 42) << board.out;
    const auto got = reports(board.out);
    EXPECT_EQ(got.size(), std::size(kCases)) << board.out;
    for (const Expected& e : kCases) {
        SCOPED_TRACE(e.name);
        auto it = got.find(e.name);
        ASSERT_NE(it, got.end()) << board.out;
        const Report& r = it->second;
        EXPECT_EQ(r.handler, e.handler);
        EXPECT_EQ(r.cfsr, e.cfsr);
        EXPECT_EQ(r.hfsr, e.hfsr);
        EXPECT_EQ(r.bfar, e.bfar);
        EXPECT_EQ(r.mmfar, "-") << "no MPU: MMARVALID stays clear";
        const uint32_t at = e.at ? static_cast<uint32_t>(elf.find(e.at)->value & ~1u) : 0;
        EXPECT_EQ(r.pc, at + e.offset) << "the stacked PC";
    }
}

// Each fault once on standard error as it happens, with its time, PC, CFSR and
// HFSR; the summary gives the first and the count.
TEST(FaultHandler, EachFaultIsReportedOnceAndCounted) {
    if (unicorn()) GTEST_SKIP() << "our engine only";
    const auto err = run(vboard_run("fault_report", "--semihosting 2>&1 >/dev/null"));
    size_t lines = 0;
    for (size_t at = 0; (at = err.out.find("vboard: fault at ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, std::size(kCases)) << err.out;
    EXPECT_NE(err.out.find("s: bus error: read of 0x30000000 at case_load+0x0 (0x"), std::string::npos) << err.out;
    EXPECT_NE(err.out.find("CFSR 0x00008200, HFSR 0x40000000; into hard_fault\n"), std::string::npos) << err.out;
    EXPECT_NE(err.out.find("  FAULT            bus error: read of 0x30000000 at case_load+0x0"), std::string::npos)
        << err.out;
    EXPECT_NE(err.out.find("; 10 faults in all\n"), std::string::npos) << err.out;
    EXPECT_NE(err.out.find("  exit status      42 (semihosting)"), std::string::npos) << err.out;
    // Without the program's own status, a fault makes the run's status 3.
    const auto plain = run(vboard_run("fault_report", "--semihosting --stop-on-fault >/dev/null 2>&1"));
    EXPECT_EQ(plain.status, 3);
}

// QEMU's Cortex-M3 agrees, but on the buffered store, which it takes precisely
// (PRECISERR with BFAR, at the store).
TEST(FaultHandler, SameReportsAsQemu) {
    if (run("command -v qemu-system-arm").status != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    if (unicorn()) GTEST_SKIP() << "our engine only";
    const auto board = run(vboard_run("fault_report", "--semihosting 2>/dev/null"));
    const auto qemu = run("timeout 60 qemu-system-arm -M stm32vldiscovery -nographic -monitor none -serial none "
                          "-semihosting -kernel " + testing_paths::target_elf("fault_report") + " 2>/dev/null");
    EXPECT_EQ(qemu.status, 42) << qemu.out;
    const auto ours = reports(board.out), theirs = reports(qemu.out);
    ASSERT_EQ(theirs.size(), std::size(kCases)) << qemu.out;
    for (const Expected& e : kCases) {
        SCOPED_TRACE(e.name);
        const Report &a = ours.at(e.name), &b = theirs.at(e.name);
        EXPECT_EQ(a.handler, b.handler);
        EXPECT_EQ(a.hfsr, b.hfsr);
        if (e.qemu_differs) {
            EXPECT_EQ(b.cfsr, "00008200");
            EXPECT_EQ(b.pc + 2, a.pc);
            continue;
        }
        EXPECT_EQ(a.cfsr, b.cfsr);
        EXPECT_EQ(a.bfar, b.bfar);
        EXPECT_EQ(a.pc, b.pc);
    }
}

// A fault in the HardFault handler locks the core up: the run ends there,
// named as a lock-up, with status 3.
TEST(FaultHandler, LockupEndsTheRun) {
    const auto r = run(vboard_run("fault_lockup", "--semihosting --seconds 5 2>&1"));
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("undefined instruction in the HardFault handler at hard_fault+0x0 (0x"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; the core locked up\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  lock-up          at 0.000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("which ended the run"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  virtual time     0.000 s"), std::string::npos) << "not run on to 5 s\n" << r.out;

    vb::Board b;
    b.load_elf(testing_paths::target_elf("fault_lockup"));
    EXPECT_EQ(b.run_for_seconds(1), vb::StopReason::Lockup);
    ASSERT_TRUE(b.lockup());
    EXPECT_EQ(b.lockup()->pc, b.symbol("hard_fault") & ~1u);
    EXPECT_EQ(b.fault_count(), 2u) << "the bus error, then the fault in its handler";
    EXPECT_EQ(b.run_for_seconds(1), vb::StopReason::Lockup) << "for good";
    EXPECT_TRUE(b.run_ended());
    // FAULTMASK raises the priority to -1: there too, nothing can take a fault.
    vb::Board m;
    m.load_elf(testing_paths::target_elf("isa"));
    m.set_reg(vb::Reg::FAULTMASK, 1);
    EXPECT_THROW(m.call("fault_udf"), vb::Error);
    ASSERT_TRUE(m.lockup());
    EXPECT_EQ(m.lockup()->kind, "undefined instruction with FAULTMASK set");
    EXPECT_EQ(m.exceptions_taken(3), 0u);
}

// --stop-on-fault ends the run at the first fault, its handler entered but not
// run: the program prints nothing; status 3.
TEST(FaultHandler, StopOnFaultEndsBeforeTheHandler) {
    const auto r = run(vboard_run("fault_report", "--semihosting --stop-on-fault 2>&1"));
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.out.find("case "), std::string::npos) << "no handler ran\n" << r.out;
    EXPECT_NE(r.out.find("  run              ended at the fault, before its handler ran"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; 1 fault in all"), std::string::npos) << r.out;

    vb::BoardConfig cfg;
    cfg.stop_on_fault = true;
    vb::Board b(cfg);
    b.load_elf(testing_paths::target_elf("fault_report"));
    EXPECT_EQ(b.run_for_seconds(1), vb::StopReason::Fault);
    EXPECT_EQ(b.pc(), b.symbol("hard_fault") & ~1u) << "at the handler's first instruction";
    EXPECT_EQ(b.fault()->hfsr, 1u << 31) << "DEBUGEVT: the start-up's first semihosting BKPT, with no host to answer";
    EXPECT_TRUE(b.run_ended());
}

// The demo's handlers are endless loops: a fault lands there and the firmware
// hangs, which the summary says beside the fault.
TEST(FaultHandler, DemoHangsInItsHandler) {
    vb::Board b;
    b.load_elf(testing_paths::firmware_elf());
    b.run_to_main();
    const uint32_t code = 0x2000C000;
    const uint16_t udf = 0xDE00;
    b.write_block(code, &udf, 2);
    b.set_reg(vb::Reg::PC, code | 1);
    EXPECT_EQ(b.run_for_seconds(0.01), vb::StopReason::Time) << "the run goes on";
    ASSERT_TRUE(b.fault());
    EXPECT_EQ(b.fault()->pc, code);
    EXPECT_EQ(b.fault()->vector, 3);
    uint64_t since = 0;
    EXPECT_EQ(b.core().fault_handler_active(&since), 3);
    EXPECT_EQ(since, b.fault()->ps);
    EXPECT_EQ(b.handler_name(3), "HardFault_Handler");
    EXPECT_EQ(b.fault_count(), 1u);
    EXPECT_FALSE(b.run_ended());
}

// An exception return whose frame cannot be read (the handler moved MSP off
// RAM) is a BusFault, UNSTKERR, taken on that frame: HardFault with FORCED
// while BusFault is disabled, and no lock-up (the context returned to runs at
// thread priority). Code and a vector table of a few words in RAM.
TEST(FaultHandler, UnstackingErrorIsABusFault) {
    vb::Board b;
    b.load_elf(testing_paths::target_elf("isa"));
    constexpr uint32_t kThread = 0x20001000, kSvc = 0x20001010, kHard = 0x20001020, kTable = 0x20001100;
    const uint16_t thread[] = {0xDF00, 0xE7FE};                                 // svc 0; b .
    const uint16_t svc[] = {0x2003, 0x0700, 0xF380, 0x8808, 0x4770};           // MSP = 0x30000000; bx lr
    const uint16_t hard[] = {0xE7FE};                                           // b .
    b.write_block(kThread, thread, sizeof thread);
    b.write_block(kSvc, svc, sizeof svc);
    b.write_block(kHard, hard, sizeof hard);
    b.write32(kTable + 4 * 3, kHard | 1);
    b.write32(kTable + 4 * 11, kSvc | 1);
    b.write32(0xE000ED08, kTable);  // VTOR
    b.set_reg(vb::Reg::PC, kThread | 1);
    EXPECT_EQ(b.run_for_seconds(0.001), vb::StopReason::Time);
    ASSERT_TRUE(b.fault());
    EXPECT_EQ(b.fault()->cfsr, 1u << 11) << b.fault()->kind;
    EXPECT_EQ(b.fault()->hfsr, 1u << 30);
    EXPECT_EQ(b.fault()->vector, 3);
    EXPECT_FALSE(b.lockup());
    EXPECT_EQ(b.core().fault_handler_active(), 3);
    EXPECT_EQ(b.pc(), kHard);
}

}  // namespace
