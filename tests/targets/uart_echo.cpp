// An echo at 115200 baud from the reset clock: a greeting, then every byte
// received goes back, polled. Over USART2 (PA2 TX, PA3 RX), or with ON_USART1
// over USART1 (PA9, PA10), the port the window's console shows.
#include "serial.h"
#include "vectors.h"

extern "C" void reset();
TARGET_VECTORS(reset)

extern "C" void reset() {
    using namespace target;
#ifdef ON_USART1
    constexpr uint32_t usart = kUsart1;
    apb2enr() |= 1u << 2 | 1u << 14;  // GPIOA, USART1
    pin_mode(kGpioA, 9, 0xB);
    pin_mode(kGpioA, 10, 0x4);
#else
    constexpr uint32_t usart = kUsart2;
    apb2enr() |= 1u << 2;   // GPIOA
    apb1enr() |= 1u << 17;  // USART2
    pin_mode(kGpioA, 2, 0xB);
    pin_mode(kGpioA, 3, 0x4);
#endif
    usart_init(usart, 8000000, 115200);
    for (const char* s = "echo ready\n"; *s; ++s) usart_put(usart, *s);
    for (;;) {
        while (!(reg(usart) & kRxne)) {
        }
        usart_put(usart, static_cast<char>(reg(usart + 0x04)));
    }
}
