// A peripheral's interrupt request and its two DMA requests (transmit,
// receive) as the NVIC and the DMA controller see them. A model recomputes
// them after every change of its registers; only a new level is passed on, so
// the NVIC pends once per rising edge and the DMA controller re-arbitrates
// only when a request really moved.
#pragma once

#include <functional>

#include "io/state.h"
#include "mcu/peripheral.h"

namespace vb {

class RequestLines {
public:
    void drive(bool irq, bool dma_tx, bool dma_rx, IrqSink* sink, int irq_line, const std::function<void()>& dma_change) {
        if (irq != irq_) {
            irq_ = irq;
            if (sink) sink->set_irq(irq_line, irq);
        }
        if (dma_tx != dma_tx_ || dma_rx != dma_rx_) {
            dma_tx_ = dma_tx;
            dma_rx_ = dma_rx;
            if (dma_change) dma_change();
        }
    }
    bool irq() const { return irq_; }
    void state(StateIO& io) { io(irq_)(dma_tx_)(dma_rx_); }

private:
    bool irq_ = false, dma_tx_ = false, dma_rx_ = false;
};

}  // namespace vb
