// Probes of the Cortex-M3's exception model, one behaviour each: the test calls
// a probe and reads what it and the handlers left in RAM. HardFault stays a
// loop, so that a probe that must fault ends the board's run there.
#include <cstdint>

extern "C" {
extern char __stack[];
void reset();
void hard_fault();
void svc_handler();
void pendsv_handler();
void systick_handler();
void irq0_handler();
}

namespace {

using Vector = void (*)();
struct Table {
    char* sp;
    Vector entries[16 + 15];
};

// No start-up code runs (the tests call the probes directly): registers by
// address, state cleared by each probe.
inline volatile uint32_t& reg(uint32_t a) { return *reinterpret_cast<volatile uint32_t*>(a); }
constexpr uint32_t ICSR = 0xE000ED04, AIRCR = 0xE000ED0C, SHPR3 = 0xE000ED20, ISER0 = 0xE000E100,
                   ICER0 = 0xE000E180, ISPR0 = 0xE000E200, IPR0 = 0xE000E400, STIR = 0xE000EF00,
                   DEMCR = 0xE000EDFC, DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004;
constexpr uint32_t kPendSvSet = 1u << 28, kPendStSet = 1u << 26;

inline void isb() { asm volatile("isb" ::: "memory"); }
inline void cpsid_i() { asm volatile("cpsid i" ::: "memory"); }
inline void cpsie_i() { asm volatile("cpsie i" ::: "memory"); }

}  // namespace

extern "C" {
// What the handlers saw, in the order they ran.
volatile uint32_t order[8];
volatile uint32_t n_order;
volatile uint32_t svc_control, svc_lr, svc_count;
volatile uint32_t clear_t, bad_return;
volatile uint32_t read_regs, icsr_seen, shcsr_seen;
uint32_t process_stack[64];

void note(uint32_t what) {
    if (n_order < 8) order[n_order] = what;
    n_order = n_order + 1;
}

void pendsv_handler() {
    note(14);
    if (read_regs) {
        // SysTick pending behind the active PendSV, both at priority 0.
        reg(0xE000ED04) = 1u << 26;
        icsr_seen = reg(0xE000ED04);
        shcsr_seen = reg(0xE000ED24);
    }
    // Back to handler mode from the only active exception: INVPC.
    if (bad_return) asm volatile("ldr r0, =0xFFFFFFF1\n bx r0\n .ltorg" ::: "r0");
    if (reg(AIRCR) & 0x100 || (reg(IPR0) & 0xFF)) {
        // The group-priority probe: pend IRQ0 from inside and see whether it preempts.
        reg(ISER0) = 1;
        reg(ISPR0) = 1;
        isb();
        note(0x100 | 14);
    }
}
// Sleep-on-exit: what the thread had counted at each tick; the third tick
// clears SLEEPONEXIT, so that the thread runs again.
volatile uint32_t thread_passes, tick_seen[3], sleepy_ticks;

// Late arrival: what SysTick's handler saw of PendSV (bit 1 pending, bit 0 active).
volatile uint32_t late_probe, tick_state;

void systick_handler() {
    note(15);
    if (late_probe) {
        tick_state = (reg(0xE000ED04) >> 28 & 1) << 1 | (reg(0xE000ED24) >> 10 & 1);
        reg(0xE000E010) = 0;
        reg(0xE000ED04) = 1u << 25;  // PENDSTCLR: a short LOAD came due again meanwhile
    }
    if (sleepy_ticks < 3) {
        tick_seen[sleepy_ticks] = thread_passes;
        sleepy_ticks = sleepy_ticks + 1;
        if (sleepy_ticks == 3) reg(0xE000ED10) = 0;
    }
}
void irq0_handler() { note(16); }

[[gnu::naked]] void svc_handler() {
    asm volatile(
        // With clear_t set: the stacked xPSR's T bit cleared (INVSTATE on return).
        "ldr r1, =clear_t\n"
        "ldr r2, [r1]\n"
        "cbz r2, 1f\n"
        "ldr r0, [sp, #28]\n"
        "bic r0, r0, #0x01000000\n"
        "str r0, [sp, #28]\n"
        "1:\n"
        "mrs r0, control\n"
        "ldr r1, =svc_control\n"
        "str r0, [r1]\n"
        "ldr r1, =svc_lr\n"
        "str lr, [r1]\n"
        "ldr r1, =svc_count\n"
        "ldr r0, [r1]\n"
        "adds r0, #1\n"
        "str r0, [r1]\n"
        "bx lr\n"
        ".ltorg\n");
}

void hard_fault() {
    for (;;) {
    }
}

#ifndef PROBE_RUNNER
void reset() {
    for (;;) {
    }
}
#endif

__attribute__((section(".isr_vector"), used)) const Table vector_table = {
    __stack,
    {reset, hard_fault, hard_fault, hard_fault, hard_fault, hard_fault, nullptr, nullptr, nullptr, nullptr,
     svc_handler, hard_fault, nullptr, pendsv_handler, systick_handler, irq0_handler}};

static void clear() {
    n_order = 0;
    for (auto& o : order) o = 0;
    svc_control = 0;
    svc_lr = 0;
    svc_count = 0;
    clear_t = 0;
    bad_return = 0;
    read_regs = 0;
    late_probe = 0;
}

// PendSV (14) and SysTick (15) pending at the same priority: the lower number first.
uint32_t probe_same_priority() {
    clear();
    cpsid_i();
    reg(ICSR) = kPendSvSet | kPendStSet;
    cpsie_i();
    isb();
    return order[0] << 8 | order[1];
}

// A pending exception that CPSIE unmasks is taken before the instruction after the barrier.
uint32_t probe_cpsie() {
    clear();
    cpsid_i();
    reg(ICSR) = kPendSvSet;
    cpsie_i();
    isb();
    return n_order;
}

// BASEPRI masks PendSV at a lower priority; clearing it lets PendSV in at once.
uint32_t probe_basepri() {
    clear();
    reg(SHPR3) = 0x80u << 16;
    asm volatile("msr basepri, %0" ::"r"(0x40u) : "memory");
    reg(ICSR) = kPendSvSet;
    isb();
    const uint32_t masked = n_order;
    asm volatile("msr basepri, %0" ::"r"(0u) : "memory");
    isb();
    const uint32_t after = n_order;
    reg(SHPR3) = 0;
    return masked << 8 | after;
}

// FAULTMASK masks every exception but NMI.
uint32_t probe_faultmask() {
    clear();
    asm volatile("cpsid f" ::: "memory");
    reg(ICSR) = kPendSvSet;
    isb();
    const uint32_t masked = n_order;
    asm volatile("cpsie f" ::: "memory");
    isb();
    return masked << 8 | n_order;
}

// Inside PendSV (priority 0x60), IRQ0 (priority 0x40) becomes pending: it preempts
// unless both are in one priority group (PRIGROUP 5: group bits 7:6).
uint32_t probe_prigroup(uint32_t prigroup) {
    clear();
    reg(AIRCR) = 0x05FA0000 | (prigroup & 7) << 8;
    reg(SHPR3) = 0x60u << 16;
    reg(IPR0) = 0x40;
    reg(ICSR) = kPendSvSet;
    isb();
    reg(ICER0) = 1;
    reg(AIRCR) = 0x05FA0000;
    reg(SHPR3) = 0;
    reg(IPR0) = 0;
    return order[0] << 16 | (order[1] & 0xFF) << 8 | (order[2] & 0xFF);
}

// SVC from the process stack: the handler runs on the main stack, reads
// CONTROL.SPSEL as 0 and gets EXC_RETURN 0xFFFFFFFD; the thread is back on PSP after.
uint32_t probe_spsel() {
    clear();
    asm volatile("msr psp, %0" ::"r"(&process_stack[64]) : "memory");
    asm volatile("msr control, %0\n isb" ::"r"(2u) : "memory");
    asm volatile("svc 1" ::: "memory");
    uint32_t after;
    asm volatile("mrs %0, control" : "=r"(after));
    asm volatile("msr control, %0\n isb" ::"r"(0u) : "memory");
    return svc_control << 8 | after;
}

// An exception between LDREX and STREX clears the monitor: the store fails.
uint32_t probe_exclusive() {
    clear();
    static uint32_t word = 5;
    uint32_t v, status;
    asm volatile("ldrex %0, [%1]" : "=r"(v) : "r"(&word) : "memory");
    asm volatile("svc 2" ::: "memory");
    asm volatile("strex %0, %2, [%1]" : "=&r"(status) : "r"(&word), "r"(v + 1) : "memory");
    return status;
}

// An SVC with PRIMASK set cannot be taken: it escalates to HardFault.
uint32_t probe_svc_masked() {
    clear();
    cpsid_i();
    asm volatile("svc 3" ::: "memory");
    cpsie_i();
    return 0;
}

// DWT's cycle counter: still without reg(DEMCR).TRCENA, counting with it.
uint32_t probe_dwt() {
    reg(DWT_CTRL) = 1;
    const uint32_t a = reg(DWT_CYCCNT);
    for (volatile int i = 0; i < 10;) {
        i = i + 1;
    }
    const uint32_t idle = reg(DWT_CYCCNT) - a;
    reg(DEMCR) = 1u << 24;
    reg(DWT_CYCCNT) = 0;
    const uint32_t b = reg(DWT_CYCCNT);
    for (volatile int i = 0; i < 10;) {
        i = i + 1;
    }
    const uint32_t counted = reg(DWT_CYCCNT) - b;
    reg(DWT_CTRL) = 0;
    reg(DEMCR) = 0;
    return idle << 16 | (counted & 0xFFFF);
}

// reg(STIR) pends an interrupt by number.
uint32_t probe_stir() {
    clear();
    reg(ISER0) = 1;
    reg(STIR) = 0;
    isb();
    reg(ICER0) = 1;
    return n_order << 8 | order[0];
}

// Faults, each ending the board's run in a handler: BKPT with no debugger;
// an undefined instruction with UsageFault enabled; division by zero and an
// unaligned load with their traps on; returns that INVPC and INVSTATE refuse.
constexpr uint32_t SHCSR = 0xE000ED24, CCR = 0xE000ED14;
uint32_t probe_bkpt() {
    clear();
    asm volatile("bkpt 1" ::: "memory");
    return 0;
}
uint32_t probe_usage_enabled() {
    clear();
    reg(SHCSR) = 1u << 18;
    asm volatile("udf 9" ::: "memory");
    return 0;
}
uint32_t probe_div0_trap(uint32_t zero) {
    clear();
    reg(CCR) = reg(CCR) | 1u << 4;
    uint32_t q;
    asm volatile("udiv %0, %1, %2" : "=r"(q) : "r"(7u), "r"(zero));
    return q;
}
uint32_t probe_unalign_trap(uint32_t addr) {
    clear();
    reg(CCR) = reg(CCR) | 1u << 3;
    return *reinterpret_cast<volatile uint32_t*>(addr);
}
uint32_t probe_bad_return() {
    clear();
    bad_return = 1;
    reg(ICSR) = kPendSvSet;
    isb();
    return 0;
}
uint32_t probe_t_clear() {
    clear();
    clear_t = 1;
    asm volatile("svc 5" ::: "memory");
    return 0;
}

// ICSR and SHCSR seen from inside PendSV with SysTick pending behind it.
uint32_t probe_icsr() {
    clear();
    read_regs = 1;
    reg(ICSR) = kPendSvSet;
    isb();
    return n_order;
}

// SHPRn after writing ones everywhere: the reserved bytes stay zero.
uint32_t probe_shpr(uint32_t n) {
    const uint32_t a = 0xE000ED18 + 4 * (n - 1);
    reg(a) = 0xFFFFFFFF;
    const uint32_t v = reg(a);
    reg(a) = 0;
    return v;
}

// Bit-band: bit 5 of a RAM word set through its alias word, bit 0 read back
// through another; GPIOA's CRL bit 0 set the same way (a peripheral word).
uint32_t probe_bit_band() {
    static uint32_t word = 0x100;
    const uint32_t addr = reinterpret_cast<uint32_t>(&word);
    const uint32_t alias = 0x22000000 + (addr - 0x20000000) * 32;
    reg(alias + 5 * 4) = 1;
    reg(alias + 8 * 4) = 0;
    const uint32_t bit5 = reg(alias + 5 * 4), bit0 = reg(alias);
    reg(0x40021018) = reg(0x40021018) | 1u << 2;  // RCC APB2ENR: GPIOA's clock
    const uint32_t crl_alias = 0x42000000 + (0x40010800 - 0x40000000) * 32;
    reg(crl_alias + 0) = 1;
    const uint32_t crl = reg(0x40010800);
    return word << 16 | bit5 << 8 | bit0 << 4 | (crl & 0xF);
}

// WFI sleeps until SysTick's exception (10,000 cycles on); WFE after SEV does not sleep.
// Returns the handlers run (top byte) and the cycles WFI took.
uint32_t probe_wfi() {
    clear();
    reg(DEMCR) = 1u << 24;
    reg(DWT_CTRL) = 1;
    reg(0xE000E014) = 9999;  // SysTick LOAD
    reg(0xE000E018) = 0;     // VAL
    const uint32_t t0 = reg(DWT_CYCCNT);
    reg(0xE000E010) = 7;  // enable, interrupt, core clock
    asm volatile("wfi" ::: "memory");
    const uint32_t t1 = reg(DWT_CYCCNT);
    reg(0xE000E010) = 0;
    return n_order << 24 | ((t1 - t0) & 0xFFFFFF);
}
uint32_t probe_wfe_after_sev() {
    clear();
    reg(DEMCR) = 1u << 24;
    reg(DWT_CTRL) = 1;
    asm volatile("sev" ::: "memory");
    const uint32_t t0 = reg(DWT_CYCCNT);
    asm volatile("wfe" ::: "memory");
    return reg(DWT_CYCCNT) - t0;
}

// SCR.SLEEPONEXIT: back from the handler the core sleeps instead of running
// the thread, so the thread counts nothing between the ticks. Returns the
// ticks, and 1 if the count moved between the first tick and the third.
uint32_t probe_sleep_on_exit(uint32_t sleep_on_exit) {
    clear();
    thread_passes = 0;
    sleepy_ticks = 0;
    reg(0xE000E014) = 999;  // SysTick LOAD
    reg(0xE000E018) = 0;
    reg(0xE000ED10) = sleep_on_exit ? 2 : 0;
    reg(0xE000E010) = 7;
    while (n_order < 3) thread_passes = thread_passes + 1;
    reg(0xE000E010) = 0;
    reg(0xE000ED10) = 0;
    return n_order << 8 | (tick_seen[2] != tick_seen[0] ? 1 : 0);
}

// --- RCC -------------------------------------------------------------------------

constexpr uint32_t RCC_CR = 0x40021000, RCC_CFGR = 0x40021004, RCC_CIR = 0x40021008, RCC_APB2RSTR = 0x4002100C,
                   RCC_APB2ENR = 0x40021018, GPIOB_CRL = 0x40010C00;
constexpr uint32_t kHseOn = 1u << 16, kHseReady = 1u << 17;

void hse_on() {
    reg(RCC_CR) = reg(RCC_CR) | kHseOn;
    while (!(reg(RCC_CR) & kHseReady)) {
    }
}
void hse_off() {
    reg(RCC_CR) = reg(RCC_CR) & ~kHseOn;
    while (reg(RCC_CR) & kHseReady) {
    }
}

// HSEON cannot be cleared while HSE drives SYSCLK. Returns HSEON after the
// clearing write (bit 4) and after the switch back to HSI (bit 0).
uint32_t probe_hse_in_use() {
    hse_on();
    reg(RCC_CFGR) = (reg(RCC_CFGR) & ~3u) | 1;  // SW: HSE
    while (((reg(RCC_CFGR) >> 2) & 3) != 1) {
    }
    reg(RCC_CR) = reg(RCC_CR) & ~kHseOn;
    const uint32_t kept = reg(RCC_CR) >> 16 & 1;
    reg(RCC_CFGR) = reg(RCC_CFGR) & ~3u;  // back to HSI
    while ((reg(RCC_CFGR) >> 2) & 3) {
    }
    hse_off();
    return kept << 4 | (reg(RCC_CR) >> 16 & 1);
}

// HSERDYF is set only while HSERDYIE is: HSE made ready without, then with, the enable.
uint32_t probe_cir_ready_flag() {
    reg(RCC_CIR) = 0x009F0000;  // flags cleared, interrupts off
    hse_on();
    const uint32_t without = reg(RCC_CIR) & 0x1F;
    hse_off();
    reg(RCC_CIR) = 1u << 11;  // HSERDYIE
    hse_on();
    const uint32_t with = reg(RCC_CIR) & 0x1F;
    reg(RCC_CIR) = 0x009F0000;
    hse_off();
    return without << 8 | with;
}

// APB2RSTR reads back what was written, and IOPBRST resets port B.
uint32_t probe_apb2_reset() {
    reg(RCC_APB2ENR) = reg(RCC_APB2ENR) | 1u << 3;
    reg(GPIOB_CRL) = 0x11111111;
    reg(RCC_APB2RSTR) = 1u << 3;
    const uint32_t held = reg(RCC_APB2RSTR);
    reg(RCC_APB2RSTR) = 0;
    return held << 16 | reg(RCC_APB2RSTR) << 8 | (reg(GPIOB_CRL) == 0x44444444 ? 1 : 0);
}

// The lock key sequence on port C's pins 0 and 1: CRL keeps their fields
// while the others change; LCKK reads 0, then 1; a port reset unlocks.
uint32_t probe_gpio_lock() {
    constexpr uint32_t CRL = 0x40011000, LCKR = 0x40011018;
    reg(RCC_APB2ENR) = reg(RCC_APB2ENR) | 1u << 4;
    reg(CRL) = 0x11111111;
    reg(LCKR) = 0x10003;
    reg(LCKR) = 0x00003;
    reg(LCKR) = 0x10003;
    const uint32_t read0 = reg(LCKR) >> 16 & 1, read1 = reg(LCKR) >> 16 & 1;
    reg(CRL) = 0x44444444;
    const uint32_t kept = reg(CRL) == 0x44444411 ? 1 : 0;
    reg(RCC_APB2RSTR) = 1u << 4;
    reg(RCC_APB2RSTR) = 0;
    reg(CRL) = 0x11111111;
    const uint32_t unlocked = reg(CRL) == 0x11111111 ? 1 : 0;
    return read0 << 12 | read1 << 8 | kept << 4 | unlocked;
}

// Late arrival: PendSV (priority 0x80) pended while SysTick (0x00) comes due
// a cycle later at each pass. SysTick's handler finds PendSV not yet pended,
// pending (SysTick came due before PendSV's first instruction: it was taken
// instead, on PendSV's frame), or active (it preempted PendSV's handler).
// Returns the passes of each kind: pending << 16 | active << 8 | neither.
uint32_t probe_late_arrival() {
    // Counted apart (an array would want memset, and no C library is linked).
    uint32_t neither = 0, active = 0, pending = 0;
    clear();
    reg(SHPR3) = 0x80u << 16;
    late_probe = 1;
    for (uint32_t d = 0; d < 40; ++d) {
        tick_state = 0xFF;
        reg(0xE000E014) = 1 + d;  // SysTick LOAD: due d cycles later each pass
        reg(0xE000E018) = 0;
        reg(0xE000E010) = 7;
        reg(ICSR) = kPendSvSet;
        isb();
        while (tick_state == 0xFF) {
        }
        const uint32_t seen = tick_state;
        neither += seen == 0;
        active += seen == 1;
        pending += seen == 2;
    }
    late_probe = 0;
    reg(SHPR3) = 0;
    return pending << 16 | active << 8 | neither;
}

// A stacking error: SVC from a process stack at the end of RAM, so that the
// frame's pushes fall outside it. `setup` bit 0 enables BusFault; bit 1 puts
// BusFault below SVCall (0x80 against 0x00) instead of above (0x00 against 0x80).
uint32_t probe_stacking_error(uint32_t setup) {
    clear();
    reg(0xE000ED1C) = (setup & 2 ? 0x00u : 0x80u) << 24;  // SHPR2: SVCall
    reg(0xE000ED18) = (setup & 2 ? 0x80u : 0x00u) << 8;   // SHPR1: BusFault
    reg(SHCSR) = setup & 1 ? 1u << 17 : 0;
    asm volatile("msr psp, %0" ::"r"(0x20010020u) : "memory");
    asm volatile("msr control, %0\n isb" ::"r"(2u) : "memory");
    asm volatile("svc 7" ::: "memory");
    return 0;
}

// SHCSR.SVCALLPENDED written 1 pends SVCall: its handler runs as the barrier ends.
uint32_t probe_svc_pended() {
    clear();
    reg(SHCSR) = 1u << 15;
    isb();
    return svc_count << 4 | (reg(SHCSR) >> 15 & 1);
}

// The device's flash size in KB, from its electronic signature.
uint32_t probe_flash_size() { return *reinterpret_cast<volatile const uint16_t*>(0x1FFFF7E0); }
}

#ifdef PROBE_RUNNER
// The same probes run one after another from reset, each result printed as
// "name value" through semihosting: the image runs unchanged on the board and
// on QEMU's Cortex-M3, a second opinion. Only the core's rows are here (QEMU's
// STM32F100 has no RCC, GPIO or cycle timing), and none that ends in a fault.
namespace {
void semihost(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

void print(const char* name, uint32_t v) {
    char line[48];
    int n = 0;
    for (const char* p = name; *p && n < 36; ++p) line[n++] = *p;
    line[n++] = ' ';
    for (int i = 7; i >= 0; --i) line[n++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    line[n++] = '\n';
    line[n] = 0;
    semihost(0x04, line);  // SYS_WRITE0
}
}  // namespace

extern "C" {
extern char __bss_start__[], __bss_end__[];

void reset() {
    // Word by word through a volatile pointer: no C library (memset) is linked.
    for (auto* p = reinterpret_cast<volatile uint32_t*>(__bss_start__);
         p < reinterpret_cast<volatile uint32_t*>(__bss_end__); ++p)
        *p = 0;
    print("same_priority", probe_same_priority());
    print("cpsie", probe_cpsie());
    print("basepri", probe_basepri());
    print("faultmask", probe_faultmask());
    print("prigroup_0", probe_prigroup(0));
    print("prigroup_5", probe_prigroup(5));
    print("spsel", probe_spsel());
    print("svc_lr", svc_lr);
    print("exclusive", probe_exclusive());
    print("stir", probe_stir());
    for (uint32_t n = 1; n <= 3; ++n) {
        const char name[] = {'s', 'h', 'p', 'r', static_cast<char>('0' + n), 0};
        print(name, probe_shpr(n));
    }
    print("svc_pended", probe_svc_pended());
    print("icsr_handlers", probe_icsr());
    print("icsr_seen", icsr_seen);
    print("shcsr_seen", shcsr_seen);
    semihost(0x18, reinterpret_cast<const void*>(0x20026));  // SYS_EXIT, ADP_Stopped_ApplicationExit
    for (;;) {
    }
}
}
#endif
