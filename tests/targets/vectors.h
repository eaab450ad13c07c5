// The vector table of a small target program: the stack top and the reset
// entry, and every exception a loop that a debugger or the board can see.
#pragma once

extern "C" {
extern char __stack[];
void reset();
}

namespace target {

[[noreturn]] inline void trap() {
    for (;;) {
    }
}

using Vector = void (*)();
struct Table {
    char* sp;
    Vector entries[15];
};

// With the interrupts too: exception n at v[n - 1], the IRQs from v[15].
struct IrqTable {
    char* sp;
    Vector v[15 + 60];
};
struct Irq {
    int n;
    Vector handler;
};
// Every exception and interrupt not given traps, so that a stray one is seen.
template <unsigned N>
constexpr IrqTable irq_table(const Irq (&irqs)[N]) {
    IrqTable t{__stack, {}};
    t.v[0] = reset;
    for (int i = 1; i < 15; ++i) t.v[i] = trap;
    for (const Irq& irq : irqs) t.v[16 + irq.n - 1] = irq.handler;
    return t;
}

}  // namespace target

#define TARGET_VECTORS(entry)                                                                      \
    extern "C" __attribute__((section(".isr_vector"), used)) const target::Table vector_table = { \
        __stack,                                                                                   \
        {entry, target::trap, target::trap, target::trap, target::trap, target::trap, target::trap, \
         nullptr, nullptr, nullptr, nullptr, target::trap, target::trap, nullptr, target::trap}};

// The table with interrupt handlers: TARGET_IRQ_VECTORS({6, exti0}, {23, exti9_5}).
#define TARGET_IRQ_VECTORS(...)                                                                      \
    extern "C" __attribute__((section(".isr_vector"), used)) const target::IrqTable vector_table = \
        target::irq_table({__VA_ARGS__})
