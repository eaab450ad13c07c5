/* The touch demo board's pin map and the few STM32F103 registers the examples
   use (addresses from the reference manual, RM0008).

   LEDs       LED1..LED5 on PF6..PF10, lit when the pin is driven low
   touch      ADS7843 on a bit-banged link: PB12 CS, PB13 DCLK, PB14 DIN
              (to the chip), PB15 DOUT (from it); PG7 the pen line, low
              while the panel is touched
   LCD        ILI9320 on the FSMC, NOR/SRAM bank 4 (NE4): the index register
              at 0x6C000000, the data register at 0x6C000002 (A0 on FSMC_A0)
   serial     USART1 on PA9 (TX) and PA10 (RX)
   crystal    8 MHz HSE
*/
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

#define REG32(addr) (*(volatile uint32_t *)(addr))

/* RCC */
#define RCC_APB2ENR REG32(0x40021018u)
#define RCC_APB2ENR_IOPAEN (1u << 2)
#define RCC_APB2ENR_IOPBEN (1u << 3)
#define RCC_APB2ENR_IOPFEN (1u << 7)
#define RCC_APB2ENR_IOPGEN (1u << 8)
#define RCC_APB2ENR_USART1EN (1u << 14)

/* GPIO ports: CRL (pins 0-7), CRH (pins 8-15), IDR, ODR, BSRR, BRR. */
#define GPIOA_BASE 0x40010800u
#define GPIOB_BASE 0x40010C00u
#define GPIOF_BASE 0x40011C00u
#define GPIOG_BASE 0x40012000u
#define GPIO_CRL(port) REG32((port) + 0x00u)
#define GPIO_CRH(port) REG32((port) + 0x04u)
#define GPIO_IDR(port) REG32((port) + 0x08u)
#define GPIO_BSRR(port) REG32((port) + 0x10u)

/* The LEDs: PF6..PF10, active low. */
#define LED_PORT GPIOF_BASE
#define LED_PIN(n) (5u + (n)) /* LED1 is PF6 */
#define LED_COUNT 5

/* The touch link and the pen line. */
#define TOUCH_PORT GPIOB_BASE
#define TOUCH_CS_PIN 12u
#define TOUCH_DCLK_PIN 13u
#define TOUCH_DIN_PIN 14u
#define TOUCH_DOUT_PIN 15u
#define PEN_PORT GPIOG_BASE
#define PEN_PIN 7u

/* The LCD on FSMC bank 4. */
#define LCD_INDEX (*(volatile uint16_t *)0x6C000000u)
#define LCD_DATA (*(volatile uint16_t *)0x6C000002u)

/* USART1 (on APB2): SR, DR, BRR, CR1. */
#define USART1_BASE 0x40013800u
#define USART_SR(u) REG32((u) + 0x00u)
#define USART_DR(u) REG32((u) + 0x04u)
#define USART_BRR(u) REG32((u) + 0x08u)
#define USART_CR1(u) REG32((u) + 0x0Cu)
#define USART_SR_TC (1u << 6)
#define USART_SR_TXE (1u << 7)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_UE (1u << 13)

/* SysTick */
#define SYST_CSR REG32(0xE000E010u)
#define SYST_RVR REG32(0xE000E014u)
#define SYST_CVR REG32(0xE000E018u)

#endif
