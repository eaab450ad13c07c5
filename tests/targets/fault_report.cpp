// Faults as a program meets them: each case faults on purpose, and the handler
// it reaches prints what it found (the fault status registers and the stacked
// PC) through semihosting, clears them and resumes at the case's return. The
// last case is a crash report: the HardFault handler prints it and ends the
// program with a status of its own, 42.
//
// Built twice: FAULT_LOCKUP makes the HardFault handler fault itself (a lock-up).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
extern char __stack[];
void _start();
void reset() { _start(); }
void hard_fault();
void mem_manage();
void bus_fault();
void usage_fault();
void on_fault(uint32_t* frame, uint32_t vector);
// The cases, in assembly below: each returns to its caller unless it faults.
uint32_t case_load(uint32_t addr);
void case_store(uint32_t addr);
void case_udf();
uint32_t case_div(uint32_t n, uint32_t d);
void case_exec(uint32_t target);
}

namespace {

inline volatile uint32_t& reg(uint32_t a) { return *reinterpret_cast<volatile uint32_t*>(a); }
constexpr uint32_t CCR = 0xE000ED14, SHPR1 = 0xE000ED18, SHCSR = 0xE000ED24, CFSR = 0xE000ED28, HFSR = 0xE000ED2C,
                   MMFAR = 0xE000ED34, BFAR = 0xE000ED38;
constexpr uint32_t kMemFaultEna = 1u << 16, kBusFaultEna = 1u << 17, kUsgFaultEna = 1u << 18;
constexpr uint32_t kUnalignTrp = 1u << 3, kDiv0Trp = 1u << 4;
// Reserved address space (a bus error) and the peripheral region (execute-never).
constexpr uint32_t kNothing = 0x30000000, kPeripheral = 0x40000000;

using Vector = void (*)();
struct Table {
    char* sp;
    Vector entries[15];
};

const char* current = "none";
bool last = false;

void set_basepri(uint32_t v) { asm volatile("msr basepri, %0" ::"r"(v) : "memory"); }

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) const Table vector_table = {
    __stack,
    {reset, nullptr, hard_fault, mem_manage, bus_fault, usage_fault, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr}};

// Each handler hands its frame (on the main stack) and its vector to on_fault.
#define FAULT_ENTRY(name, vector) \
    extern "C" [[gnu::naked]] void name() { asm volatile("mov r0, sp\n movs r1, #" #vector "\n b on_fault\n"); }
FAULT_ENTRY(mem_manage, 4)
FAULT_ENTRY(bus_fault, 5)
FAULT_ENTRY(usage_fault, 6)
#ifdef FAULT_LOCKUP
// A HardFault handler that faults in its turn: the core locks up.
extern "C" [[gnu::naked]] void hard_fault() { asm volatile(".short 0xde00\n"); }
#else
FAULT_ENTRY(hard_fault, 3)
#endif

asm(R"(
    .syntax unified
    .thumb
    .text
    .global case_load, fault_load
    .type case_load, %function
case_load:
fault_load:
    ldr r0, [r0]
    bx lr
    .global case_store, fault_store
    .type case_store, %function
case_store:
fault_store:
    str r0, [r0]
    nop
    bx lr
    .global case_udf, fault_udf
    .type case_udf, %function
case_udf:
fault_udf:
    .short 0xde00
    bx lr
    .global case_div, fault_div
    .type case_div, %function
case_div:
fault_div:
    udiv r0, r0, r1
    bx lr
    .global case_exec
    .type case_exec, %function
case_exec:
    push {r4, lr}
    blx r0
    pop {r4, pc}
)");

extern "C" void on_fault(uint32_t* frame, uint32_t vector) {
    static const char* const kNames[] = {"", "", "", "HardFault", "MemManage", "BusFault", "UsageFault"};
    reg(CCR) = reg(CCR) & ~(kUnalignTrp | kDiv0Trp);  // newlib's printf makes unaligned accesses
    const uint32_t cfsr = reg(CFSR), hfsr = reg(HFSR), bfar = reg(BFAR), mmfar = reg(MMFAR);
    char b[12] = "-", m[12] = "-";
    if (cfsr & (1u << 15)) std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(bfar));
    if (cfsr & (1u << 7)) std::snprintf(m, sizeof m, "%08lx", static_cast<unsigned long>(mmfar));
    std::printf("%s %s: %s CFSR %08lx HFSR %08lx BFAR %s MMFAR %s PC %08lx\n", last ? "crash" : "case", current,
                kNames[vector], static_cast<unsigned long>(cfsr), static_cast<unsigned long>(hfsr), b, m,
                static_cast<unsigned long>(frame[6]));
    if (last) {
        std::fflush(stdout);
        std::exit(42);
    }
    // Write one to clear; back to the case's caller.
    reg(CFSR) = cfsr;
    reg(HFSR) = hfsr;
    frame[6] = frame[5] & ~1u;
}

int main() {
    struct Setup {
        const char* name;
        uint32_t shcsr, ccr;
        void (*run)();
    };
    static const Setup kCases[] = {
        {"load", 0, 0, [] { case_load(kNothing); }},
        {"load-busfault", kBusFaultEna, 0, [] { case_load(kNothing); }},
        {"store-busfault", kBusFaultEna, 0, [] { case_store(kNothing); }},
        {"udf", 0, 0, [] { case_udf(); }},
        {"div0-usagefault", kUsgFaultEna, kDiv0Trp, [] { case_div(7, 0); }},
        {"unaligned-usagefault", kUsgFaultEna, kUnalignTrp, [] { case_load(0x20000101); }},
        {"exec-memmanage", kMemFaultEna, 0, [] { case_exec(kPeripheral | 1); }},
        {"exec", 0, 0, [] { case_exec(kPeripheral | 1); }},
        // UsageFault enabled, but BASEPRI holds its priority off: it escalates.
        {"udf-basepri", kUsgFaultEna, 0, [] {
             reg(SHPR1) = 0x80u << 16;
             set_basepri(0x40);
             case_udf();
             set_basepri(0);
             reg(SHPR1) = 0;
         }},
    };
    for (const Setup& c : kCases) {
        current = c.name;
        reg(SHCSR) = c.shcsr;
        reg(CCR) = (reg(CCR) & ~(kUnalignTrp | kDiv0Trp)) | c.ccr;
        c.run();
        reg(SHCSR) = 0;
        reg(CCR) = reg(CCR) & ~(kUnalignTrp | kDiv0Trp);
    }
    current = "load";
    last = true;
    case_load(kNothing);
    std::printf("not reached\n");
    return 1;
}
