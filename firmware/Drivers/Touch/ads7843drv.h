// ADS7843 touch controller on a bit-banged serial link (PB12 CS, PB13 DCLK,
// PB14 DOUT, PB15 DIN) and the pen-down line PG7.
#pragma once

#include <cstdint>

extern "C" {
extern int prec;

void TP_Init(void);
int Read_X(void);
int Read_Y(void);
void TP_GetAVGAdXY(uint32_t* x, uint32_t* y);
int median(uint32_t* x);
void TP_GetMedianAdXY(uint32_t* x, uint32_t* y);
}
