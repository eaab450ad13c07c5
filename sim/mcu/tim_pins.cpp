// The timers' channels on their pins: a channel the timer drives sets its
// pin while the pin is an alternate-function output. AFIO_MAPR's remaps
// choose the pins (RM0008 9.3.7, tables 42 to 46).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mcu/mcu.h"
#include "mcu/tim.h"

namespace vb {

namespace {
// A channel's pin under the values of its timer's MAPR field it is on for
// (`values`: bit v set for field value v). The values RM0008 marks "not used"
// keep the pins of no remap.
struct ChannelPin {
    const char* timer;
    int ch, port, pin;  // port 0 = A
    int shift, width;   // the MAPR field; width 0: no remap
    unsigned values;
};
constexpr int A = 0, B = 1, C = 2, D = 3, E = 4;
constexpr ChannelPin kPins[] = {
    // TIM1_REMAP (7:6): only the full remap moves CH1-CH4, to port E.
    {"TIM1", 1, A, 8, 6, 2, 0b0111}, {"TIM1", 2, A, 9, 6, 2, 0b0111}, {"TIM1", 3, A, 10, 6, 2, 0b0111},
    {"TIM1", 4, A, 11, 6, 2, 0b0111}, {"TIM1", 1, E, 9, 6, 2, 0b1000}, {"TIM1", 2, E, 11, 6, 2, 0b1000},
    {"TIM1", 3, E, 13, 6, 2, 0b1000}, {"TIM1", 4, E, 14, 6, 2, 0b1000},
    // TIM2_REMAP (9:8): bit 0 moves CH1/CH2 to PA15/PB3, bit 1 CH3/CH4 to PB10/PB11.
    {"TIM2", 1, A, 0, 8, 2, 0b0101}, {"TIM2", 2, A, 1, 8, 2, 0b0101}, {"TIM2", 3, A, 2, 8, 2, 0b0011},
    {"TIM2", 4, A, 3, 8, 2, 0b0011}, {"TIM2", 1, A, 15, 8, 2, 0b1010}, {"TIM2", 2, B, 3, 8, 2, 0b1010},
    {"TIM2", 3, B, 10, 8, 2, 0b1100}, {"TIM2", 4, B, 11, 8, 2, 0b1100},
    // TIM3_REMAP (11:10): partial (10) CH1/CH2 to PB4/PB5, full (11) all four to PC6-PC9.
    {"TIM3", 1, A, 6, 10, 2, 0b0011}, {"TIM3", 2, A, 7, 10, 2, 0b0011}, {"TIM3", 3, B, 0, 10, 2, 0b0111},
    {"TIM3", 4, B, 1, 10, 2, 0b0111}, {"TIM3", 1, B, 4, 10, 2, 0b0100}, {"TIM3", 2, B, 5, 10, 2, 0b0100},
    {"TIM3", 1, C, 6, 10, 2, 0b1000}, {"TIM3", 2, C, 7, 10, 2, 0b1000}, {"TIM3", 3, C, 8, 10, 2, 0b1000},
    {"TIM3", 4, C, 9, 10, 2, 0b1000},
    // TIM4_REMAP (12): PB6-PB9 or PD12-PD15.
    {"TIM4", 1, B, 6, 12, 1, 0b01}, {"TIM4", 2, B, 7, 12, 1, 0b01}, {"TIM4", 3, B, 8, 12, 1, 0b01},
    {"TIM4", 4, B, 9, 12, 1, 0b01}, {"TIM4", 1, D, 12, 12, 1, 0b10}, {"TIM4", 2, D, 13, 12, 1, 0b10},
    {"TIM4", 3, D, 14, 12, 1, 0b10}, {"TIM4", 4, D, 15, 12, 1, 0b10},
    // TIM5CH4_IREMAP (16): set, CH4 takes the LSI inside and leaves PA3.
    {"TIM5", 1, A, 0, 0, 0, 1}, {"TIM5", 2, A, 1, 0, 0, 1}, {"TIM5", 3, A, 2, 0, 0, 1}, {"TIM5", 4, A, 3, 16, 1, 0b01},
    {"TIM8", 1, C, 6, 0, 0, 1}, {"TIM8", 2, C, 7, 0, 0, 1}, {"TIM8", 3, C, 8, 0, 0, 1}, {"TIM8", 4, C, 9, 0, 0, 1},
};

bool selected(const ChannelPin& c, uint32_t mapr) {
    const uint32_t v = c.width ? (mapr >> c.shift) & ((1u << c.width) - 1) : 0;
    return (c.values >> v) & 1;
}

struct Link {
    Timer* timer;
    int ch;
    GpioPort* port;
    int pin;
    const ChannelPin* row;
};

// What follows MAPR is read from it live: a state loaded into AFIO needs no replay here.
struct Pins {
    std::vector<Link> links;
    const Afio* afio;
    uint32_t last = 0;  // MAPR at the last remap
    bool on(const Link& l) const { return selected(*l.row, afio->mapr()); }
    // A pin two timers share (TIM2 and TIM5 on PA0-PA3, TIM3 and TIM8 on
    // PC6-PC9) follows the ones driving it.
    void drive(GpioPort* port, int pin) const {
        int level = GpioPort::kReleased;
        for (const Link& l : links)
            if (l.port == port && l.pin == pin && on(l) && l.timer->output_driven(l.ch))
                level = level == 1 || l.timer->output(l.ch) ? 1 : 0;
        port->drive_alternate(pin, level);
    }
    // A channel asks for a wake-up at each edge while one of its pins is an
    // alternate-function output.
    void watch(Timer* t, int ch) const {
        bool any = false;
        for (const Link& l : links)
            if (l.timer == t && l.ch == ch && on(l)) any = any || l.port->is_alternate(l.pin);
        t->watch_output(ch, any);
    }
    void remap() {
        const uint32_t mapr = afio->mapr();
        for (const Link& l : links)
            if (selected(*l.row, mapr) != selected(*l.row, last)) {
                drive(l.port, l.pin);
                watch(l.timer, l.ch);
            }
        last = mapr;
    }
};
}  // namespace

std::string timer_channel_pin(const std::string& timer, int ch, uint32_t mapr) {
    for (const ChannelPin& c : kPins)
        if (c.ch == ch && timer == c.timer && selected(c, mapr))
            return std::string("P") + static_cast<char>('A' + c.port) + std::to_string(c.pin);
    return "";
}

void link_timer_pins(Mcu& mcu) {
    auto pins = std::make_shared<Pins>();
    pins->afio = &mcu.afio();
    pins->last = mcu.afio().mapr();
    for (const ChannelPin& c : kPins)
        if (Timer* t = mcu.model<Timer>(c.timer)) pins->links.push_back({t, c.ch, &mcu.gpio(c.port), c.pin, &c});
    std::vector<Timer*> timers;
    std::vector<GpioPort*> ports;
    for (const Link& l : pins->links) {
        if (std::find(timers.begin(), timers.end(), l.timer) == timers.end()) timers.push_back(l.timer);
        if (std::find(ports.begin(), ports.end(), l.port) == ports.end()) ports.push_back(l.port);
    }
    for (Timer* t : timers)
        t->on_output([pins, t](int ch, int) {
            for (const Link& l : pins->links)
                if (l.timer == t && l.ch == ch && pins->on(l)) pins->drive(l.port, l.pin);
        });
    for (GpioPort* port : ports)
        port->add_mode_listener([pins, port] {
            for (const Link& l : pins->links)
                if (l.port == port) pins->watch(l.timer, l.ch);
        });
    mcu.afio().on_config_change([pins] { pins->remap(); });
}

}  // namespace vb
