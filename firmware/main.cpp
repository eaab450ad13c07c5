// The demo: title, five-point calibration, then plot the stylus trail for ever.
#include <cstdint>
#include <cstdio>

#include "ads7843drv.h"
#include "board_pins.h"
#include "lcd.h"
#include "leds.h"
#include "stm32f10x_gpio.h"
#include "touchscreen.h"

namespace {
constexpr u8 kTitleLine = 48;
constexpr u8 kCoordinateLine = 24;
}  // namespace

extern "C" {
char buffer[40];

int main(void) {
    LEDsInit();
    LCD_Init();
    TP_Init();

    snprintf(buffer, sizeof buffer, "Touch Demo %d", 10);
    LCD_Clear(Black);
    LCD_SetTextColor(Green);
    LCD_DisplayStringLine(kTitleLine, buffer, Black, Green);

    TS_Calibration();
    LCD_Clear(Black);

    for (;;) {
        if (GPIO_ReadInputDataBit(GPIOG, board::kPenPin) != 0) continue;

        uint32_t adx, ady;
        TP_GetMedianAdXY(&adx, &ady);
        // The calibration's display X runs along the panel's 320-pixel axis: it is the LCD y.
        const uint16_t y = getDisplayCoordinateX(static_cast<uint16_t>(adx), static_cast<uint16_t>(ady));
        const uint16_t x = getDisplayCoordinateY(static_cast<uint16_t>(adx), static_cast<uint16_t>(ady));

        LCD_SetPoint(x, y, Green);
        snprintf(buffer, sizeof buffer, "X=%4d; Y=%4d", x, y);
        LCD_DisplayStringLine(kCoordinateLine, buffer, Green, Black);
    }
}
}
