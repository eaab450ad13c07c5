/* Start-up for the board's STM32F103ZET6: the vector table and the reset
   handler, which copies .data from flash, clears .bss, runs the
   constructors and calls main. Every exception without a handler of its own
   stops in default_handler, where a debugger finds it. */
#include <stdint.h>

extern uint32_t __data_start__[], __data_end__[], __data_load__[], __bss_start__[], __bss_end__[];
extern void (*__init_array_start[])(void), (*__init_array_end[])(void);
extern char __stack[];
int main(void);

void reset_handler(void);

void default_handler(void) {
    for (;;) {
    }
}

#define WEAK_ALIAS __attribute__((weak, alias("default_handler")))
void nmi_handler(void) WEAK_ALIAS;
void hardfault_handler(void) WEAK_ALIAS;
void memmanage_handler(void) WEAK_ALIAS;
void busfault_handler(void) WEAK_ALIAS;
void usagefault_handler(void) WEAK_ALIAS;
void svc_handler(void) WEAK_ALIAS;
void debugmon_handler(void) WEAK_ALIAS;
void pendsv_handler(void) WEAK_ALIAS;
void systick_handler(void) WEAK_ALIAS;

/* The Cortex-M3's own sixteen entries; the STM32's peripheral interrupts
   (60 on this part) would follow, all at default_handler here. */
__attribute__((section(".isr_vector"), used)) void (*const vector_table[16 + 60])(void) = {
    (void (*)(void))__stack, reset_handler, nmi_handler, hardfault_handler, memmanage_handler,
    busfault_handler, usagefault_handler, 0, 0, 0, 0, svc_handler, debugmon_handler, 0, pendsv_handler,
    systick_handler,
    [16 ... 16 + 59] = default_handler,
};

void reset_handler(void) {
    for (uint32_t *src = __data_load__, *dst = __data_start__; dst < __data_end__;) *dst++ = *src++;
    for (uint32_t *p = __bss_start__; p < __bss_end__;) *p++ = 0;
    for (void (**f)(void) = __init_array_start; f < __init_array_end; ++f) (*f)();
    main();
    for (;;) {
    }
}
