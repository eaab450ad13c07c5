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

}  // namespace target

#define TARGET_VECTORS(entry)                                                                      \
    extern "C" __attribute__((section(".isr_vector"), used)) const target::Table vector_table = { \
        __stack,                                                                                   \
        {entry, target::trap, target::trap, target::trap, target::trap, target::trap, target::trap, \
         nullptr, nullptr, nullptr, nullptr, target::trap, target::trap, nullptr, target::trap}};
