// The timers' rows' models, each counting from its APB timer clock.
#include <algorithm>
#include <cstring>

#include "mcu/chip_map.h"
#include "mcu/rcc.h"
#include "mcu/tim.h"

namespace vb {

std::unique_ptr<Peripheral> make_timer(const ModelContext& c) {
    const char* name = c.row.name;
    const bool advanced = !std::strcmp(name, "TIM1") || !std::strcmp(name, "TIM8");
    const bool basic = !std::strcmp(name, "TIM6") || !std::strcmp(name, "TIM7");
    const Timer::Kind kind = advanced ? Timer::Kind::Advanced : basic ? Timer::Kind::Basic : Timer::Kind::General;
    Timer::Irqs lines;
    const IrqLines& l = c.row.lines;
    if (advanced && l.count == 4) lines = {l.irq[1], l.irq[3], l.irq[2], l.irq[0]};  // BRK, UP, TRG_COM, CC
    else if (l.count) lines.up = l.irq[0];
    auto t = std::make_unique<Timer>(name, kind, c.clock, c.log, c.scheduler, c.irq, lines);
    // TIM1 and TIM8 count from APB2's timer clock, the others from APB1's.
    Rcc& rcc = c.rcc;
    Timer* p = t.get();
    const bool apb2 = c.row.bus == Bus::Apb2;
    auto follow = [&rcc, p, apb2] {
        const uint32_t hz = apb2 ? rcc.timer2_hz() : rcc.timer1_hz();
        p->set_cycles_per_tick(std::max(1u, hz ? rcc.hclk_hz() / hz : 1u));
    };
    rcc.on_clock_change(follow);
    follow();
    return t;
}

}  // namespace vb
