// Clock gates of the AHB and APB2 buses.
#include "stm32f10x_rcc.h"

namespace {
// Bits outside `periph` keep their value: an `enr` of 0x14 with `periph` 0x4 becomes 0x10 on
// DISABLE.
uint32_t gated(uint32_t enr, uint32_t periph, FunctionalState state) {
    return state != DISABLE ? enr | periph : enr & ~periph;
}
}  // namespace

extern "C" {
// The argument is a mask, so one call can switch several gates together.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
    RCC->AHBENR = gated(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
    RCC->APB2ENR = gated(RCC->APB2ENR, RCC_APB2Periph, NewState);
}
}
