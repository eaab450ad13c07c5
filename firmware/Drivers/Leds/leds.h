// The five board LEDs on PF6..PF10, lit by a low level.
#pragma once

#include <cstdint>

extern "C" {
void LEDsInit(void);
void LEDToggle(uint32_t LED_n);
}
