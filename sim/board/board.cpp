// The board's wiring: which chip hangs on which pin and bus of the
// microcontroller, and the public interface over it.
#include "board/board.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "board/ads7843.h"
#include "board/ili9320.h"
#include "board/leds.h"
#include "board/panel.h"
#include "board/snapshot.h"
#include "board/stylus.h"
#include "io/state.h"
#include "io/vcd.h"
#include "mcu/mcu.h"
#include "mcu/spi.h"
#include "mcu/usart.h"
#include "mcu/scheduler.h"

namespace vb {

namespace {
// The touch link on port B, the pen line on port G, the LEDs on port F.
constexpr int kPortB = 1, kPortF = 5, kPortG = 6;
constexpr int kCsPin = 12, kClkPin = 13, kDoutPin = 14, kDinPin = 15, kPenPin = 7;
// The ADS7843's fastest DCLK (its 500 ns period).
constexpr uint32_t kTouchMaxSckHz = 2000000;

// The pins the board's chips hang on: not the user's to drive.
constexpr struct {
    const char* pin;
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

struct Board::Impl {
    Board& b;
    Mcu mcu;
    Ili9320 lcd;
    Stylus stylus;
    Panel panel;
    Ads7843 ads;
    Leds leds;
    std::unique_ptr<Vcd> vcd;
    std::vector<StylusEvent> pen_events;  // not yet due, latest first
    std::vector<UartInput> uart_inputs;   // not yet due, latest first
    std::array<std::string, 5> uart_text;
    std::array<std::string, 3> spi_sent;
    std::function<void(int, uint8_t, uint64_t)> uart_out;
    bool spi_fast_reported = false;

    int vcd_cs = -1, vcd_clk = -1, vcd_din = -1, vcd_dout = -1, vcd_pen = -1, vcd_led[5] = {-1, -1, -1, -1, -1};
    int last_pen = 2;
    bool vcd_initial_written = false;
    // Wake-ups at instants in picoseconds: the stylus commands, the pen line
    // while EXTI watches it, DOUT's changes while EXTI watches PB14.
    Scheduler::Id pen_event_id = 0, pen_line_id = 0, dout_id = 0;
    std::vector<uint64_t> dout_changes;  // ps, oldest first
    // Inputs the user drives (drive_pin), by port and pin; kReleased: floating.
    std::array<std::array<int, 16>, 7> user_pins{};
    uint32_t user_connected[7] = {};
    std::vector<std::pair<int, int>> vcd_pins;  // (wire, port * 16 + pin) of --vcd-signals PA0,...

    explicit Impl(Board& board)
        : b(board),
          mcu(b.clock_, b.log_, McuConfig{b.cfg_.crystal, b.cfg_.strict, CoreConfig{b.cfg_.fast_forward, b.cfg_.reference, b.cfg_.engine, b.cfg_.cycle_model, {}}, b.cfg_.stop_on_reset}),
          lcd(b.clock_, b.log_, mcu.fsmc()),
          panel(stylus, PanelConfig{}, b.cfg_.seed),
          ads(b.clock_, b.log_, panel) {
        lcd.set_device_code(b.cfg_.lcd_device_code, b.cfg_.lcd_first_read);
        lcd.set_trace(b.cfg_.bus_trace);
        wire();
    }

    GpioPort& port(int i) { return mcu.gpio(i); }

    void wire() {
        mcu.attach_bank4(&lcd, Ili9320::kSubbank);
        GpioPort& pb = port(kPortB);
        pb.on_change([this](uint32_t pins) {
            constexpr uint32_t kLink = 1u << kCsPin | 1u << kClkPin | 1u << kDinPin;
            if (!(pins & kLink)) return;
            sync_spi();
            link_changed(b.clock_.ps(), pins);
            if (pins & 1u << kCsPin) spi(2).nss_changed();
            port(kPortG).inputs_changed();  // a command may power the pen interrupt up or down
        });
        pb.connect_input(kDoutPin, [this] { return ads.dout(); });
        pb.on_read([this](uint32_t offset) {
            if ((offset & ~3u) != GpioPort::IDR) return;
            sync_spi();
            ads.dout_sampled();
        });
        GpioPort& pg = port(kPortG);
        pg.connect_input(kPenPin, [this] { return ads.penirq(); });
        pg.on_read([this](uint32_t) {
            sync_spi();
            sample_penirq();
        });
        // The stylus may have been given new contacts meanwhile (the virtual user's).
        mcu.on_look([this] {
            sync_spi();
            sample_penirq();
            if (port(kPortG).watched_edges() & 1u << kPenPin) arm_pen_line();
        });
        wire_serial();
        Scheduler& sched = mcu.scheduler();
        pen_event_id = sched.add("stylus", [this](uint64_t) { pen_events_due(); });
        pen_line_id = sched.add("pen line", [this](uint64_t) {
            port(kPortG).inputs_changed();
            arm_pen_line();
        });
        dout_id = sched.add("DOUT", [this](uint64_t) { dout_due(); });
        pg.on_watch_change([this] { arm_pen_line(); });
        port(kPortB).on_watch_change([this] { dout_changes.clear(); });
        // Instants in picoseconds move in cycles when SYSCLK changes.
        mcu.rcc().on_clock_change([this] {
            arm_pen_events();
            arm_pen_line();
            if (!dout_changes.empty()) at_ps(dout_id, dout_changes.front());
        });
        GpioPort& pf = port(kPortF);
        pf.add_output_listener([this, &pf](int pin, bool level) {
            leds.pin_changed(b.clock_.ps(), pin, level, pf.is_output(pin));
            int led = pin - Leds::kFirstPin;
            if (vcd && led >= 0 && led < Leds::kCount) wire_change(b.clock_.ps(), vcd_led[led], pf.wire(pin));
        });
        if (!b.cfg_.vcd_path.empty()) {
            vcd = std::make_unique<Vcd>(b.cfg_.vcd_path);
            auto wanted = [this](const std::string& name) {
                const auto& w = b.cfg_.vcd_signals;
                return w.empty() || std::find(w.begin(), w.end(), name) != w.end() ? vcd->add_wire(name) : -1;
            };
            vcd_cs = wanted("CS");
            vcd_clk = wanted("DCLK");
            vcd_din = wanted("DIN");
            vcd_dout = wanted("DOUT");
            vcd_pen = wanted("PENIRQ");
            for (int i = 0; i < Leds::kCount; ++i) vcd_led[i] = wanted("LED" + std::to_string(i + 1));
            // Pins by name: what the port drives, and what the user drives on them.
            for (const std::string& name : b.cfg_.vcd_signals) {
                if (name.size() < 3 || name[0] != 'P' || name[1] < 'A' || name[1] > 'G') continue;
                const int p = name[1] - 'A', n = std::stoi(name.substr(2));
                vcd_pins.push_back({vcd->add_wire(name), p * 16 + n});
                GpioPort& gp = port(p);
                gp.add_output_listener([this, &gp, n, wire = vcd_pins.back().first](int pin, bool) {
                    if (pin == n) wire_change(b.clock_.ps(), wire, gp.wire(n));
                });
            }
            vcd->set_window(b.cfg_.vcd_from_ps, b.cfg_.vcd_to_ps);
        }
        ads.on_dout_change([this](uint64_t ps, int level) {
            if (vcd) wire_change(ps, vcd_dout, level);
            if (!(port(kPortB).watched_edges() & 1u << kDoutPin)) return;
            dout_changes.push_back(ps);
            if (dout_changes.size() == 1) at_ps(dout_id, ps);
        });
    }

    void at_ps(Scheduler::Id id, uint64_t ps) {
        mcu.scheduler().at(id, ps == UINT64_MAX ? Scheduler::kNever : b.clock_.cycles() + b.clock_.cycles_until_ps(ps));
    }
    // The next stylus command or byte for an RX line.
    void arm_pen_events() {
        const uint64_t uart = uart_inputs.empty() ? UINT64_MAX : uart_inputs.back().ps;
        at_ps(pen_event_id, std::min(uart, pen_events.empty() ? UINT64_MAX : pen_events.back().ps));
    }
    // The next instant the pen line may move, while EXTI watches it.
    void arm_pen_line() {
        const bool watched = port(kPortG).watched_edges() & 1u << kPenPin;
        const auto next = watched ? panel.next_contact_change(b.clock_.ps()) : std::nullopt;
        at_ps(pen_line_id, next ? *next : UINT64_MAX);
    }
    void dout_due() {
        const uint64_t now = b.clock_.ps();
        size_t n = 0;
        while (n < dout_changes.size() && dout_changes[n] <= now) ++n;
        dout_changes.erase(dout_changes.begin(), dout_changes.begin() + static_cast<long>(n));
        port(kPortB).inputs_changed();
        if (!dout_changes.empty()) at_ps(dout_id, dout_changes.front());
    }

    // The touch link's three lines as the ADS7843 sees them: from the port's
    // output register, or from SPI2 where a pin is in its alternate function.
    void link_changed(uint64_t ps, uint32_t pins) {
        const GpioPort& pb = port(kPortB);
        const Spi& spi2 = spi(2);
        const bool cs = pb.is_alternate(kCsPin) ? spi2.nss_output() : pb.pin_level(kCsPin);
        const bool clk = pb.is_alternate(kClkPin) ? spi2.sck() : pb.pin_level(kClkPin);
        const bool din = pb.is_alternate(kDinPin) ? spi2.mosi() : pb.pin_level(kDinPin);
        ads.pins_at(ps, cs, clk, din);
        if (!vcd) return;
        auto level = [&](int pin, bool v) { return pb.is_alternate(pin) ? int{v} : pb.wire(pin); };
        if (pins & 1u << kCsPin) wire_change(ps, vcd_cs, level(kCsPin, cs));
        if (pins & 1u << kClkPin) wire_change(ps, vcd_clk, level(kClkPin, clk));
        if (pins & 1u << kDinPin) wire_change(ps, vcd_din, level(kDinPin, din));
    }
    // SPI2's edges up to now reach the ADS7843 before anything else it sees now.
    void sync_spi() { spi(2).sync(b.clock_.ps()); }

    // The serial blocks of the chip's table, by number.
    std::array<Usart*, 5> usarts{};
    std::array<Spi*, 3> spis{};
    Usart& usart(int n) { return *usarts[n - 1]; }
    Spi& spi(int n) { return *spis[n - 1]; }

    void wire_serial() {
        static const char* const kUsarts[5] = {"USART1", "USART2", "USART3", "UART4", "UART5"};
        // TX on PA9, PA2, PB10, PC10 and PC12 (RM0008's default pin mapping).
        static constexpr int kTxPort[5] = {0, 0, 1, 2, 2}, kTxPin[5] = {9, 2, 10, 10, 12};
        for (int i = 0; i < 5; ++i) {
            usarts[i] = mcu.model<Usart>(kUsarts[i]);
            if (!usarts[i]) throw Error(std::string("the chip's table has no ") + kUsarts[i] + " model");
            GpioPort& p = port(kTxPort[i]);
            const int pin = kTxPin[i];
            usarts[i]->set_tx_pin(std::string("P") + p.letter() + std::to_string(pin), [&p, pin] { return p.is_alternate(pin); });
        }
        for (int i = 0; i < 3; ++i) {
            const std::string name = "SPI" + std::to_string(i + 1);
            spis[i] = mcu.model<Spi>(name.c_str());
            if (!spis[i]) throw Error("the chip's table has no " + name + " model");
        }
        for (int n = 1; n <= 5; ++n)
            usart(n).on_transmit([this, n](uint16_t data, uint64_t ps) {
                uart_text[n - 1] += static_cast<char>(data);
                if (uart_out) uart_out(n, static_cast<uint8_t>(data), ps);
            });
        // SPI2 on the touch link: SCK PB13, MISO PB14, MOSI PB15, NSS PB12.
        GpioPort& pb = port(kPortB);
        Spi& spi2 = spi(2);
        spi2.on_edge([this, &pb, &spi2](uint64_t ps, bool, bool) {
            if (!pb.is_alternate(kClkPin) && !pb.is_alternate(kDinPin)) return;
            if (!spi_fast_reported && pb.is_alternate(kClkPin) && spi2.sck_hz() > kTouchMaxSckHz) {
                spi_fast_reported = true;
                b.log_.guest_error(ps, "SPI2: SCK at " + std::to_string(spi2.sck_hz()) +
                                           " Hz, above the ADS7843's 2 MHz DCLK (CR1.BR too small)");
            }
            link_changed(ps, 1u << kClkPin | 1u << kDinPin);
        });
        spi2.on_nss([this, &pb](uint64_t ps, bool) {
            if (pb.is_alternate(kCsPin)) link_changed(ps, 1u << kCsPin);
        });
        spi2.set_nss_input([&pb] { return pb.pin_level(kCsPin); });
        spi2.set_miso([this, &pb](uint64_t ps) {
            ads.dout_sampled_at(ps);
            const int v = ads.dout_at(ps);
            if (v != GpioPort::kReleased) return v;
            return pb.mode_field(kDoutPin) == 0x8 ? static_cast<int>((pb.odr() >> kDoutPin) & 1) : 0;
        });
        // SPI1 (MISO PA6) and SPI3 (MISO PB4) have nothing on their buses.
        static constexpr int kMisoPort[3] = {0, 0, kPortB}, kMisoPin[3] = {6, 0, 4};
        for (int n : {1, 3}) {
            GpioPort& p = port(kMisoPort[n - 1]);
            const int pin = kMisoPin[n - 1];
            spi(n).set_miso([&p, pin](uint64_t) { return p.wire(pin); });
            spi(n).on_frame([this, n](uint16_t mosi, uint16_t) { spi_sent[n - 1] += static_cast<char>(mosi); });
        }
    }

    // A wire's new level (0, 1 or GpioPort::kReleased) into the VCD, if it records that wire.
    void wire_change(uint64_t ps, int id, int level) {
        if (id >= 0) vcd->change(ps, id, level == GpioPort::kReleased ? Vcd::kZ : level);
    }

    // Levels at power-on, so that every wire starts defined.
    void vcd_initial() {
        if (!vcd || vcd_initial_written) return;
        vcd_initial_written = true;
        const GpioPort& pb = port(kPortB);
        wire_change(0, vcd_cs, pb.wire(kCsPin));
        wire_change(0, vcd_clk, pb.wire(kClkPin));
        wire_change(0, vcd_din, pb.wire(kDinPin));
        wire_change(0, vcd_dout, ads.dout());
        last_pen = port(kPortG).wire(kPenPin);
        wire_change(0, vcd_pen, last_pen);
        for (int i = 0; i < Leds::kCount; ++i) wire_change(0, vcd_led[i], port(kPortF).wire(Leds::kFirstPin + i));
        for (const auto& [wire, which] : vcd_pins) wire_change(0, wire, port(which / 16).wire(which % 16));
    }

    // The pen line changes with the stylus, not with a pin write: sampled at reads and looks.
    void sample_penirq() {
        if (!vcd) return;
        const int level = port(kPortG).wire(kPenPin);
        if (level != last_pen) {
            wire_change(b.clock_.ps(), vcd_pen, level);
            last_pen = level;
        }
    }

    StopReason run(uint64_t end_cycle, const std::function<bool()>& cond = nullptr, uint64_t check = 0) {
        return mcu.core().run(end_cycle, cond, check);
    }

    // Puts the pen events due by now on the stylus, and wakes for the next.
    void pen_events_due() {
        const uint64_t now = b.clock_.ps();
        bool applied = false;
        while (!pen_events.empty() && pen_events.back().ps <= now) {
            StylusEvent e = std::move(pen_events.back());
            pen_events.pop_back();
            if (e.kind == StylusEvent::Pin) {
                b.drive_pin(e.pin, e.level);
                continue;
            }
            stylus.apply(e);
            applied = true;
        }
        while (!uart_inputs.empty() && uart_inputs.back().ps <= now) {
            usart(uart_inputs.back().port).receive(uart_inputs.back().bytes);
            uart_inputs.pop_back();
        }
        arm_pen_events();
        if (applied) arm_pen_line();
    }
};

// --- Board -------------------------------------------------------------------

Board::Board(BoardConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(*this)) {
    core().set_fault_hook([this](const FaultInfo& f) { return fault_stops(f); });
}

// Every listener hears of the fault; the run stops at it to end (stop_on_fault,
// a listener's wish), for a call (which fails), or for a debugger's vector catch.
bool Board::fault_stops(const FaultInfo& f) {
    bool end = cfg_.stop_on_fault;
    for (const auto& fn : fault_listeners_) end = fn(f) || end;
    if (end) fault_ended_ = true;
    return end || calling_ || (debugger_ && (vector_catch_bit(f) & vector_catch_));
}
Board::~Board() = default;

void Board::load_elf(const std::string& path) {
    elf_ = std::make_unique<ElfImage>(ElfImage::load(path, memory_map()));
    power_on();
}

const MemoryMap& Board::memory_map() { return chip_memory_map(); }

void Board::reset_keep_flash() {
    const MemRegion& f = impl_->mcu.flash();
    std::vector<uint8_t> flash(f.size);
    std::memcpy(flash.data(), impl_->mcu.memory(f.base, f.size), f.size);
    power_on();
    std::memcpy(impl_->mcu.memory(f.base, f.size), flash.data(), f.size);
    impl_->mcu.reset_core();
}

void Board::state(StateIO& io) {
    Impl& s = *impl_;
    clock_.state(io);
    s.mcu.state(io);
    s.mcu.core().state(io);
    s.lcd.state(io);
    s.stylus.state(io);
    s.panel.state(io);
    s.ads.state(io);
    s.leds.state(io);
    io.tag("BOARD");
    snapshot::events_state(io, s.pen_events);
    // Bytes for the serial ports not yet due, and what the ports sent.
    uint64_t n = s.uart_inputs.size();
    io(n);
    if (io.loading()) {
        if (n > 1'000'000) throw Error("state: too many serial inputs");
        s.uart_inputs.assign(n, UartInput{1, 0, {}, {}});
    }
    for (UartInput& u : s.uart_inputs) {
        io(u.port)(u.ps)(u.bytes)(u.where);
        if (u.port < 1 || u.port > 5) throw Error("state: a serial input for no port");
    }
    for (std::string& t : s.uart_text) io(t);
    io(s.last_pen)(fault_ended_);
}

std::vector<uint8_t> Board::save_state() {
    if (!elf_) throw Error("no firmware loaded");
    StateIO io;
    snapshot::write_header(io, snapshot::firmware_hash(*elf_));
    state(io);
    return io.take();
}

void Board::load_state(const std::vector<uint8_t>& bytes) {
    if (!elf_) throw Error("no firmware loaded");
    StateIO check(bytes);
    snapshot::check_header(check, snapshot::firmware_hash(*elf_));
    // Walked twice: into a copy of the state first, so that a file broken
    // half-way leaves the board as it was.
    const std::vector<uint8_t> before = save_state();
    try {
        StateIO io(bytes);
        snapshot::check_header(io, snapshot::firmware_hash(*elf_));
        state(io);
        if (!io.at_end()) throw Error("state: trailing bytes");
    } catch (const Error& e) {
        StateIO undo(before);
        snapshot::check_header(undo, snapshot::firmware_hash(*elf_));
        state(undo);
        throw Error(std::string("corrupt state file: ") + e.what());
    }
}

void Board::save_state_file(const std::string& path) { snapshot::write_file(path, save_state()); }

void Board::load_state_file(const std::string& path) {
    try {
        load_state(snapshot::read_file(path));
    } catch (const Error& e) {
        throw Error(path + ": " + e.what());
    }
}

void Board::power_on() {
    if (!elf_) throw Error("no firmware loaded");
    Impl& s = *impl_;
    clock_.reset(Rcc::kHsiHz);
    log_.clear();
    s.mcu.power_on(cfg_.ram_paint);
    s.dout_changes.clear();
    s.arm_pen_events();
    for (const auto& seg : elf_->segments()) {
        if (seg.bytes.empty()) continue;
        uint8_t* p = s.mcu.memory(seg.paddr, static_cast<uint32_t>(seg.bytes.size()));
        if (p) std::memcpy(p, seg.bytes.data(), seg.bytes.size());
    }
    fault_ended_ = false;
    s.lcd.reset();
    s.ads.reset();
    s.leds.reset();
    for (auto& t : s.uart_text) t.clear();
    for (auto& t : s.spi_sent) t.clear();
    s.spi_fast_reported = false;
    s.vcd_initial();

    // The stack: the demo's own reserve when it names one; else from the end of
    // .bss (the linker's symbols) up to the initial SP in the vector table.
    stack_base_ = stack_size_ = 0;
    uint32_t initial_sp = 0;
    std::memcpy(&initial_sp, s.mcu.memory(s.mcu.flash().base, 4), 4);
    initial_sp_ = initial_sp & ~3u;
    if (auto st = elf_->find("pulStack")) {
        stack_base_ = st->value;
        stack_size_ = st->size;
    } else {
        for (const char* name : {"_ebss", "__bss_end__", "_end", "end"})
            if (auto sym = elf_->find(name)) {
                const uint32_t bottom = (static_cast<uint32_t>(sym->value) + 3) & ~3u;
                if (s.mcu.is_ram(bottom, 4) && initial_sp > bottom && s.mcu.is_ram(initial_sp - 4, 4)) {
                    stack_base_ = bottom;
                    stack_size_ = initial_sp - bottom;
                }
                break;
            }
    }
    s.mcu.reset_core();
    if (cfg_.check_ram_writes) {
        auto sdata = elf_->find("_sdata");
        const MemRegion& ram = s.mcu.ram();
        s.mcu.core().check_ram_writes(sdata ? sdata->value : ram.base, stack_size_ ? stack_base_ + stack_size_ : ram.base + ram.size);
    }
}

uint32_t Board::symbol(const std::string& name) const {
    if (!elf_) throw Error("no firmware loaded");
    auto s = elf_->find(name);
    if (!s) throw Error(elf_->path() + ": no symbol '" + name + "'");
    return s->value;
}

void Board::run_to_main(uint64_t max_cycles) {
    Core& core = impl_->mcu.core();
    const uint32_t main_addr = symbol("main") & ~1u;
    core.add_breakpoint(main_addr);
    calling_ = true;
    StopReason r = core.run(core.cycles() + max_cycles);
    calling_ = false;
    core.remove_breakpoint(main_addr);
    if (r == StopReason::Fault || r == StopReason::Lockup)
        throw Error("fault before main: " + fault()->kind + " at " + describe_pc(fault()->pc));
    if (r != StopReason::Breakpoint) throw Error("the reset routine did not reach main");
}

uint32_t Board::call(const std::string& function, std::initializer_list<uint32_t> args, uint64_t max_cycles) {
    return call_at(symbol(function), std::vector<uint32_t>(args), max_cycles, function);
}

uint32_t Board::call_at(uint32_t fn, const std::vector<uint32_t>& a, uint64_t max_cycles, const std::string& function) {
    Core& core = impl_->mcu.core();
    const uint32_t saved_sp = core.reg(Reg::SP), saved_pc = core.reg(Reg::PC);
    uint32_t sp = saved_sp;
    // Arguments past the fourth go on the stack, which stays 8-byte aligned at the call.
    if (a.size() > 4) {
        uint32_t extra = static_cast<uint32_t>(a.size() - 4) * 4;
        sp = (sp - extra) & ~7u;
        for (size_t i = 4; i < a.size(); ++i) write32(sp + 4 * static_cast<uint32_t>(i - 4), a[i]);
    } else {
        sp &= ~7u;
    }
    for (size_t i = 0; i < a.size() && i < 4; ++i) core.set_reg(static_cast<Reg>(i), a[i]);
    core.set_reg(Reg::SP, sp);
    core.set_reg(Reg::LR, Core::kReturnTrap | 1);
    core.set_reg(Reg::PC, fn | 1);
    calling_ = true;
    StopReason r = core.run(core.cycles() + max_cycles);
    calling_ = false;
    if (r == StopReason::Fault || r == StopReason::Lockup) {
        const FaultInfo& f = r == StopReason::Lockup ? *lockup() : *fault();
        throw Error(function + ": fault: " + f.kind + " at " + describe_pc(f.pc));
    }
    if (r != StopReason::Returned)
        throw Error(function + ": did not return within " + std::to_string(max_cycles) + " cycles");
    const uint32_t ret = core.reg(Reg::R0);
    core.set_reg(Reg::SP, saved_sp);
    core.set_reg(Reg::PC, saved_pc | 1);
    return ret;
}

StopReason Board::run_cycles(uint64_t cycles) { return impl_->run(impl_->mcu.core().cycles() + cycles); }

StopReason Board::run_for_seconds(double seconds) {
    if (!(seconds >= 0)) throw Error("negative run time");
    return run_until(nullptr, seconds, 0);
}

StopReason Board::run_until(const std::function<bool()>& cond, double timeout_s, double check_s) {
    Core& core = impl_->mcu.core();
    if (!(timeout_s >= 0)) throw Error("negative run time");
    // Virtual picoseconds are 64-bit: about 200 days of virtual time.
    if (timeout_s > 1e7) throw Error("run time above 10,000,000 s");
    const uint64_t end_ps = clock_.ps() + static_cast<uint64_t>(timeout_s * 1e12);
    for (;;) {
        // The frequency may change during the run: re-aim at the end time in slices.
        const uint64_t slice = clock_.cycles_until_ps(end_ps);
        const uint64_t check = check_s > 0 ? std::max<uint64_t>(1, static_cast<uint64_t>(check_s * clock_.hz())) : 0;
        const uint64_t chunk = std::min<uint64_t>(slice, static_cast<uint64_t>(clock_.hz()) / 100 + 1);
        if (slice == 0) return StopReason::Time;
        if (debugger_) debugger_->poll();
        if (slice_) slice_();
        if (interrupted()) return StopReason::Halted;
        StopReason r = core.run(core.cycles() + chunk, cond, check);
        const bool fault_stop = r == StopReason::Fault || r == StopReason::Lockup;
        if (debugger_ && (r == StopReason::Breakpoint || r == StopReason::Watchpoint || fault_stop)) {
            debugger_->stopped(r);
            // A vector catch: the handler runs when the debugger lets the board go on.
            if (fault_stop && run_ended()) return r;
            continue;
        }
        if (r != StopReason::Time) return r;
    }
}

std::pair<int, int> Board::free_pin(const std::string& pin) const {
    const bool named = pin.size() >= 3 && pin.size() <= 4 && pin[0] == 'P' && pin[1] >= 'A' && pin[1] <= 'G' &&
                       std::isdigit(static_cast<unsigned char>(pin[2])) &&
                       (pin.size() == 3 || std::isdigit(static_cast<unsigned char>(pin[3])));
    const int n = named ? std::stoi(pin.substr(2)) : -1;
    if (!named || n > 15 || (pin.size() == 4 && pin[2] == '0'))
        throw Error("pin " + pin + ": no such pin (PA0 to PG15)");
    for (const auto& w : kWired)
        if (pin == w.pin) throw Error("pin " + pin + ": wired to " + w.what + " on this board; only a free pin can be driven");
    return {pin[1] - 'A', n};
}

void Board::drive_pin(const std::string& pin, int level) {
    const auto [p, n] = free_pin(pin);
    if (level < -1 || level > 1) throw Error("pin " + pin + ": level 0, 1 or floating");
    Impl& s = *impl_;
    GpioPort& port = s.port(p);
    if (!(s.user_connected[p] >> n & 1)) {
        s.user_connected[p] |= 1u << n;
        s.user_pins[p][n] = GpioPort::kReleased;
        port.connect_input(n, [&s, p = p, n = n] { return s.user_pins[p][n]; });
    }
    s.user_pins[p][n] = level < 0 ? GpioPort::kReleased : level;
    port.inputs_changed();
    for (const auto& [wire, which] : s.vcd_pins)
        if (which == p * 16 + n) s.wire_change(clock_.ps(), wire, port.wire(n));
}

void Board::attach_debugger(Debugger* d) {
    debugger_ = d;
    core().set_debugger_attached(d != nullptr);
}

StopReason Board::step() { return core().step(); }

void Board::close_vcd() {
    if (impl_->vcd) impl_->vcd->close();
}

void Board::add_stylus_events(const std::vector<StylusEvent>& events) {
    auto& pending = impl_->pen_events;
    for (const StylusEvent& e : events)
        if (e.kind == StylusEvent::Pin) try {
                free_pin(e.pin);
            } catch (const Error& err) {
                throw Error(e.where + ": " + err.what());
            }
    for (const StylusEvent& e : events) pending.push_back(e);
    // Latest first, and among events at the same instant the earlier given last (popped first).
    std::stable_sort(pending.begin(), pending.end(), [](const StylusEvent& a, const StylusEvent& b) { return a.ps < b.ps; });
    std::reverse(pending.begin(), pending.end());
    impl_->pen_events_due();
    impl_->arm_pen_line();
}

size_t Board::cancel_stylus_events(const std::string& origin) {
    auto& pending = impl_->pen_events;
    const auto from = std::remove_if(pending.begin(), pending.end(), [&](const StylusEvent& e) { return e.where == origin; });
    const auto n = static_cast<size_t>(pending.end() - from);
    pending.erase(from, pending.end());
    return n;
}

uint64_t Board::last_stylus_event_ps() const {
    uint64_t last = impl_->stylus.last_event_ps();
    for (const StylusEvent& e : impl_->pen_events) last = std::max(last, e.kind == StylusEvent::Move ? e.ps_to : e.ps);
    return last;
}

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
}

void Board::add_uart_inputs(const std::vector<UartInput>& inputs) {
    auto& pending = impl_->uart_inputs;
    for (const UartInput& u : inputs) {
        check_uart(u.port);
        pending.push_back(u);
    }
    std::stable_sort(pending.begin(), pending.end(), [](const UartInput& a, const UartInput& b) { return a.ps < b.ps; });
    std::reverse(pending.begin(), pending.end());
    impl_->pen_events_due();
}

void Board::on_uart_output(std::function<void(int, uint8_t, uint64_t)> fn) { impl_->uart_out = std::move(fn); }

const std::string& Board::spi_sent(int n) const {
    if (n != 1 && n != 3) throw Error("SPI" + std::to_string(n) + ": only SPI1 and SPI3 record what they send");
    return impl_->spi_sent[n - 1];
}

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

void Board::read_block(uint32_t addr, void* out, size_t n) {
    Mcu& mcu = impl_->mcu;
    if (n > 0xFFFFFFFFu) throw Error("read of unmapped memory at " + hex(addr));
    if (const uint8_t* p = mcu.memory(addr, static_cast<uint32_t>(n))) {
        std::memcpy(out, p, n);
        return;
    }
    // I/O space, a register at a time, without side effects.
    if ((n == 1 || n == 2 || n == 4) && (addr & (n - 1)) == 0) {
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
    uint8_t* p = n > 0xFFFFFFFFu ? nullptr : mcu.memory(addr, static_cast<uint32_t>(n));
    if (!p && (n == 1 || n == 2 || n == 4) && (addr & (n - 1)) == 0) {
        uint32_t v = 0;
        std::memcpy(&v, in, n);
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
        at = read32(impl_->mcu.vtor() + 4 * static_cast<uint32_t>(vector)) & ~1u;
    } catch (const Error&) {
        return "vector " + std::to_string(vector);
    }
    // A function's own entry goes by its name alone.
    const std::string where = describe_pc(at);
    const size_t plus = where.find("+0x0 (");
    return plus == std::string::npos ? where : where.substr(0, plus);
}
uint64_t Board::exceptions_taken(int vector) const { return impl_->mcu.core().exceptions_taken(vector); }

uint32_t Board::stack_high_water() {
    if (!stack_size_) return 0;
    const uint32_t low = core().engine().stack_low_water();
    if (!low) return stack_painted();
    // An SP outside RAM (a broken firmware's) counts as the whole of RAM below the top.
    const uint32_t deepest = std::max(low, impl_->mcu.ram().base);
    return deepest < initial_sp_ ? initial_sp_ - deepest : 0;
}

uint32_t Board::stack_painted() {
    if (!stack_size_) return 0;
    for (uint32_t a = stack_base_; a < stack_base_ + stack_size_; a += 4)
        if (read32(a) != cfg_.ram_paint) return stack_base_ + stack_size_ - a;
    return 0;
}

void Board::on_call(const std::string& name, std::function<void()> fn) {
    const uint32_t a = symbol(name) & ~1u;
    if (!impl_->mcu.is_flash(a, 2)) throw Error(name + " is not a function in flash");
    impl_->mcu.core().on_entry(a, std::move(fn));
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

std::string Board::describe_pc(uint32_t pc) const { return elf_ ? elf_->describe(pc) : hex(pc); }

}  // namespace vb
