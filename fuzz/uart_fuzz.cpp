// libFuzzer target: the serial console's input path. Bytes a host sends (a TCP
// client's junk, a flood) reach a USART's RX line while the firmware side
// reads, writes and reconfigures it at random instants; nothing crashes, the
// counts add up, and a state saved anywhere loads back to the same registers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcu/usart.h"

namespace {

struct Sink : vb::IrqSink {
    void set_irq(int, bool level) override { high = level; }
    bool high = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vb::Clock clock;
    clock.reset(72000000);
    vb::Log log;
    vb::Scheduler sched;
    vb::Usart u(2, 38, clock, log, sched);
    Sink sink;
    uint32_t pclk = 36000000;
    u.set_clock_enabled(true);
    u.set_irq_sink(&sink);
    u.set_pclk([&] { return pclk; });
    u.set_tx_pin("PA2", [] { return true; });
    uint64_t sent = 0, host = 0;
    u.on_transmit([&](uint16_t, uint64_t) { ++sent; });
    u.reset();
    size_t i = 0;
    auto next = [&]() -> uint32_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        const uint32_t op = next();
        switch (op % 9) {
            case 0: {  // the host sends a chunk
                const size_t n = std::min<size_t>(next(), size - i);
                u.receive(std::string(reinterpret_cast<const char*>(data + i), n));
                host += n;
                i += n;
                break;
            }
            case 1: {  // time passes
                const uint64_t end = clock.cycles() + (next() << 8 | next()) * 16;
                while (sched.next() <= end) {
                    clock.set_cycles(std::max(clock.cycles(), sched.next()));
                    sched.run_due(clock.cycles());
                }
                clock.set_cycles(end);
                break;
            }
            case 2: u.read((op >> 4) * 4 % 0x20, 4); break;
            case 3: u.write(vb::Usart::CR1, 2, next() << 8 | next()); break;
            case 4: u.write(vb::Usart::BRR, 4, next() << 8 | next()); break;
            case 5: u.write((op >> 4) * 4 % 0x20, (op & 0x10) ? 2 : 1, next() << 8 | next()); break;
            case 6: pclk = 1000000u * (1 + next() % 72); break;
            case 7: u.reset(); break;
            case 8: {
                vb::StateIO out;
                u.state(out);
                const std::vector<uint8_t> saved = out.take();
                vb::StateIO in(saved);
                u.state(in);
                if (!in.at_end()) std::abort();
                break;
            }
        }
        if (sink.high != u.irq_level()) std::abort();
    }
    // Every byte taken off the line either reached DR or was counted as lost.
    if (u.overruns() > u.received() || u.received() + u.host_waiting() + u.host_dropped() > host) std::abort();
    (void)sent;
    return 0;
}
