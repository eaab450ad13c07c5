// Clock set-up: 72 MHz from the 8 MHz crystal through the PLL.
#pragma once

extern "C" {
void SystemInit(void);
}
