// The timers' DMA requests (DIER UDE, CCxDE, COMDE, TDE) into the channels of
// DMA1 and DMA2, as RM0008's tables 78 and 79 route them. Each is a level the
// timer holds from its event until the channel serves it.
#include "mcu/dma.h"
#include "mcu/mcu.h"
#include "mcu/tim.h"

namespace vb {

namespace {
constexpr int kUp = Timer::kDmaUpdate, kCom = Timer::kDmaCom, kTrig = Timer::kDmaTrigger;
struct TimerRoute {
    const char* timer;
    int request;  // Timer::Dma: update, 1..4 the channels, COM, trigger
    const char* dma;
    int channel;
};
constexpr TimerRoute kTimerRoutes[] = {
    {"TIM1", 1, "DMA1", 2},    {"TIM1", 2, "DMA1", 3},    {"TIM1", 3, "DMA1", 6},    {"TIM1", 4, "DMA1", 4},
    {"TIM1", kTrig, "DMA1", 4}, {"TIM1", kCom, "DMA1", 4}, {"TIM1", kUp, "DMA1", 5},
    {"TIM2", 1, "DMA1", 5},    {"TIM2", 2, "DMA1", 7},    {"TIM2", 3, "DMA1", 1},    {"TIM2", 4, "DMA1", 7},
    {"TIM2", kUp, "DMA1", 2},
    {"TIM3", 1, "DMA1", 6},    {"TIM3", 3, "DMA1", 2},    {"TIM3", 4, "DMA1", 3},    {"TIM3", kUp, "DMA1", 3},
    {"TIM3", kTrig, "DMA1", 6},
    {"TIM4", 1, "DMA1", 1},    {"TIM4", 2, "DMA1", 4},    {"TIM4", 3, "DMA1", 5},    {"TIM4", kUp, "DMA1", 7},
    {"TIM5", 1, "DMA2", 5},    {"TIM5", 2, "DMA2", 4},    {"TIM5", 3, "DMA2", 2},    {"TIM5", 4, "DMA2", 1},
    {"TIM5", kTrig, "DMA2", 1}, {"TIM5", kUp, "DMA2", 2},
    {"TIM6", kUp, "DMA2", 3},  {"TIM7", kUp, "DMA2", 4},
    {"TIM8", 1, "DMA2", 3},    {"TIM8", 2, "DMA2", 5},    {"TIM8", 3, "DMA2", 1},    {"TIM8", 4, "DMA2", 2},
    {"TIM8", kTrig, "DMA2", 2}, {"TIM8", kCom, "DMA2", 2}, {"TIM8", kUp, "DMA2", 1},
};
}  // namespace

void link_timer_dma(Mcu& mcu) {
    for (const TimerRoute& r : kTimerRoutes) {
        Timer* t = mcu.model<Timer>(r.timer);
        Dma* d = mcu.model<Dma>(r.dma);
        if (!t || !d) continue;
        const int which = r.request;
        d->connect(r.channel, [t, which] { return t->dma_request(which); }, [t, which] { t->dma_ack(which); });
        // A timer's requests all go to one controller.
        t->on_dma_change([d] { d->requests_changed(); });
    }
}

}  // namespace vb
