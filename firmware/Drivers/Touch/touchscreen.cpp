// Touch calibration: the raw-to-display mapping, its least-squares fit and the
// five-point procedure on screen.
#include "touchscreen.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ads7843drv.h"
#include "board_pins.h"
#include "delay.h"
#include "lcd.h"
#include "stm32f10x_gpio.h"

namespace {

// The coefficients are fixed point: real coefficient times kScale.
constexpr int32_t kScale = 1'000'000;

constexpr u8 kTextLine = 24;
constexpr u16 kTargetRadius = 4;

// Targets in the order shown, as LCD (x, y). The calibration's display X is the
// LCD y and its display Y the LCD x.
struct Target {
    uint16_t x, y;
};
constexpr std::array<Target, 5> kTargets{{{120, 160}, {48, 64}, {48, 256}, {192, 256}, {192, 64}}};
constexpr int kPoints = static_cast<int>(kTargets.size());

// Quotient of the sum by the scale, truncated toward zero. Products and sum wrap
// modulo 2^32; unsigned arithmetic gives that without signed overflow.
int32_t scaledSum(int32_t a, int32_t b, int32_t c, uint16_t x, uint16_t y) {
    const uint32_t sum = static_cast<uint32_t>(a) * x + static_cast<uint32_t>(b) * y + static_cast<uint32_t>(c);
    return static_cast<int32_t>(sum) / kScale;
}

// The float is exact for every quotient (|q| <= 2147); a position before the axis gives 0.
uint16_t toPosition(float temp) { return temp < 0.0f ? 0 : static_cast<uint16_t>(static_cast<uint32_t>(temp)); }

// double to int32_t, truncating toward zero, saturating at the limits, NaN to 0.
int32_t toFixed(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

bool atLimit(int32_t v) {
    return v == std::numeric_limits<int32_t>::max() || v == std::numeric_limits<int32_t>::min();
}

bool penDown() { return GPIO_ReadInputDataBit(GPIOG, board::kPenPin) == 0; }

// Polled back to back: nothing else runs meanwhile.
void waitPenDown() {
    while (!penDown()) {
    }
}

void waitPenUp() {
    while (penDown()) {
    }
}

// The LCD driver only reads the string.
void showText(const char* text) { LCD_DisplayStringLine(kTextLine, const_cast<char*>(text), Black, Green); }

}  // namespace

extern "C" {

constinit int32_t A2 = 188201;
constinit int32_t B2 = -2204;
constinit int32_t C2 = -34825583;
constinit int32_t D2 = 5820;
constinit int32_t E2 = 137276;
constinit int32_t F2 = -22079019;

uint32_t TSC_Value_X;
uint32_t TSC_Value_Y;

uint16_t getDisplayCoordinateX(uint16_t x_touch, uint16_t y_touch) {
    const float temp = static_cast<float>(scaledSum(A2, B2, C2, x_touch, y_touch));
    const uint16_t Xd = toPosition(temp);
    return Xd;
}

uint16_t getDisplayCoordinateY(uint16_t x_touch, uint16_t y_touch) {
    const float temp = static_cast<float>(scaledSum(D2, E2, F2, x_touch, y_touch));
    const uint16_t Yd = toPosition(temp);
    return Yd;
}

// Normal equations of both fits solved by Cramer's rule. The order of every
// operation is fixed, so that the truncated results are reproducible to the bit.
[[gnu::noinline]] bool TS_Solve(const uint32_t* raw_x, const uint32_t* raw_y) {
    uint32_t alfa = 0, beta = 0, chi = 0, sum_x = 0, sum_y = 0;
    uint32_t Kx = 0, Lx = 0, Ky = 0, Ly = 0;
    for (int i = 0; i < kPoints; ++i) {
        const uint32_t x = raw_x[i], y = raw_y[i];
        alfa += x * x;
        beta += y * y;
        chi += x * y;
        sum_x += x;
        sum_y += y;
        Kx += x * kTargets[i].y;
        Lx += y * kTargets[i].y;
        Ky += x * kTargets[i].x;
        Ly += y * kTargets[i].x;
    }
    const auto epsilon = static_cast<uint16_t>(sum_x);
    const auto fi = static_cast<uint16_t>(sum_y);

    const double a = alfa, b = beta, c = chi, e = epsilon, f = fi;
    const double P = a * b - c * c;
    const double ce = c * e, af = a * f, be = b * e;
    const double Q1 = c * f - be;
    const double Q2 = ce - af;
    const double T = ce * f;
    const double d = ((5.0 * P + (T + T)) - af * f) - be * e;

    // Numerators of one fit with right-hand side (K, L, M).
    struct Numerators {
        double n1, n2, n3;
    };
    const auto numerators = [&](double K, double L, double M) {
        const double Kf = K * f, Le = L * e;
        return Numerators{(5.0 * (K * b - L * c) + f * (Le - Kf)) + M * Q1,
                          (5.0 * (L * a - K * c) + e * (Kf - Le)) + M * Q2,
                          (K * Q1 + L * Q2) + M * P};
    };
    const Numerators dx = numerators(Kx, Lx, 800.0);
    const Numerators dy = numerators(Ky, Ly, 600.0);

    const double A = dx.n1 / d, B = dx.n2 / d, C = dx.n3 / d;
    const double D = dy.n1 / d, E = dy.n2 / d, F = dy.n3 / d;
    A2 = toFixed(A * kScale);
    B2 = toFixed(B * kScale);
    C2 = toFixed(C * kScale);
    D2 = toFixed(D * kScale);
    E2 = toFixed(E * kScale);
    F2 = toFixed(F * kScale);

    // A zero determinant makes every quotient infinite or NaN.
    const bool finite = std::isfinite(A) && std::isfinite(B) && std::isfinite(C) && std::isfinite(D) &&
                        std::isfinite(E) && std::isfinite(F);
    return finite && !atLimit(A2) && !atLimit(B2) && !atLimit(C2) && !atLimit(D2) && !atLimit(E2) &&
           !atLimit(F2);
}

void Touch_getAvarage(void) {
    uint32_t xAvg, yAvg;
    TP_GetMedianAdXY(&xAvg, &yAvg);
    // Seeded with this target's own first reading: nothing of the previous
    // target's pair carries over, even when the pen lifts at once.
    TSC_Value_X = xAvg;
    TSC_Value_Y = yAvg;
    uint8_t count = 7;
    while (penDown()) {
        if (--count == 0) return;
        TP_GetMedianAdXY(&xAvg, &yAvg);
        TSC_Value_X = (TSC_Value_X + xAvg) >> 1;
        TSC_Value_Y = (TSC_Value_Y + yAvg) >> 1;
    }
}

void markPoint(uint16_t x, uint16_t y) {
    LCD_Circle(x, y, 3, Blue, 0);
    LCD_Circle(x, y, 2, Red, 0);
}

void TS_Calibration(void) {
    // A fit that cannot work leaves the coefficients in force before it.
    const std::array<int32_t, 6> previous{A2, B2, C2, D2, E2, F2};
    LCD_SetBackColor(White);
    LCD_SetTextColor(Black);
    for (;;) {
        LCD_Clear(White);
        showText("Run Calibration.");
        Delay(40);
        showText("Run Calibration.");
        Delay(40);
        showText("Run Calibration.");
        Delay(30);
        LCD_Clear(White);

        uint32_t coordinate_X[kPoints], coordinate_Y[kPoints];
        for (int i = 0; i < kPoints; ++i) {
            const Target& t = kTargets[i];
            if (i > 0) {
                waitPenUp();
                Delay(90);
                LCD_Clear(White);
            }
            LCD_Circle(t.x, t.y, kTargetRadius, Red, 0);
            waitPenDown();
            Touch_getAvarage();
            coordinate_X[i] = TSC_Value_X;
            coordinate_Y[i] = TSC_Value_Y;
            markPoint(t.x, t.y);
        }
        waitPenUp();
        Delay(90);

        if (TS_Solve(coordinate_X, coordinate_Y)) break;
        A2 = previous[0];
        B2 = previous[1];
        C2 = previous[2];
        D2 = previous[3];
        E2 = previous[4];
        F2 = previous[5];
    }
    LCD_Clear(White);
    showText("Calibration Done.");
    Delay(25);
    LCD_Clear(White);
}
}
