// The DMA controllers as bus masters of the microcontroller, and the
// peripherals' request lines into their channels (RM0008 13.3.7, tables 78
// and 79).
#include <algorithm>
#include <cstring>

#include "mcu/dma.h"
#include "mcu/mcu.h"
#include "mcu/spi.h"
#include "mcu/tim.h"
#include "mcu/usart.h"

namespace vb {

namespace {
// A peripheral's transmit and receive requests: the controller and channel each goes to.
struct Route {
    const char* peripheral;
    const char* dma;
    int tx, rx;
};
constexpr Route kRoutes[] = {
    {"USART1", "DMA1", 4, 5}, {"USART2", "DMA1", 7, 6}, {"USART3", "DMA1", 2, 3}, {"UART4", "DMA2", 5, 3},
    {"SPI1", "DMA1", 3, 2},   {"SPI2", "DMA1", 5, 4},   {"SPI3", "DMA2", 2, 1},
};

template <typename P>
void link(Dma& dma, P& p, const Route& r) {
    dma.connect(r.tx, [&p] { return p.dma_request(true); });
    dma.connect(r.rx, [&p] { return p.dma_request(false); });
    p.on_dma_change([&dma] { dma.requests_changed(); });
}
}  // namespace

// Memory goes straight to the arrays the core runs from (a write may replace
// decoded code); flash takes no writes from the bus; I/O goes through the
// same path as the core's accesses.
//
// The bus matrix, simply: it arbitrates round-robin between the core's data
// bus and the DMA, per access. A DMA access to SRAM takes the slot the core's
// next one would have had: the running core loses a cycle (the engine's SRAM
// path is direct, so whether the core wanted SRAM that cycle is not known:
// the bound is the pessimistic one). A transfer with an access to the AHB (a
// peripheral through its bridge, the FSMC) holds it to the transfer's end: a
// core access there meanwhile waits for it. Flash reads by DMA (the D-code
// path) are not charged. An idle DMA costs nothing.
bool Mcu::dma_read(uint32_t addr, unsigned size, uint32_t& value, uint32_t& wait) {
    if (const uint8_t* p = memory(addr, size)) {
        value = 0;
        std::memcpy(&value, p, size);
        const bool ram = is_ram(addr, size);
        wait = ram ? 0 : flash_if_.latency();
        if (ram) core_->stall(1);
        return true;
    }
    dma_access_ = dma_on_ahb_ = true;
    const bool ok = io_read(addr, size, value, wait);
    dma_access_ = false;
    return ok;
}

bool Mcu::dma_write(uint32_t addr, unsigned size, uint32_t value, uint32_t& wait) {
    if (uint8_t* p = memory(addr, size)) {
        if (!is_ram(addr, size)) return false;
        std::memcpy(p, &value, size);
        core_->ram_changed(addr, size);
        core_->stall(1);
        wait = 0;
        return true;
    }
    bool reschedule = false;
    dma_access_ = dma_on_ahb_ = true;
    const bool ok = io_write(addr, size, value, wait, reschedule);
    dma_access_ = false;
    return ok;
}

void Mcu::dma_transfer_done(uint64_t, uint64_t to) {
    if (dma_on_ahb_) dma_ahb_until_ = std::max(dma_ahb_until_, to);
    dma_on_ahb_ = false;
}

void link_dma(Mcu& mcu) {
    for (const char* name : {"DMA1", "DMA2"})
        if (Dma* d = mcu.model<Dma>(name)) d->set_bus(&mcu);
    for (const Route& r : kRoutes) {
        Dma* d = mcu.model<Dma>(r.dma);
        if (!d) continue;
        if (Usart* u = mcu.model<Usart>(r.peripheral)) link(*d, *u, r);
        if (Spi* s = mcu.model<Spi>(r.peripheral)) link(*d, *s, r);
    }
    link_timer_dma(mcu);
}

}  // namespace vb
