// The ADC inputs as a user sets them: a voltage on a pin, the chip's temperature.
#include <cmath>
#include <sstream>

#include "board/board.h"
#include "mcu/adc.h"
#include "mcu/mcu.h"

namespace vb {

namespace {
AnalogInputs& analog_inputs(Mcu& mcu) {
    Adc* adc = mcu.model<Adc>("ADC1");
    if (!adc) throw Error("this board has no ADC");
    return adc->inputs();
}
}  // namespace

std::pair<int, int> Board::analog_pin(const std::string& pin, double volts) const {
    const auto [port, n] = free_pin(pin);
    if (!is_adc_pin(port, n))
        throw Error("pin " + pin + ": not an ADC input (" + adc_pin_list() + ")");
    if (!(volts >= 0 && volts <= AnalogInputs::kVdda)) {
        std::ostringstream msg;
        msg << "pin " << pin << ": " << volts << " V is outside 0 to 3.3 V (VDDA)";
        throw Error(msg.str());
    }
    return {port, n};
}

void Board::set_analog(const std::string& pin, double volts) {
    const auto [port, n] = analog_pin(pin, volts);
    analog_inputs(mcu()).set(port, n, volts);
}

void Board::set_temperature(double celsius) {
    // The sensor's operating range (datasheet): -40 to 125 C.
    if (!(celsius >= -40 && celsius <= 125)) {
        std::ostringstream msg;
        msg << "temperature " << celsius << " C is outside -40 to 125 C";
        throw Error(msg.str());
    }
    analog_inputs(mcu()).set_temperature(celsius);
}

}  // namespace vb
