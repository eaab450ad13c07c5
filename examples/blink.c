/* Blinks the board's five LEDs in turn, one step every 100 ms of SysTick on
   the 8 MHz internal clock the chip starts on. */
#include "board.h"

static volatile uint32_t ticks;

void systick_handler(void) { ++ticks; }

static void delay_ms(uint32_t ms) {
    const uint32_t start = ticks;
    while (ticks - start < ms) __asm__ volatile("wfi");
}

static void led(unsigned n, int on) {
    /* Lit low: BR (the upper half of BSRR) drives the pin low. */
    GPIO_BSRR(LED_PORT) = on ? 1u << (16u + LED_PIN(n)) : 1u << LED_PIN(n);
}

int main(void) {
    RCC_APB2ENR |= RCC_APB2ENR_IOPFEN;
    /* PF6, PF7: CRL; PF8..PF10: CRH. Push-pull output, 2 MHz (mode 2, cnf 0). */
    GPIO_CRL(LED_PORT) = (GPIO_CRL(LED_PORT) & ~(0xFFu << 24)) | (0x22u << 24);
    GPIO_CRH(LED_PORT) = (GPIO_CRH(LED_PORT) & ~0xFFFu) | 0x222u;
    for (unsigned n = 1; n <= LED_COUNT; ++n) led(n, 0);

    SYST_RVR = 8000u - 1u; /* 1 ms at 8 MHz */
    SYST_CVR = 0;
    SYST_CSR = 7u; /* processor clock, interrupt, enable */
    for (unsigned n = 1;; n = n % LED_COUNT + 1) {
        led(n, 1);
        delay_ms(100);
        led(n, 0);
    }
}
