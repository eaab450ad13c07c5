// ILI9320 240x320 TFT on FSMC bank 1 sub-bank 4: bring-up, pixels, lines, circles, text.
#pragma once

#include "stm32f10x.h"

// Index register at A0 low, data register at A0 high (CPU address bit 1 on a 16-bit bus).
struct LCD_TypeDef {
    vu16 LCD_REG;
    vu16 LCD_RAM;
};

inline constexpr uint32_t LCD_BASE = 0x6C000000u;
#define LCD ((LCD_TypeDef*)LCD_BASE)

inline constexpr uint16_t LCD_WIDTH = 240;   // x, the horizontal GRAM address
inline constexpr uint16_t LCD_HEIGHT = 320;  // y, the vertical GRAM address

inline constexpr uint16_t Black = 0x0000;
inline constexpr uint16_t White = 0xFFFF;
inline constexpr uint16_t Red = 0xF800;
inline constexpr uint16_t Green = 0x07E0;
inline constexpr uint16_t Blue = 0x001F;

extern "C" {
extern u16 DeviceCode;

void LCD_Init(void);
void LCD_CtrlLinesConfig(void);
void LCD_FSMCConfig(void);
void LCD_WriteReg(u8 LCD_Reg, u16 LCD_RegValue);
u16 LCD_ReadReg(u16 LCD_Reg);
void LCD_WriteRAM_Prepare(void);
void LCD_WriteRAM(u16 RGB_Code);
void LCD_SetCursor(u8 Xpos, u16 Ypos);
void LCD_SetPoint(u16 x, u16 y, u16 point);
void LCD_Clear(u16 Color);
void LCD_Line(u16 x0, u16 y0, u16 x1, u16 y1, u16 color);
void LCD_Circle(u16 cx, u16 cy, u16 r, u16 color, u8 fill);
void LCD_PutChar(u16 x, u16 y, u8 c, u16 charColor, u16 bkColor);
void LCD_DisplayStringLine(u8 Line, char* ptr, u16 charColor, u16 bkColor);
void LCD_SetTextColor(uint16_t Color);
void LCD_SetBackColor(uint16_t Color);
}
