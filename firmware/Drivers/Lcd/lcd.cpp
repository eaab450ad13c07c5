// ILI9320 driver: FSMC bus set-up, controller bring-up, pixel access, lines,
// circles and text. Every pixel but those of the clear goes through LCD_SetPoint,
// which drops the ones off the panel without touching the bus.
#include "lcd.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

#include "delay.h"
#include "board_pins.h"
#include "fonts.h"
#include "stm32f10x_fsmc.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"

extern "C" {
u16 DeviceCode;
}

// Kept for the vendor-style colour API; nothing reads them, every routine takes
// its colours as arguments. Private to the module, under their plain names.
static constinit vu16 TextColor __asm__("TextColor") = Black;
static constinit vu16 BackColor __asm__("BackColor") = White;

namespace {

// The controller's registers this module names in code (ILI9320 register map).
enum class Reg : u8 {
    DriverCodeRead = 0x00,  // reads 0x9320; writing 1 starts the oscillator
    GramHorizontalAddress = 0x20,
    GramVerticalAddress = 0x21,
    WriteDataToGram = 0x22,
};

constexpr u16 kIli9320 = 0x9320;

// FSMC pins of the panel, all alternate-function push-pull.
constexpr u16 kPortDBusPins = board::kLcdBusPortD;
constexpr u16 kPortEBusPins = board::kLcdBusPortE;
constexpr u16 kRegisterSelectPin = board::kLcdRegisterSelect;
constexpr u16 kChipSelectPin = board::kLcdChipSelect;

// One step of the bring-up: a register write, then a pause in 10 ms ticks.
struct RegisterWrite {
    u8 reg;
    u16 value;
    u8 pause;
};

// Power-on sequence of the ILI9320. The pauses let the power circuits settle
// between the steps that switch them on.
constexpr auto kBringUp = std::to_array<RegisterWrite>({
    {0xE5, 0x8000, 0},
    {0x00, 0x0001, 0},   // start oscillation
    {0x01, 0x0100, 0},   // driver output control 1
    {0x02, 0x0700, 0},   // LCD driving control
    {0x03, 0x1018, 0},   // entry mode: AM = 1, I/D = 01 (y down, then x up)
    {0x04, 0x0000, 0},   // resize control
    {0x08, 0x0202, 0},   // display control 2
    {0x09, 0x0000, 0},   // display control 3
    {0x0A, 0x0000, 0},   // display control 4
    {0x0C, 0x0000, 0},   // RGB display interface control 1
    {0x0D, 0x0000, 0},   // frame marker position
    {0x0F, 0x0000, 0},   // RGB display interface control 2
    {0x10, 0x0000, 0},   // power control 1
    {0x11, 0x0000, 0},   // power control 2
    {0x12, 0x0000, 0},   // power control 3
    {0x13, 0x0000, 20},  // power control 4; discharge before power-on
    {0x10, 0x17B0, 0},   // power control 1
    {0x11, 0x0137, 5},   // power control 2
    {0x12, 0x0139, 5},   // power control 3
    {0x13, 0x1D00, 0},   // power control 4
    {0x29, 0x0013, 5},   // power control 7
    {0x20, 0x0000, 0},   // horizontal GRAM address
    {0x21, 0x0000, 0},   // vertical GRAM address
    {0x30, 0x0006, 0},   // gamma control
    {0x31, 0x0101, 0},
    {0x32, 0x0003, 0},
    {0x35, 0x0106, 0},
    {0x36, 0x0B02, 0},
    {0x37, 0x0302, 0},
    {0x38, 0x0707, 0},
    {0x39, 0x0007, 0},
    {0x3C, 0x0600, 0},
    {0x3D, 0x020B, 0},
    {0x50, 0x0000, 0},   // window: horizontal start
    {0x51, 0x00EF, 0},   //         horizontal end, 239
    {0x52, 0x0000, 0},   //         vertical start
    {0x53, 0x013F, 0},   //         vertical end, 319
    {0x60, 0xA700, 0},   // driver output control 2: 320 gate lines
    {0x61, 0x0001, 0},   // base image display control
    {0x6A, 0x0000, 0},   // vertical scroll control
    {0x80, 0x0000, 0},   // partial image 1 display position
    {0x81, 0x0000, 0},   // partial image 1 area start line
    {0x82, 0x0000, 0},   // partial image 1 area end line
    {0x83, 0x0000, 0},   // partial image 2 display position
    {0x84, 0x0000, 0},   // partial image 2 area start line
    {0x85, 0x0000, 0},   // partial image 2 area end line
    {0x90, 0x0010, 0},   // panel interface control 1
    {0x92, 0x0000, 0},   // panel interface control 2
    {0x93, 0x0003, 0},   // panel interface control 3
    {0x95, 0x0110, 0},   // panel interface control 4
    {0x97, 0x0000, 0},   // panel interface control 5
    {0x98, 0x0000, 0},   // panel interface control 6
    {0x07, 0x0173, 0},   // display control 1: display on
});
static_assert(kBringUp.size() == 53);

constexpr uint32_t kPixels = uint32_t{LCD_WIDTH} * LCD_HEIGHT;

// The glyph cell: 24 rows along x, 16 columns along y.
constexpr u16 kGlyphRows = 24;
constexpr u16 kGlyphColumns = 16;
constexpr u8 kFirstGlyph = ' ';
constexpr u8 kLastGlyph = '~';
constexpr u8 kNoGlyph = '?';  // drawn for codes the font lacks
static_assert(std::size(ASCII_Table) == (kLastGlyph - kFirstGlyph + 1) * kGlyphRows);

constexpr u16 kLineChars = 40;  // what LCD_DisplayStringLine paints at most

// A coordinate sum or difference truncated to 16 bits: below 0 it wraps to a
// large value, off the panel.
constexpr u16 wrap(int v) { return static_cast<u16>(v); }

// The six bus writes of one pixel on the panel, inlined into the callers that
// plot most (text): no call per pixel.
[[gnu::always_inline]] inline void write_point(u16 x, u16 y, u16 point) {
    LCD->LCD_REG = static_cast<u8>(Reg::GramHorizontalAddress);
    LCD->LCD_RAM = static_cast<u8>(x);
    LCD->LCD_REG = static_cast<u8>(Reg::GramVerticalAddress);
    LCD->LCD_RAM = y;
    LCD->LCD_REG = static_cast<u8>(Reg::WriteDataToGram);
    LCD->LCD_RAM = point;
}

// A pixel as LCD_SetPoint plots it, off-panel ones dropped, for the callers
// that inline it (LCD_SetPoint itself is the same, scheduled by hand).
[[gnu::always_inline]] inline void set_point(u16 x, u16 y, u16 point) {
    if (x < LCD_WIDTH && y < LCD_HEIGHT) write_point(x, y, point);
}

// One run of a filled circle along x, its ends and row wrapped to 16 bits as
// LCD_Line takes them: a coordinate above 32767 is one left of or above the
// panel. A left end below x = 0 starts the run at 0, so that the ends never
// swap; the rest is clipped as LCD_SetPoint clips the outline.
void fill_run(u16 left, u16 right, u16 y, u16 color) {
    const auto row = static_cast<s16>(y), from = static_cast<s16>(left), to = static_cast<s16>(right);
    if (row < 0 || row >= LCD_HEIGHT || to < 0 || from >= LCD_WIDTH) return;
    LCD_Line(wrap(std::max<int>(from, 0)), y, wrap(std::min<int>(to, LCD_WIDTH - 1)), y, color);
}

}  // namespace

extern "C" {

void LCD_CtrlLinesConfig(void) {
    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO | RCC_APB2Periph_GPIOD | RCC_APB2Periph_GPIOE |
                               RCC_APB2Periph_GPIOF | RCC_APB2Periph_GPIOG,
                           ENABLE);

    GPIO_InitTypeDef GPIO_InitStructure{};
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;

    GPIO_InitStructure.GPIO_Pin = kPortDBusPins;
    GPIO_Init(GPIOD, &GPIO_InitStructure);
    GPIO_InitStructure.GPIO_Pin = kPortEBusPins;
    GPIO_Init(GPIOE, &GPIO_InitStructure);
    // PE6 stays an alternate function, where its latch does not drive the pin.
    GPIO_WriteBit(GPIOE, board::kLcdA22, Bit_SET);
    GPIO_InitStructure.GPIO_Pin = kRegisterSelectPin;
    GPIO_Init(GPIOF, &GPIO_InitStructure);
    GPIO_InitStructure.GPIO_Pin = kChipSelectPin;
    GPIO_Init(GPIOG, &GPIO_InitStructure);
}

void LCD_FSMCConfig(void) {
    // Mode A with one timing set for reads and writes, in HCLK cycles.
    FSMC_NORSRAMTimingInitTypeDef timing{};
    timing.FSMC_AddressSetupTime = 0;
    timing.FSMC_AddressHoldTime = 0;
    timing.FSMC_DataSetupTime = 2;
    timing.FSMC_BusTurnAroundDuration = 0;
    timing.FSMC_CLKDivision = 0;
    timing.FSMC_DataLatency = 0;
    timing.FSMC_AccessMode = FSMC_AccessMode_A;

    FSMC_NORSRAMInitTypeDef FSMC_NORSRAMInitStructure{};
    FSMC_NORSRAMInitStructure.FSMC_Bank = FSMC_Bank1_NORSRAM4;
    FSMC_NORSRAMInitStructure.FSMC_DataAddressMux = FSMC_DataAddressMux_Disable;
    FSMC_NORSRAMInitStructure.FSMC_MemoryType = FSMC_MemoryType_SRAM;
    FSMC_NORSRAMInitStructure.FSMC_MemoryDataWidth = FSMC_MemoryDataWidth_16b;
    FSMC_NORSRAMInitStructure.FSMC_BurstAccessMode = FSMC_BurstAccessMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_AsynchronousWait = FSMC_AsynchronousWait_Enable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignalPolarity = FSMC_WaitSignalPolarity_Low;
    FSMC_NORSRAMInitStructure.FSMC_WrapMode = FSMC_WrapMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignalActive = FSMC_WaitSignalActive_BeforeWaitState;
    FSMC_NORSRAMInitStructure.FSMC_WriteOperation = FSMC_WriteOperation_Enable;
    FSMC_NORSRAMInitStructure.FSMC_WaitSignal = FSMC_WaitSignal_Disable;
    FSMC_NORSRAMInitStructure.FSMC_ExtendedMode = FSMC_ExtendedMode_Disable;
    FSMC_NORSRAMInitStructure.FSMC_WriteBurst = FSMC_WriteBurst_Disable;
    FSMC_NORSRAMInitStructure.FSMC_ReadWriteTimingStruct = &timing;
    FSMC_NORSRAMInitStructure.FSMC_WriteTimingStruct = &timing;

    FSMC_NORSRAMInit(&FSMC_NORSRAMInitStructure);
    FSMC_NORSRAMCmd(FSMC_Bank1_NORSRAM4, ENABLE);
}

void LCD_WriteReg(u8 LCD_Reg, u16 LCD_RegValue) {
    LCD->LCD_REG = LCD_Reg;
    LCD->LCD_RAM = LCD_RegValue;
}

u16 LCD_ReadReg(u16 LCD_Reg) {
    LCD->LCD_REG = LCD_Reg;
    // The first read after an index write returns stale data.
    [[maybe_unused]] const u16 dummy = LCD->LCD_RAM;
    return LCD->LCD_RAM;
}

void LCD_Init(void) {
    LCD_CtrlLinesConfig();
    LCD_FSMCConfig();
    Delay(5);
    Delay(5);

    DeviceCode = LCD_ReadReg(static_cast<u8>(Reg::DriverCodeRead));
    // Another controller would need another sequence: leave it untouched.
    if (DeviceCode != kIli9320) return;

    Delay(5);
    for (const RegisterWrite& w : kBringUp) {
        LCD_WriteReg(w.reg, w.value);
        if (w.pause != 0) Delay(w.pause);
    }
    Delay(5);
    Delay(5);
}

void LCD_WriteRAM_Prepare(void) { LCD->LCD_REG = static_cast<u8>(Reg::WriteDataToGram); }

void LCD_WriteRAM(u16 RGB_Code) { LCD->LCD_RAM = RGB_Code; }

void LCD_SetCursor(u8 Xpos, u16 Ypos) {
    LCD_WriteReg(static_cast<u8>(Reg::GramHorizontalAddress), Xpos);
    LCD_WriteReg(static_cast<u8>(Reg::GramVerticalAddress), Ypos);
}

// set_point, scheduled by hand: the two bounds tests are one branch (the IT
// folds onto the 16-bit compare that opens the function), and only
// caller-saved registers are used, so there is nothing to push and the first
// bus write starts at the sixth cycle. Each STRH is one volatile halfword
// access, in write_point's order.
void LCD_SetPoint(u16 x, u16 y, u16 point) {
    u32 a = x, b = y;
    asm volatile(
        "cmp %[a], %[width]\n\t"
        "it lo\n\t"
        "cmplo %[b], %[height]\n\t"
        "bhs 1f\n\t"
        "mov r3, %[lcd]\n\t"
        "mov ip, %[gx]\n\t"
        "strh ip, [r3, %[reg]]\n\t"
        "strh %[a], [r3, %[ram]]\n\t"
        "movs %[a], %[gy]\n\t"
        "strh %[a], [r3, %[reg]]\n\t"
        "strh %[b], [r3, %[ram]]\n\t"
        "movs %[b], %[gram]\n\t"
        "strh %[b], [r3, %[reg]]\n\t"
        "strh %[point], [r3, %[ram]]\n"
        "1:"
        : [a] "+l"(a), [b] "+l"(b)
        : [point] "l"(point), [lcd] "i"(LCD_BASE), [width] "I"(LCD_WIDTH), [height] "I"(LCD_HEIGHT),
          [reg] "I"(offsetof(LCD_TypeDef, LCD_REG)), [ram] "I"(offsetof(LCD_TypeDef, LCD_RAM)),
          [gx] "I"(static_cast<u8>(Reg::GramHorizontalAddress)), [gy] "I"(static_cast<u8>(Reg::GramVerticalAddress)),
          [gram] "I"(static_cast<u8>(Reg::WriteDataToGram))
        : "r3", "ip", "cc", "memory");
}

void LCD_Clear(u16 Color) {
    // Entry mode 0x1018 runs the address down y from 319, then steps x: one
    // stream from (0, 319) covers the panel.
    LCD_SetCursor(0, LCD_HEIGHT - 1);
    LCD_WriteRAM_Prepare();
    // Sixteen writes a pass: the loop's own instructions run while the bus
    // cycles of the write buffer do.
    constexpr uint32_t kUnroll = 16;
    static_assert(kPixels % kUnroll == 0);
    for (uint32_t index = kPixels / kUnroll; index != 0; --index) {
#pragma GCC unroll 16
        for (uint32_t k = 0; k < kUnroll; ++k) LCD->LCD_RAM = Color;
    }
}

void LCD_Line(u16 x0, u16 y0, u16 x1, u16 y1, u16 color) {
    if (y0 == y1) {
        // Test before stepping so that an end of 65535 does not wrap the loop.
        const u16 last = std::max(x0, x1);
        for (u16 x = std::min(x0, x1);; ++x) {
            LCD_SetPoint(x, y0, color);
            if (x == last) break;
        }
        return;
    }
    if (x0 == x1) {
        const u16 last = std::max(y0, y1);
        for (u16 y = std::min(y0, y1);; ++y) {
            LCD_SetPoint(x0, y, color);
            if (y == last) break;
        }
        return;
    }

    // Draw from the end with the smaller x, so that swapping the ends draws the same pixels.
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const u16 dx = wrap(x1 - x0);
    const u16 dy = y0 < y1 ? wrap(y1 - y0) : wrap(y0 - y1);
    const u16 y_step = y0 < y1 ? 1 : 0xFFFF;  // +1 or -1 modulo 65536

    u16 x = x0;
    u16 y = y0;
    LCD_SetPoint(x, y, color);
    if (dx >= dy) {
        // Major axis x. At 45 degrees p stays at dx, never negative: y steps every time.
        const s16 two_minor = static_cast<s16>(2 * dy);
        const s16 two_minor_minus_major = static_cast<s16>(2 * (dy - dx));
        s16 p = static_cast<s16>(2 * dy - dx);
        while (x != x1) {
            if (p >= 0) {
                y = wrap(y + y_step);
                p = static_cast<s16>(p + two_minor_minus_major);
            } else {
                p = static_cast<s16>(p + two_minor);
            }
            x = wrap(x + 1);
            LCD_SetPoint(x, y, color);
        }
    } else {
        const s16 two_minor = static_cast<s16>(2 * dx);
        const s16 two_minor_minus_major = static_cast<s16>(2 * (dx - dy));
        s16 p = static_cast<s16>(2 * dx - dy);
        while (y != y1) {
            if (p >= 0) {
                x = wrap(x + 1);
                p = static_cast<s16>(p + two_minor_minus_major);
            } else {
                p = static_cast<s16>(p + two_minor);
            }
            y = wrap(y + y_step);
            LCD_SetPoint(x, y, color);
        }
    }
}

void LCD_Circle(u16 cx, u16 cy, u16 r, u16 color, u8 fill) {
    s16 delta = static_cast<s16>(3 - 2 * r);
    u16 x = 0;
    u16 y = r;
    while (y > x) {
        if (fill == 0) {
            // Points left of or above the panel wrap to large values and are dropped.
            LCD_SetPoint(wrap(cx + x), wrap(cy + y), color);
            LCD_SetPoint(wrap(cx - x), wrap(cy + y), color);
            LCD_SetPoint(wrap(cx + x), wrap(cy - y), color);
            LCD_SetPoint(wrap(cx - x), wrap(cy - y), color);
            LCD_SetPoint(wrap(cx + y), wrap(cy + x), color);
            LCD_SetPoint(wrap(cx - y), wrap(cy + x), color);
            LCD_SetPoint(wrap(cx + y), wrap(cy - x), color);
            LCD_SetPoint(wrap(cx - y), wrap(cy - x), color);
        } else {
            fill_run(wrap(cx - x), wrap(cx + x), wrap(cy + y), color);
            fill_run(wrap(cx - x), wrap(cx + x), wrap(cy - y), color);
            fill_run(wrap(cx - y), wrap(cx + y), wrap(cy + x), color);
            fill_run(wrap(cx - y), wrap(cx + y), wrap(cy - x), color);
        }
        if (delta < 0) {
            delta = static_cast<s16>(delta + 4 * (x + 1) + 6);
        } else {
            y = wrap(y - 1);
            delta = static_cast<s16>(delta + 4 * (x + 1 - y) + 10);
        }
        x = wrap(x + 1);
    }
}

void LCD_PutChar(u16 x, u16 y, u8 c, u16 charColor, u16 bkColor) {
    if (c < kFirstGlyph || c > kLastGlyph) c = kNoGlyph;
    const uint16_t* glyph = &ASCII_Table[(c - kFirstGlyph) * kGlyphRows];
    // A cell wholly above y = 320 needs no test per pixel.
    const bool whole = y <= LCD_HEIGHT - kGlyphColumns;
    for (u16 i = 0; i < kGlyphRows; ++i) {
        const u16 row_x = wrap(x + i);
        // A row off the panel is 16 pixels LCD_SetPoint would drop.
        if (row_x >= LCD_WIDTH) continue;
        const u16 tmp_char = glyph[i];
        if (whole) {
#pragma GCC unroll 16
            for (u16 j = 0; j < kGlyphColumns; ++j)
                write_point(row_x, wrap(y + j), ((tmp_char >> j) & 1u) != 0 ? charColor : bkColor);
            continue;
        }
        for (u16 j = 0; j < kGlyphColumns; ++j) {
            const bool ink = ((tmp_char >> j) & 1u) != 0;
            set_point(row_x, wrap(y + j), ink ? charColor : bkColor);
        }
    }
}

void LCD_DisplayStringLine(u8 Line, char* ptr, u16 charColor, u16 bkColor) {
    // Cells past the 20th lie beyond y = 319 and are clipped away pixel by pixel.
    for (u16 i = 0; i < kLineChars && ptr[i] != '\0'; ++i) {
        const u16 refcolumn = wrap(kGlyphColumns * i);
        LCD_PutChar(Line, refcolumn, static_cast<u8>(ptr[i]), charColor, bkColor);
    }
}

void LCD_SetTextColor(uint16_t Color) { TextColor = Color; }

void LCD_SetBackColor(uint16_t Color) { BackColor = Color; }

}  // extern "C"
