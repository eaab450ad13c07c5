// The board's public interface for what a user and a debugger touch: pins,
// inputs, memory, registers and the models themselves.
#include <cctype>

#include "board/board.h"
#include "board/board_impl.h"

namespace vb {

namespace {
// The pins the board's chips hang on: not the user's to drive.
constexpr struct {
    // Matched as whole text against the user's pin name, so each entry needs the one spelling
    // free_pin lets through: upper case, no leading zero.
    const char* pin;
    // Completes the error text after "wired to", hence the article in each entry.
    const char* what;
} kWired[] = {
    {"PB12", "the ADS7843's CS"}, {"PB13", "the ADS7843's DCLK"}, {"PB14", "the ADS7843's DOUT"},
    {"PB15", "the ADS7843's DIN"}, {"PG7", "the ADS7843's PENIRQ"}, {"PF6", "LED 1"}, {"PF7", "LED 2"},
    {"PF8", "LED 3"}, {"PF9", "LED 4"}, {"PF10", "LED 5"}, {"PF0", "the LCD's RS (FSMC A0)"},
    {"PG12", "the LCD's CS (FSMC NE4)"}, {"PD4", "the LCD's RD (FSMC NOE)"}, {"PD5", "the LCD's WR (FSMC NWE)"},
    {"PD14", "the LCD's data bus (FSMC D0)"}, {"PD15", "the LCD's data bus (FSMC D1)"},
    {"PD0", "the LCD's data bus (FSMC D2)"}, {"PD1", "the LCD's data bus (FSMC D3)"},
    {"PE7", "the LCD's data bus (FSMC D4)"}, {"PE8", "the LCD's data bus (FSMC D5)"},
    {"PE9", "the LCD's data bus (FSMC D6)"}, {"PE10", "the LCD's data bus (FSMC D7)"},
    {"PE11", "the LCD's data bus (FSMC D8)"}, {"PE12", "the LCD's data bus (FSMC D9)"},
    {"PE13", "the LCD's data bus (FSMC D10)"}, {"PE14", "the LCD's data bus (FSMC D11)"},
    {"PE15", "the LCD's data bus (FSMC D12)"}, {"PD8", "the LCD's data bus (FSMC D13)"},
    {"PD9", "the LCD's data bus (FSMC D14)"}, {"PD10", "the LCD's data bus (FSMC D15)"},
};
}  // namespace

// Checks the spelling, then the range, then the wiring, and returns a zero-based port with the pin
// number: "PC13" gives {2, 13}. Each failure throws, so a caller that gets a pair can index with
// it directly.
std::pair<int, int> Board::free_pin(const std::string& pin) const {
    const bool named = pin.size() >= 3 && pin.size() <= 4 && pin[0] == 'P' && pin[1] >= 'A' && pin[1] <= 'G' &&
                       std::isdigit(static_cast<unsigned char>(pin[2])) &&
                       (pin.size() == 3 || std::isdigit(static_cast<unsigned char>(pin[3])));
    // The checks above leave only one or two digits here, so stoi can neither fail nor overflow.
    const int n = named ? std::stoi(pin.substr(2)) : -1;
    // "PA16" fails on the range. "PF06" fails on its leading zero; without that test it would miss
    // the "PF6" entry below and an LED's pin would count as free.
    if (!named || n > 15 || (pin.size() == 4 && pin[2] == '0'))
        throw Error("pin " + pin + ": no such pin (PA0 to PG15)");
    for (const auto& w : kWired)
        if (pin == w.pin) throw Error("pin " + pin + ": wired to " + w.what + " on this board; only a free pin can be driven");
    return {pin[1] - 'A', n};
}

// The level lives in user_pins and the port reads it through a callback, so a later call on the
// same pin only changes the stored value. Both checks come before any change: a bad pin or level
// leaves the board as it was.
void Board::drive_pin(const std::string& pin, int level) {
    const auto [p, n] = free_pin(pin);
    if (level < -1 || level > 1) throw Error("pin " + pin + ": level 0, 1 or floating");
    Impl& s = *impl_;
    GpioPort& port = s.port(p);
    // user_connected keeps one bit per pin for each port, so that a pin's callback is connected
    // once. Both arrays are part of the saved state, and state() reconnects the callbacks after a
    // load.
    if (!(s.user_connected[p] >> n & 1)) {
        s.user_connected[p] |= 1u << n;
        s.user_pins[p][n] = GpioPort::kReleased;
        // The callback reads the array each time it is called rather than keeping a level. p and n
        // are copied by name because they are structured bindings, which C++17 lambdas cannot
        // capture directly.
        port.connect_input(n, [&s, p = p, n = n] { return s.user_pins[p][n]; });
    }
    // Floating (-1) leaves the callback connected and has it answer kReleased.
    s.user_pins[p][n] = level < 0 ? GpioPort::kReleased : level;
    // Must follow the store above, since the port gets the new level by reading user_pins.
    port.inputs_changed();
    // VCD pins are numbered 16 to a port, so PB3 is 1 * 16 + 3 = 19. What is recorded is the
    // wire's level as the port sees it, not the level asked for.
    for (const auto& [wire, which] : s.vcd_pins)
        if (which == p * 16 + n) s.wire_change(clock_.ps(), wire, port.wire(n));
    // A pin driven while the board works through its own queue is not an outside input, so the
    // history hears nothing of it.
    if (!s.in_due) input_done();
}

// The flag silences input_done, the fault listeners and the on_call watchers, which test it
// themselves; the log has its own switch, so both must change together.
void Board::set_replaying(bool on) {
    replaying_ = on;
    log_.set_muted(on);
}

// A null pointer detaches: the core is told so, and run_until then skips its polls and stop
// reports.
void Board::attach_debugger(Debugger* d) {
    debugger_ = d;
    core().set_debugger_attached(d != nullptr);
}

// Goes straight to the core, so the debugger's poll, the slice callback and the interrupt flag,
// which run_until handles, play no part.
StopReason Board::step() { return core().step(); }

void Board::close_vcd() {
    if (impl_->vcd) impl_->vcd->close();
}

void Board::add_stylus_events(const std::vector<StylusEvent>& events) {
    auto& pending = impl_->pen_events;
    // Every pin name and voltage is checked before the first event is queued, so a bad one throws
    // with the queue unchanged.
    for (const StylusEvent& e : events)
        if (e.kind == StylusEvent::Pin || e.kind == StylusEvent::Analog) try {
                if (e.kind == StylusEvent::Pin) free_pin(e.pin);
                else analog_pin(e.pin, e.volts);
            } catch (const Error& err) {
                // Puts the event's origin in front, so that the message leads back to the script
                // line or caller.
                throw Error(e.where + ": " + err.what());
            }
    for (const StylusEvent& e : events) pending.push_back(e);
    // Latest first, and among events at the same instant the earlier given last (popped first).
    std::stable_sort(pending.begin(), pending.end(), [](const StylusEvent& a, const StylusEvent& b) { return a.ps < b.ps; });
    std::reverse(pending.begin(), pending.end());
    impl_->pen_events_due();
    impl_->arm_pen_line();
    input_done();
}

// The events kept stay in their order, so the queue needs no new sort. Dropping nothing returns 0
// and is not reported as an input.
size_t Board::cancel_stylus_events(const std::string& origin) {
    auto& pending = impl_->pen_events;
    const auto from = std::remove_if(pending.begin(), pending.end(), [&](const StylusEvent& e) { return e.where == origin; });
    const auto n = static_cast<size_t>(pending.end() - from);
    pending.erase(from, pending.end());
    if (n) input_done();
    return n;
}

uint64_t Board::last_stylus_event_ps() const {
    uint64_t last = impl_->stylus.last_event_ps();
    // A Move counts up to its end. The whole queue is scanned because it is ordered by start: a
    // Move from 10 to 50 ends after an event at 20, and the answer is 50.
    for (const StylusEvent& e : impl_->pen_events) last = std::max(last, e.kind == StylusEvent::Move ? e.ps_to : e.ps);
    return last;
}

// Ports count from 1 but uart_text is indexed with n - 1, so this check also keeps the index
// within its five entries.
static void check_uart(int n) {
    if (n < 1 || n > 5) throw Error("no USART" + std::to_string(n) + " (1 to 5)");
}

std::string Board::uart_text(int n) const {
    check_uart(n);
    return impl_->uart_text[n - 1];
}

void Board::uart_input(int n, const std::string& bytes) {
    check_uart(n);
    impl_->usart(n).receive(bytes);
    input_done();
}

void Board::add_uart_inputs(const std::vector<UartInput>& inputs) {
    auto& pending = impl_->uart_inputs;
    for (const UartInput& u : inputs) {
        check_uart(u.port);
        pending.push_back(u);
    }
    std::stable_sort(pending.begin(), pending.end(), [](const UartInput& a, const UartInput& b) { return a.ps < b.ps; });
    // Latest first, like the pen queue: the bytes due soonest end up at the back.
    std::reverse(pending.begin(), pending.end());
    impl_->pen_events_due();
    input_done();
}

// There is one slot, so a second call replaces the first listener.
void Board::on_uart_output(std::function<void(int, uint8_t, uint64_t)> fn) { impl_->uart_out = std::move(fn); }

// The reference is to the live record, not a copy: power_on() empties it. Copy the string to keep
// it across a power-on.
const std::string& Board::spi_sent(int n) const {
    if (n != 1 && n != 3) throw Error("SPI" + std::to_string(n) + ": only SPI1 and SPI3 record what they send");
    return impl_->spi_sent[n - 1];
}

// The bytes are copied as they lie in memory, so the value is right on a little-endian host: 78 56
// 34 12 reads as 0x12345678. Like the narrower reads, it throws on an unmapped address.
uint32_t Board::read32(uint32_t addr) {
    uint32_t v = 0;
    read_block(addr, &v, 4);
    return v;
}
uint16_t Board::read16(uint32_t addr) {
    uint16_t v = 0;
    read_block(addr, &v, 2);
    return v;
}
uint8_t Board::read8(uint32_t addr) {
    uint8_t v = 0;
    read_block(addr, &v, 1);
    return v;
}
void Board::write32(uint32_t addr, uint32_t v) { write_block(addr, &v, 4); }
void Board::write16(uint32_t addr, uint16_t v) { write_block(addr, &v, 2); }
void Board::write8(uint32_t addr, uint8_t v) { write_block(addr, &v, 1); }

// Tries plain memory for the whole range first, then a single register through peek; what neither
// covers throws.
void Board::read_block(uint32_t addr, void* out, size_t n) {
    Mcu& mcu = impl_->mcu;
    // Checked before the cast to 32 bits, which would turn a length of 0x100000004 into 4.
    if (n > 0xFFFFFFFFu) throw Error("read of unmapped memory at " + hex(addr));
    if (const uint8_t* p = mcu.memory(addr, static_cast<uint32_t>(n))) {
        std::memcpy(out, p, n);
        return;
    }
    // I/O space, a register at a time, without side effects.
    if ((n == 1 || n == 2 || n == 4) && (addr & (n - 1)) == 0) {
        // Only a naturally aligned access of 1, 2 or 4 bytes gets here: at an address ending in 2,
        // a halfword passes (2 & 1 = 0) but a word does not (2 & 3 = 2).
        uint32_t v = 0;
        if (mcu.peek(addr, static_cast<unsigned>(n), v)) {
            std::memcpy(out, &v, n);
            return;
        }
    }
    throw Error("read of unmapped memory at " + hex(addr));
}

void Board::write_block(uint32_t addr, const void* in, size_t n) {
    Mcu& mcu = impl_->mcu;
    // An oversized length gives null here, fails the size test below and ends in the throw, so it
    // never reaches the copy.
    uint8_t* p = n > 0xFFFFFFFFu ? nullptr : mcu.memory(addr, static_cast<uint32_t>(n));
    if (!p && (n == 1 || n == 2 || n == 4) && (addr & (n - 1)) == 0) {
        // Cleared first, so that a byte or halfword reaches poke with its upper bits zero.
        uint32_t v = 0;
        std::memcpy(&v, in, n);
        // A register write ends here; the notices to the core below are for plain memory.
        if (mcu.poke(addr, static_cast<unsigned>(n), v)) return;
    }
    if (!p) throw Error("write of unmapped memory at " + hex(addr));
    std::memcpy(p, in, n);
    // Flash is read-only to the firmware but not to the test bench; code may change.
    if (!mcu.is_ram(addr, static_cast<uint32_t>(n))) mcu.core().code_changed(addr, static_cast<uint32_t>(n));
    else mcu.core().ram_changed(addr, static_cast<uint32_t>(n));
}

uint32_t Board::reg(Reg r) { return impl_->mcu.core().reg(r); }
void Board::set_reg(Reg r, uint32_t v) { impl_->mcu.core().set_reg(r, v); }
uint32_t Board::pc() { return reg(Reg::PC); }

Mcu& Board::mcu() { return impl_->mcu; }
Core& Board::core() { return impl_->mcu.core(); }
GpioPort& Board::gpio(char port) {
    // Refuses lower case too; the letter is then turned into an index, 'C' into 2.
    if (port < 'A' || port > 'G') throw Error(std::string("no GPIO port ") + port);
    return impl_->mcu.gpio(port - 'A');
}
Rcc& Board::rcc() { return impl_->mcu.rcc(); }
FlashIf& Board::flash_if() { return impl_->mcu.flash_if(); }
SysTick& Board::systick() { return impl_->mcu.systick(); }
Scb& Board::scb() { return impl_->mcu.scb(); }
Nvic& Board::nvic() { return impl_->mcu.nvic(); }
Fsmc& Board::fsmc() { return impl_->mcu.fsmc(); }
Usart& Board::usart(int n) {
    check_uart(n);
    return impl_->usart(n);
}
Spi& Board::spi(int n) {
    // All three SPI models can be reached here, although spi_sent() answers for 1 and 3 only.
    if (n < 1 || n > 3) throw Error("no SPI" + std::to_string(n) + " (1 to 3)");
    return impl_->spi(n);
}
Ili9320& Board::lcd() { return impl_->lcd; }
Ads7843& Board::touch() { return impl_->ads; }
Panel& Board::panel() { return impl_->panel; }
Stylus& Board::stylus() { return impl_->stylus; }
Leds& Board::leds() { return impl_->leds; }

bool Board::faulted() const { return impl_->mcu.core().fault().has_value(); }
const std::optional<FaultInfo>& Board::fault() const { return impl_->mcu.core().fault(); }
const std::optional<FaultInfo>& Board::last_fault() const { return impl_->mcu.core().last_fault(); }
uint64_t Board::fault_count() const { return impl_->mcu.core().fault_count(); }
const std::optional<FaultInfo>& Board::lockup() const { return impl_->mcu.core().lockup(); }

std::string Board::handler_name(int vector) {
    uint32_t at = 0;
    try {
        // Vector table entries are 4 bytes each, so vector 3 is at offset 12 from VTOR. Bit 0 of
        // an entry is the Thumb flag, not part of the address.
        at = read32(impl_->mcu.vtor() + 4 * static_cast<uint32_t>(vector)) & ~1u;
    } catch (const Error&) {
        // The firmware sets VTOR, so the table may lie in unmapped memory; the vector's number
        // then stands in for a name.
        return "vector " + std::to_string(vector);
    }
    // A function's own entry goes by its name alone.
    const std::string where = describe_pc(at);
    // "HardFault_Handler+0x0 (" and what follows is cut down to the name; with any other offset
    // the whole text stays.
    const size_t plus = where.find("+0x0 (");
    return plus == std::string::npos ? where : where.substr(0, plus);
}
uint64_t Board::exceptions_taken(int vector) const { return impl_->mcu.core().exceptions_taken(vector); }

uint32_t Board::stack_high_water() {
    // With no stack found at power-on there is nothing to measure against.
    if (!stack_size_) return 0;
    const uint32_t low = core().engine().stack_low_water();
    if (!low) return stack_painted();
    // An SP outside RAM (a broken firmware's) counts as the whole of RAM below the top.
    const uint32_t deepest = std::max(low, impl_->mcu.ram().base);
    // An SP down to 0x20000F00 from 0x20001000 gives 0x100, 256 bytes. The comparison keeps the
    // unsigned difference from wrapping when the SP never went below its start.
    return deepest < initial_sp_ ? initial_sp_ - deepest : 0;
}

// Scans up from the bottom for the first word that lost its paint and counts from there to the
// top: a 0x400-byte stack first changed at offset 0x300 gives 0x100. A stored value equal to the
// paint looks unused.
uint32_t Board::stack_painted() {
    if (!stack_size_) return 0;
    for (uint32_t a = stack_base_; a < stack_base_ + stack_size_; a += 4)
        if (read32(a) != cfg_.ram_paint) return stack_base_ + stack_size_ - a;
    return 0;
}

void Board::on_call(const std::string& name, std::function<void()> fn) {
    const uint32_t a = symbol(name) & ~1u;
    // Two bytes is the shortest Thumb instruction; a function placed in RAM is refused.
    if (!impl_->mcu.is_flash(a, 2)) throw Error(name + " is not a function in flash");
    if (!fn) return impl_->mcu.core().on_entry(a, nullptr);  // counted only
    // A replay of history has been here before: its watchers heard of it then.
    impl_->mcu.core().on_entry(a, [this, fn = std::move(fn)] {
        if (!replaying_ && fn) fn();
    });
}

uint64_t Board::calls(const std::string& name) const { return impl_->mcu.core().entries(symbol(name)); }

uint64_t Board::stray_write_count() const { return impl_->mcu.core().stray_write_count(); }
const std::vector<StrayWrite>& Board::stray_writes() const { return impl_->mcu.core().stray_writes(); }

uint64_t Board::instructions() const { return impl_->mcu.core().instructions(); }
uint64_t Board::fast_forwarded() const { return impl_->mcu.core().fast_forwarded(); }
uint64_t Board::skipped_instructions() const { return impl_->mcu.core().skipped_instructions(); }
CycleModel Board::cycle_model() const { return impl_->mcu.core().cycle_model(); }
const char* Board::engine_name() const { return impl_->mcu.core().engine().name(); }
void Board::raise_nmi() { impl_->mcu.nvic().set_pending(Nvic::kNmi, true); }

// Works without an image too, giving the bare address, so messages can be built before a load.
std::string Board::describe_pc(uint32_t pc) const { return elf_ ? elf_->describe(pc) : hex(pc); }

}  // namespace vb
