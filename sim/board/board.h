// The touch demo board: the STM32F103ZET6 and the chips around it (LCD
// controller, touch controller and panel, LEDs, crystal), wired as on the real
// board. This is the interface every front end and test uses.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/arch/clock.h"
#include "cpu/arch/core.h"
#include "io/elf.h"
#include "io/error.h"
#include "io/log.h"

namespace vb {

class Mcu;
class GpioPort;
class Rcc;
class FlashIf;
class SysTick;
class Scb;
class Nvic;
class Fsmc;
class Usart;
class Spi;
class Ili9320;
class Ads7843;
class Panel;
class Stylus;
class Leds;
class Vcd;
class StateIO;
struct StylusEvent;

struct BoardConfig {
    bool crystal = true;                 // the 8 MHz HSE crystal is fitted and starts
    uint16_t lcd_device_code = 0x9320;   // what register 0x00 reads
    std::optional<uint16_t> lcd_first_read;  // identification's first (dummy) read, if it differs
    uint64_t seed = 1;                   // noise of the panel
    bool bus_trace = false;              // record every LCD bus access
    std::string vcd_path;                // VCD of the touch lines and LEDs, if set
    uint64_t vcd_from_ps = 0, vcd_to_ps = UINT64_MAX;  // the part of the run it records
    std::vector<std::string> vcd_signals;  // CS, DCLK, DIN, DOUT, PENIRQ, LED1..LED5; empty: all
    uint32_t ram_paint = 0xDEADBEEF;     // power-on RAM pattern, for the stack high-water
    bool check_ram_writes = false;       // count firmware writes to RAM outside its sections and stack
    bool fast_forward = true;            // skip busy-wait and countdown loops
    bool reference = false;              // the plain path: no skipping of any kind
    bool strict = false;                 // an access to an unmodelled peripheral is a bus error
    // A fault ends the run at once, its handler entered but not run (as before
    // faults ran their handlers); else the run goes on in the handler.
    bool stop_on_fault = false;
    bool stop_on_reset = false;          // a system reset ends the run (StopReason::Halted)
    // The instruction engine; VBOARD_ENGINE (thumb, unicorn, lockstep) sets the default.
    EngineKind engine = default_engine();
    // The cycle clock; an engine without the manual timing (Unicorn) keeps the simple one.
    CycleModel cycle_model = CycleModel::Manual;
};

// Bytes for a serial port's RX line at an instant of virtual time (a stylus
// script's uartN line); `where` names its origin for messages.
struct UartInput {
    int port;  // 1..5: USART1..3, UART4..5
    uint64_t ps;
    std::string bytes;
    std::string where;
};

// A debugger attached to the board: told of every stop (a breakpoint, a
// watchpoint, a fault) inside the board's runs, and polled between slices (for
// an interrupt from its user). While it holds the board in either call, virtual
// time stands still.
class Debugger {
public:
    virtual ~Debugger() = default;
    virtual void stopped(StopReason why) = 0;
    virtual void poll() = 0;
};

class Board {
public:
    explicit Board(BoardConfig cfg = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads an ELF (throws vb::Error with a clear message on bad input),
    // then powers the board on: RAM painted, SP and PC from the vector table.
    void load_elf(const std::string& path);
    void power_on();

    // Power-on again with the flash as it is (a debugger's reset after a load).
    void reset_keep_flash();

    // Runs the reset routine up to the first instruction of `main`.
    void run_to_main(uint64_t max_cycles = 200'000'000);

    // Calls a firmware function by symbol with up to four integer arguments, on
    // the firmware's own stack, and returns r0. Throws if it faults (stopped
    // with the handler entered, not run) or does not return within max_cycles.
    uint32_t call(const std::string& function, std::initializer_list<uint32_t> args = {},
                  uint64_t max_cycles = 2'000'000'000);

    // The same for code at an address (Thumb bit implied).
    uint32_t call_at(uint32_t address, const std::vector<uint32_t>& args, uint64_t max_cycles = 2'000'000'000,
                     const std::string& what = "call");

    // Runs from the current state.
    StopReason run_for_seconds(double seconds);
    StopReason run_cycles(uint64_t cycles);
    // Runs until `cond` holds (checked at slice ends, at least every `check_ps`
    // of virtual time) or `timeout_s` of virtual time passed.
    StopReason run_until(const std::function<bool()>& cond, double timeout_s, double check_s = 0.001);

    // The debugger sees every stop of run_until and run_for_seconds; BKPT halts for it.
    void attach_debugger(Debugger* d);
    Debugger* debugger() const { return debugger_; }
    // Called by a debugger now and then while it holds the board (halted) and
    // while it waits for its client: a live view keeps drawing.
    void set_idle(std::function<void(bool halted)> fn) { idle_ = std::move(fn); }
    void idle(bool halted) {
        if (idle_) idle_(halted);
    }
    // Called between slices of run_until and run_for_seconds (every 10 ms of
    // virtual time at most), e.g. to take host input for the serial ports.
    void on_slice(std::function<void()> fn) { slice_ = std::move(fn); }
    // One instruction, exceptions held off (see Core::step).
    StopReason step();

    // A flag (set by a signal handler, say) that ends run_until and
    // run_for_seconds early with StopReason::Halted while it is non-zero.
    void set_interrupt(const volatile int* flag) { interrupt_ = flag; }
    bool interrupted() const { return interrupt_ && *interrupt_; }
    // Writes the VCD out and closes it (also done when the board goes); a
    // problem writing it throws vb::Error.
    void close_vcd();

    // Pen commands put on the stylus as the clock reaches them (run_until and
    // run_for_seconds stop at each), so that they interleave with what others,
    // such as the virtual user, do to the pen meanwhile. A conflict (the pen
    // already down, say) throws vb::Error naming the event's origin.
    void add_stylus_events(const std::vector<StylusEvent>& events);
    // Drops the events from `origin` not yet due (a tap cut short); how many.
    size_t cancel_stylus_events(const std::string& origin);
    // The last instant any pen event is due, put on the stylus or not yet.
    uint64_t last_stylus_event_ps() const;

    // The serial ports, n 1..5 (USART1..3, UART4..5): every byte USART n put
    // on its TX line since power-on, and bytes for its RX line from now on
    // (held while its receiver is off, then one per frame time).
    std::string uart_text(int n) const;
    void uart_input(int n, const std::string& bytes);
    // Bytes for RX lines at instants of their own; run_until and
    // run_for_seconds stop at each, as at pen events.
    void add_uart_inputs(const std::vector<UartInput>& inputs);
    // Called with each byte a USART puts on its TX line, at the instant its
    // stop bit ends (a host console; the board keeps uart_text either way).
    void on_uart_output(std::function<void(int n, uint8_t byte, uint64_t ps)> fn);
    // The bytes SPI n (1 or 3: nothing is on those buses) sent since power-on.
    const std::string& spi_sent(int n) const;
    // The whole board as bytes: a versioned header with a hash of the image's
    // loadable bytes, then the clock, the microcontroller, the core and every
    // chip. A load into a board with the same firmware goes on exactly as the
    // saved one would have; anything else is refused (vb::Error, one line)
    // with the board as it was. Breakpoints and watchpoints stay.
    std::vector<uint8_t> save_state();
    void load_state(const std::vector<uint8_t>& bytes);
    void save_state_file(const std::string& path);
    void load_state_file(const std::string& path);
    // While a debugger's history replays a stretch already run, what the run
    // shows the host stays unsaid: console bytes, the VCD, call watchers, fault
    // listeners and the log (it all happened once already).
    void set_replaying(bool on);
    bool replaying() const { return replaying_; }
    // Told after each input from outside the board's own queues (pen events
    // added or dropped, serial bytes, a pin driven, a power-on), between runs:
    // a history marks the instant.
    void on_input(std::function<void()> fn) { input_ = std::move(fn); }
    // A GPIO input nothing on the board drives ("PA0"), set by the user:
    // 0, 1, or -1 to leave it floating. A pin that does not exist, or that
    // a chip on the board drives or is driven by, throws vb::Error naming it
    // and why.
    void drive_pin(const std::string& pin, int level);
    // The port (0 = A) and pin number of a name such as "PA0", checked as drive_pin does.
    std::pair<int, int> free_pin(const std::string& pin) const;
    // An ADC input's voltage from now on ("PA1", 0 to 3.3 V); a pin nothing
    // sets reads mid-scale (1.65 V). A pin that is not a free ADC input, or a
    // voltage outside VDDA, throws vb::Error naming the pin and why.
    void set_analog(const std::string& pin, double volts);
    // The port and pin of an ADC input, checked as set_analog does.
    std::pair<int, int> analog_pin(const std::string& pin, double volts) const;
    // The chip's temperature, which its sensor (ADC1 channel 16) reads; 25 C unless set.
    void set_temperature(double celsius);

    // Memory and symbols.
    // The microcontroller's memory: flash, SRAM and the I/O windows, from its table.
    static const MemoryMap& memory_map();
    const ElfImage& elf() const { return *elf_; }
    uint32_t symbol(const std::string& name) const;  // throws if missing
    uint32_t read32(uint32_t addr);
    uint16_t read16(uint32_t addr);
    uint8_t read8(uint32_t addr);
    void write32(uint32_t addr, uint32_t v);
    void write16(uint32_t addr, uint16_t v);
    void write8(uint32_t addr, uint8_t v);
    void read_block(uint32_t addr, void* out, size_t n);
    void write_block(uint32_t addr, const void* in, size_t n);
    uint32_t var32(const std::string& name) { return read32(symbol(name)); }
    void set_var32(const std::string& name, uint32_t v) { write32(symbol(name), v); }
    uint32_t reg(Reg r);
    void set_reg(Reg r, uint32_t v);
    uint32_t pc();

    // Time.
    Clock& clock() { return clock_; }
    double seconds() const { return clock_.seconds(); }

    // Models.
    Log& log() { return log_; }
    Mcu& mcu();
    Core& core();
    GpioPort& gpio(char port);  // 'A'..'G'
    Rcc& rcc();
    FlashIf& flash_if();
    SysTick& systick();
    Scb& scb();
    Nvic& nvic();
    Fsmc& fsmc();
    Usart& usart(int n);
    Spi& spi(int n);
    Ili9320& lcd();
    Ads7843& touch();
    Panel& panel();
    Stylus& stylus();
    Leds& leds();

    // Calls `fn` whenever execution enters the function `symbol` (its first
    // instruction), before it runs: registers hold the arguments.
    void on_call(const std::string& symbol, std::function<void()> fn);
    // Times execution entered the function since power-on, when watched.
    uint64_t calls(const std::string& symbol) const;

    // Faults run the firmware's handlers and the run goes on. faulted(): any
    // since power-on; fault(): the first; fault_count(): how many.
    bool faulted() const;
    const std::optional<FaultInfo>& fault() const;
    const std::optional<FaultInfo>& last_fault() const;
    uint64_t fault_count() const;
    // Told of each fault as it happens; true ends the run there (as stop_on_fault does).
    void on_fault(std::function<bool(const FaultInfo&)> fn) { fault_listeners_.push_back(std::move(fn)); }
    // The fault that locked the core up, if it did: the run cannot go on.
    const std::optional<FaultInfo>& lockup() const;
    // The run cannot go on: a lock-up, or a fault that ended it (stop_on_fault, a listener).
    bool run_ended() const { return fault_ended_ || lockup().has_value(); }
    // With a debugger attached, the faults that stop for it at their handler's
    // first instruction (VectorCatch bits; HardFault by default).
    void set_vector_catch(uint32_t bits) { vector_catch_ = bits & (kVcFaults | kVcCoreReset); }
    uint32_t vector_catch() const { return vector_catch_; }
    // The name of the handler a fault went to ("HardFault_Handler"), or its vector's address.
    std::string handler_name(int vector);

    // The stack.
    // Deepest use of the main stack since power-on, in bytes: from the initial
    // SP down to the lowest the SP went (the engine's low-water mark; on an
    // engine without one, the lowest word written that still differs from the
    // power-on paint). stack_size(): the demo's reserve (pulStack), or from the
    // end of .bss to the initial SP; 0 means the image names neither.
    uint32_t stack_high_water();
    // The painted measure alone: it counts a heap below the stack as stack.
    uint32_t stack_painted();
    uint32_t stack_size() const { return stack_size_; }
    // With BoardConfig::check_ram_writes: stores outside the firmware's own RAM (first 100 kept).
    uint64_t stray_write_count() const;
    const std::vector<StrayWrite>& stray_writes() const;
    // Exceptions taken, by vector number.
    uint64_t exceptions_taken(int vector) const;
    uint64_t instructions() const;
    // Cycles of busy-wait loops and sleep skipped to the next event.
    uint64_t fast_forwarded() const;
    // The instructions the skipped loops would have run (counted in instructions()).
    uint64_t skipped_instructions() const;
    // The cycle model the clock follows, and the engine's name.
    CycleModel cycle_model() const;
    const char* engine_name() const;
    // Raises the non-maskable interrupt; it is taken at the next instruction boundary.
    void raise_nmi();
    std::string describe_pc(uint32_t pc) const;  // "function+0x12"

    struct Impl;

private:
    BoardConfig cfg_;
    Clock clock_;
    Log log_;
    std::unique_ptr<ElfImage> elf_;
    std::unique_ptr<Impl> impl_;
    uint32_t stack_base_ = 0, stack_size_ = 0, initial_sp_ = 0;
    const volatile int* interrupt_ = nullptr;
    Debugger* debugger_ = nullptr;
    std::function<void(bool)> idle_;
    std::vector<std::function<bool(const FaultInfo&)>> fault_listeners_;
    uint32_t vector_catch_ = kVcHardErr;
    bool fault_ended_ = false, calling_ = false, replaying_ = false;
    std::function<void()> input_;
    void input_done() {
        if (input_ && !replaying_) input_();
    }
    bool fault_stops(const FaultInfo& f);
    std::function<void()> slice_;
    void state(StateIO& io);
    friend struct Impl;
};

}  // namespace vb
