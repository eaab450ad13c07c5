// Registers of the backup domain the backup targets use (RM0008's memory map),
// and a report through semihosting.
#pragma once

#include <cstdint>

namespace target {

inline volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }

constexpr uint32_t kRcc = 0x40021000, kApb1enr = kRcc + 0x1C, kBdcr = kRcc + 0x20, kRccCsr = kRcc + 0x24;
constexpr uint32_t kPwrCr = 0x40007000, kBkp = 0x40006C00, kRtc = 0x40002800, kExti = 0x40010400;
constexpr uint32_t kAircr = 0xE000ED0C, kNvicIser0 = 0xE000E100, kNvicIser1 = 0xE000E104;
constexpr uint32_t kPwrEn = 1u << 28, kBkpEn = 1u << 27, kDbp = 1u << 8;

// BKP_DRn: DR1-DR10 from 0x04, DR11-DR42 from 0x40.
inline volatile uint32_t& bkp_dr(int n) { return reg(kBkp + (n <= 10 ? 4 * n : 0x40 + 4 * (n - 11))); }

// The PWR and BKP clocks, and DBP: the backup domain takes writes.
inline void open_backup_domain() {
    reg(kApb1enr) = reg(kApb1enr) | kPwrEn | kBkpEn;
    reg(kPwrCr) = reg(kPwrCr) | kDbp;
}

inline void semihost(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

// SYS_WRITE0 of a text and a value in hex, a line.
inline void report(const char* what, uint32_t value) {
    char line[48];
    int i = 0;
    while (*what && i < 32) line[i++] = *what++;
    line[i++] = ' ';
    line[i++] = '0';
    line[i++] = 'x';
    for (int shift = 28; shift >= 0; shift -= 4) line[i++] = "0123456789ABCDEF"[value >> shift & 0xF];
    line[i++] = '\n';
    line[i] = 0;
    semihost(0x04, line);
}

// SYS_EXIT with ADP_Stopped_ApplicationExit.
[[noreturn]] inline void exit_run() {
    semihost(0x18, reinterpret_cast<const void*>(0x20026));
    for (;;) {
    }
}

}  // namespace target
