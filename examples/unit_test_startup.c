/* The vector table of the unit test, and a reset that copies .data from
   flash before newlib's rdimon start-up (_start), which clears .bss and sets
   up the stack, the heap and stdio from the semihosting host, but expects
   .data in place (as a debugger's load leaves it). */
#include <stdint.h>

extern uint32_t __data_start__[], __data_end__[], __data_load__[];
extern char __stack[];
void _start(void);

static void trap(void) {
    for (;;) {
    }
}

void unit_test_reset(void) {
    for (uint32_t *src = __data_load__, *dst = __data_start__; dst < __data_end__;) *dst++ = *src++;
    _start();
}

__attribute__((section(".isr_vector"), used)) void (*const vector_table[16])(void) = {
    (void (*)(void))__stack, unit_test_reset, trap, trap, trap, trap, trap, 0, 0, 0, 0, trap, trap, 0, trap, trap,
};
