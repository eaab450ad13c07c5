// An echo over USART2 (PA2 TX, PA3 RX) at 115200 baud from the reset clock:
// a greeting, then every byte received goes back, polled.
#include "serial.h"
#include "vectors.h"

extern "C" void reset();
TARGET_VECTORS(reset)

extern "C" void reset() {
    using namespace target;
    apb2enr() |= 1u << 2;   // GPIOA
    apb1enr() |= 1u << 17;  // USART2
    pin_mode(kGpioA, 2, 0xB);
    pin_mode(kGpioA, 3, 0x4);
    usart_init(kUsart2, 8000000, 115200);
    for (const char* s = "echo ready\n"; *s; ++s) usart_put(kUsart2, *s);
    for (;;) {
        while (!(reg(kUsart2) & kRxne)) {
        }
        usart_put(kUsart2, static_cast<char>(reg(kUsart2 + 0x04)));
    }
}
