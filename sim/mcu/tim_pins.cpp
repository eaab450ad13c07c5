// The timers' channels on their pins: a channel the timer drives sets its
// pin while the pin is an alternate-function output.
#include <algorithm>
#include <memory>
#include <vector>

#include "mcu/mcu.h"
#include "mcu/tim.h"

namespace vb {

namespace {
// The STM32F103xE datasheet's pin definitions, no remap (AFIO_MAPR 0).
struct ChannelPin {
    const char* timer;
    int ch, port, pin;  // port 0 = A
};
constexpr ChannelPin kPins[] = {
    {"TIM1", 1, 0, 8}, {"TIM1", 2, 0, 9}, {"TIM1", 3, 0, 10}, {"TIM1", 4, 0, 11},
    {"TIM2", 1, 0, 0}, {"TIM2", 2, 0, 1}, {"TIM2", 3, 0, 2},  {"TIM2", 4, 0, 3},
    {"TIM3", 1, 0, 6}, {"TIM3", 2, 0, 7}, {"TIM3", 3, 1, 0},  {"TIM3", 4, 1, 1},
    {"TIM4", 1, 1, 6}, {"TIM4", 2, 1, 7}, {"TIM4", 3, 1, 8},  {"TIM4", 4, 1, 9},
    {"TIM5", 1, 0, 0}, {"TIM5", 2, 0, 1}, {"TIM5", 3, 0, 2},  {"TIM5", 4, 0, 3},
    {"TIM8", 1, 2, 6}, {"TIM8", 2, 2, 7}, {"TIM8", 3, 2, 8},  {"TIM8", 4, 2, 9},
};

struct Link {
    Timer* timer;
    int ch;
    GpioPort* port;
    int pin;
};
}  // namespace

void link_timer_pins(Mcu& mcu) {
    auto links = std::make_shared<std::vector<Link>>();
    for (const ChannelPin& c : kPins)
        if (Timer* t = mcu.model<Timer>(c.timer)) links->push_back({t, c.ch, &mcu.gpio(c.port), c.pin});
    // A pin two timers share (TIM2 and TIM5 on PA0-PA3) follows the ones driving it.
    auto drive = [links](GpioPort* port, int pin) {
        int level = GpioPort::kReleased;
        for (const Link& l : *links)
            if (l.port == port && l.pin == pin && l.timer->output_driven(l.ch))
                level = level == 1 || l.timer->output(l.ch) ? 1 : 0;
        port->drive_alternate(pin, level);
    };
    std::vector<Timer*> timers;
    std::vector<GpioPort*> ports;
    for (const Link& l : *links) {
        if (std::find(timers.begin(), timers.end(), l.timer) == timers.end()) timers.push_back(l.timer);
        if (std::find(ports.begin(), ports.end(), l.port) == ports.end()) ports.push_back(l.port);
    }
    for (Timer* t : timers)
        t->on_output([links, drive, t](int ch, int) {
            for (const Link& l : *links)
                if (l.timer == t && l.ch == ch) drive(l.port, l.pin);
        });
    for (GpioPort* port : ports)
        port->add_mode_listener([links, port] {
            for (const Link& l : *links)
                if (l.port == port) l.timer->watch_output(l.ch, port->is_alternate(l.pin));
        });
}

}  // namespace vb
