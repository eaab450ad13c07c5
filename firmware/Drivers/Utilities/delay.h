// Blocking delay on the 10 ms system tick.
#pragma once

#include <cstdint>

extern "C" {
// The count is plain: C++20 deprecates volatile parameters, and the qualifier
// is not part of the function type, so callers and the symbol are unchanged.
void Delay(uint32_t nCount);
void Decrement_TimingDelay(void);
}
