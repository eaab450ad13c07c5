/* printf over USART1 at 115200 baud: newlib's stdio, whose _write here puts
   each character into the USART's DR once TXE says DR is free. On the board
   PA9 is the TX line; on the virtual board USART1 goes to standard output.
   It greets, then prints its uptime every half second of SysTick. */
#include <stdio.h>

#include "board.h"

/* The 8 MHz internal oscillator the chip starts on: SYSCLK, HCLK and PCLK2 alike. */
#define CLOCK_HZ 8000000u
#define BAUD 115200u

static volatile uint32_t ticks;

void systick_handler(void) { ++ticks; }

/* newlib's stdio ends here for every descriptor: all of it goes out on USART1. */
int _write(int fd, const char *p, int n) {
    (void)fd;
    for (int i = 0; i < n; ++i) {
        while (!(USART_SR(USART1_BASE) & USART_SR_TXE)) {
        }
        USART_DR(USART1_BASE) = (uint8_t)p[i];
    }
    return n;
}

int main(void) {
    RCC_APB2ENR |= RCC_APB2ENR_IOPAEN | RCC_APB2ENR_USART1EN;
    /* PA9: alternate-function push-pull output, 50 MHz (cnf 2, mode 3), so the
       USART drives it; PA10 stays a floating input (0x4). */
    GPIO_CRH(GPIOA_BASE) = (GPIO_CRH(GPIOA_BASE) & ~0xFF0u) | 0x4B0u;
    /* The divider in sixteenths, rounded: 69 gives 115942 baud, 0.6 % fast. */
    USART_BRR(USART1_BASE) = (CLOCK_HZ + BAUD / 2) / BAUD;
    USART_CR1(USART1_BASE) = USART_CR1_UE | USART_CR1_TE;
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("hello from USART1 at %u baud\n", (unsigned)BAUD);

    SYST_RVR = CLOCK_HZ / 1000u - 1u; /* 1 ms */
    SYST_CVR = 0;
    SYST_CSR = 7u; /* processor clock, interrupt, enable */
    for (uint32_t next = 500;; next += 500) {
        while (ticks < next) __asm__ volatile("wfi");
        printf("up %lu.%03lu s\n", (unsigned long)(next / 1000u), (unsigned long)(next % 1000u));
    }
}
