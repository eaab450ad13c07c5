// The RTC on the board's 32.768 kHz LSE, as the reference manual's sequence
// sets it up: the backup domain opened, LSEON and LSERDY, RTCSEL and RTCEN, RSF,
// then in configuration mode a 1 s prescaler and an alarm at 3 s. The second
// interrupt (RTC_IRQn) counts seconds; the alarm (RTCAlarm_IRQn, through EXTI
// line 17) moves itself 3 s on each time.
#include <cstdint>

#include "backup.h"
#include "vectors.h"

using namespace target;

extern "C" {
void rtc_second();
void rtc_alarm();
__attribute__((section(".data"))) volatile uint32_t seconds = 0, alarms = 0, last_count = 0;
}

namespace {
enum : uint32_t { CRH = 0x00, CRL = 0x04, PRLH = 0x08, PRLL = 0x0C, CNTH = 0x18, CNTL = 0x1C, ALRH = 0x20, ALRL = 0x24 };
constexpr uint32_t SECF = 1u << 0, ALRF = 1u << 1, RSF = 1u << 3, CNF = 1u << 4, RTOFF = 1u << 5;
constexpr int kRtcIrq = 3, kRtcAlarmIrq = 41;

volatile uint32_t& rtc(uint32_t r) { return reg(kRtc + r); }
void wait_rtoff() {
    while (!(rtc(CRL) & RTOFF)) {
    }
}
uint32_t count() { return rtc(CNTH) << 16 | rtc(CNTL); }

void set_alarm(uint32_t at) {
    wait_rtoff();
    rtc(CRL) = rtc(CRL) | CNF;
    rtc(ALRH) = at >> 16;
    rtc(ALRL) = at & 0xFFFF;
    rtc(CRL) = rtc(CRL) & ~CNF;
    wait_rtoff();
}

}  // namespace

TARGET_IRQ_VECTORS({kRtcIrq, rtc_second}, {kRtcAlarmIrq, rtc_alarm});

extern "C" void rtc_second() {
    rtc(CRL) = ~SECF & 0xF;  // clear SECF, keep the others
    last_count = count();
    seconds = seconds + 1;
}

extern "C" void rtc_alarm() {
    rtc(CRL) = ~ALRF & 0xF;
    reg(kExti + 0x14) = 1u << 17;  // PR
    alarms = alarms + 1;
    set_alarm(count() + 3);
}

extern "C" void reset() {
    open_backup_domain();
    reg(kBdcr) = 1u << 0;  // LSEON
    while (!(reg(kBdcr) & 2)) {
    }
    reg(kBdcr) = 1u << 0 | 1u << 8 | 1u << 15;  // RTCSEL = LSE, RTCEN
    rtc(CRL) = rtc(CRL) & ~RSF;
    while (!(rtc(CRL) & RSF)) {
    }
    wait_rtoff();
    rtc(CRL) = rtc(CRL) | CNF;
    rtc(PRLH) = 0;
    rtc(PRLL) = 0x7FFF;  // 32768 periods: 1 s
    rtc(CNTH) = 0;
    rtc(CNTL) = 0;
    rtc(ALRH) = 0;
    rtc(ALRL) = 3;
    rtc(CRL) = rtc(CRL) & ~CNF;
    wait_rtoff();
    reg(kExti + 0x08) = 1u << 17;  // RTSR: the alarm's rising edge
    reg(kExti + 0x00) = 1u << 17;  // IMR
    rtc(CRH) = 1u << 0;            // SECIE
    wait_rtoff();
    reg(kNvicIser0) = 1u << kRtcIrq;
    reg(kNvicIser1) = 1u << (kRtcAlarmIrq - 32);
    for (;;) __asm__ volatile("wfi");
}
