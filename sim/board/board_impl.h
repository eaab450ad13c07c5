// The board's wiring, private to the board's sources: which chip hangs on
// which pin and bus of the microcontroller.
#pragma once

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

struct Board::Impl {
    // The touch link on port B, the pen line on port G, the LEDs on port F.
    static constexpr int kPortB = 1, kPortF = 5, kPortG = 6;
    static constexpr int kCsPin = 12, kClkPin = 13, kDoutPin = 14, kDinPin = 15, kPenPin = 7;
    // The ADS7843's fastest DCLK (its 500 ns period).
    static constexpr uint32_t kTouchMaxSckHz = 2000000;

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
                if (uart_out && !b.replaying_) uart_out(n, static_cast<uint8_t>(data), ps);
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
        if (id >= 0 && !b.replaying_) vcd->change(ps, id, level == GpioPort::kReleased ? Vcd::kZ : level);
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
    // The ports read the user's pins through these (after drive_pin, or a state load).
    void connect_user_pins() {
        for (int p = 0; p < 7; ++p)
            for (int n = 0; n < 16; ++n)
                if (user_connected[p] >> n & 1) port(p).connect_input(n, [this, p, n] { return user_pins[p][n]; });
        for (int p = 0; p < 7; ++p) port(p).inputs_changed();
    }

    bool in_due = false;  // pen events from the board's own queue: not an input from outside
    void pen_events_due() {
        in_due = true;
        struct Done {
            bool& f;
            ~Done() { f = false; }
        } done{in_due};
        const uint64_t now = b.clock_.ps();
        bool applied = false;
        while (!pen_events.empty() && pen_events.back().ps <= now) {
            StylusEvent e = std::move(pen_events.back());
            pen_events.pop_back();
            if (e.kind == StylusEvent::Pin) {
                b.drive_pin(e.pin, e.level);
                continue;
            }
            if (e.kind == StylusEvent::Analog) {
                b.set_analog(e.pin, e.volts);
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
        if (!applied) return;
        // The contact may have changed at this very instant: EXTI sees it now,
        // not at the next change (a panel without bounce has none until the lift).
        port(kPortG).inputs_changed();
        arm_pen_line();
    }
};

}  // namespace vb
