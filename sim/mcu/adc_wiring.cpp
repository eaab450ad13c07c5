// ADC1-3 on the microcontroller: their channels' pins, the voltages the board
// puts there, their interrupt line and DMA requests.
#include <array>
#include <memory>

#include "mcu/adc.h"
#include "mcu/dma.h"
#include "mcu/mcu.h"

namespace vb {

namespace {
// ADC1 and ADC2 share NVIC line 18: the line is high while either asks.
struct SharedLevels {
    IrqSink& out;
    bool level[2] = {false, false};
};
struct SharedSource final : IrqSink {
    SharedSource(std::shared_ptr<SharedLevels> l, int i) : levels(std::move(l)), index(i) {}
    void set_irq(int irq, bool on) override {
        levels->level[index] = on;
        levels->out.set_irq(irq, levels->level[0] || levels->level[1]);
    }
    std::shared_ptr<SharedLevels> levels;
    int index;
};

// What the channel's pin carries: the port's own output when it drives the
// pin, else what the board put there, else mid-scale.
AnalogSample sample(const GpioPort& port, int pin, const AnalogInputs& in, int port_index) {
    AnalogSample s;
    s.pin = std::string("P") + port.letter() + std::to_string(pin);
    const uint32_t mode = port.mode_field(pin);
    s.analog_mode = mode == 0;
    const bool released = (mode & 0x4) && (port.out() >> pin & 1);  // an open-drain output set high
    if (port.is_output(pin) && !released) {
        s.volts = (port.out() >> pin & 1) ? AnalogInputs::kVdda : 0.0;
    } else if (const auto v = in.get(port_index, pin)) {
        s.volts = *v;
    } else if (const int w = port.wire(pin); w != GpioPort::kReleased) {
        s.volts = w ? AnalogInputs::kVdda : 0.0;  // a level the user drives, or a pull
    }
    return s;
}
}  // namespace

void link_adc(Mcu& mcu) {
    auto inputs = std::make_shared<AnalogInputs>();
    auto line = std::make_shared<SharedLevels>(SharedLevels{mcu.irq_sink()});
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "ADC" + std::to_string(n);
        Adc* adc = mcu.model<Adc>(name.c_str());
        if (!adc) continue;
        adc->set_inputs(inputs);
        const auto& table = n == 3 ? kAdc3Pins : kAdc12Pins;
        adc->set_pins([&mcu, inputs, &table](int ch) -> std::optional<AnalogSample> {
            const AdcPin c = table[ch];
            if (c.port < 0) return std::nullopt;
            return sample(mcu.gpio(c.port), c.pin, *inputs, c.port);
        });
        if (n < 3) adc->share_irq_sink(std::make_shared<SharedSource>(line, n - 1));
        Dma* dma = mcu.model<Dma>(n == 3 ? "DMA2" : "DMA1");
        if (n != 2 && dma) {
            dma->connect(n == 3 ? 5 : 1, [adc] { return adc->dma_request(); });
            adc->on_dma_change([dma] { dma->requests_changed(); });
        }
    }
}

}  // namespace vb
