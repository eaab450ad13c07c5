// Touch calibration: raw-to-display mapping, least-squares solver, on-screen procedure.
#pragma once

#include <cstdint>

extern "C" {
// Coefficients scaled by 1,000,000: display X = (A2 x + B2 y + C2) / 1e6,
// display Y = (D2 x + E2 y + F2) / 1e6. Display X is the LCD y, display Y the LCD x.
extern int32_t A2, B2, C2, D2, E2, F2;
extern uint32_t TSC_Value_X, TSC_Value_Y;

uint16_t getDisplayCoordinateX(uint16_t x_touch, uint16_t y_touch);
uint16_t getDisplayCoordinateY(uint16_t x_touch, uint16_t y_touch);
// Least-squares fit of the five raw readings, in target order; writes A2..F2.
// Returns whether the fit is usable: every quotient finite and no coefficient
// clipped to the 32-bit limits.
bool TS_Solve(const uint32_t* raw_x, const uint32_t* raw_y);
void Touch_getAvarage(void);
void markPoint(uint16_t x, uint16_t y);
void TS_Calibration(void);
}
