// Blocking delay on the 10 ms system tick.
#pragma once

#include <cstdint>

extern "C" {
void Delay(volatile uint32_t nCount);
void Decrement_TimingDelay(void);
}
