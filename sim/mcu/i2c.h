// STM32F1 I2C (I2C1, I2C2), master mode as far as this board needs it (RM0008
// 26): nothing hangs on either bus, so a START goes out, the address byte
// follows, and no one acknowledges it: AF. CR1, CR2, OAR1, OAR2, DR, SR1, SR2,
// CCR and TRISE; the SCL period from CCR and the APB1 clock; the event and
// error interrupt lines as levels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cpu/arch/clock.h"
#include "io/log.h"
#include "mcu/peripheral.h"
#include "mcu/scheduler.h"

namespace vb {

struct ModelContext;
class Rcc;

class I2c : public Peripheral {
public:
    enum Reg : uint32_t { CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, DR = 0x10, SR1 = 0x14, SR2 = 0x18, CCR = 0x1C, TRISE = 0x20 };
    enum Cr1 : uint32_t { PE = 1u << 0, START = 1u << 8, STOP = 1u << 9, ACK = 1u << 10, SWRST = 1u << 15 };
    enum Sr1 : uint32_t { SB = 1u << 0, ADDR = 1u << 1, BTF = 1u << 2, TXE = 1u << 7, BERR = 1u << 8, ARLO = 1u << 9, AF = 1u << 10, OVR = 1u << 11 };
    enum Sr2 : uint32_t { MSL = 1u << 0, BUSY = 1u << 1, TRA = 1u << 2 };
    enum Cr2 : uint32_t { ITERREN = 1u << 8, ITEVTEN = 1u << 9, ITBUFEN = 1u << 10 };

    // `ev` and `er` are its event and error lines; `hclk_per_pclk` the CPU cycles of one APB1 cycle.
    I2c(std::string name, int ev, int er, const Clock& clock, Log& log, Scheduler& scheduler, IrqSink& irq,
        std::function<uint32_t()> cycles_per_pclk);
    explicit I2c(const ModelContext& c);

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    void state(StateIO& io) override;

    // CPU cycles of one SCL period at the current settings (0: none).
    uint64_t scl_cycles() const;

private:
    enum class Phase : uint8_t { Idle, Start, Address, Stop };
    void begin(Phase p, uint64_t bits);
    void event(uint64_t due);
    void update_irqs();

    std::string name_;
    int ev_line_, er_line_;
    const Clock& clock_;
    Log& log_;
    Scheduler& sched_;
    IrqSink& irq_;
    std::function<uint32_t()> cycles_per_pclk_;
    Scheduler::Id ev_;

    uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, dr_ = 0, sr1_ = 0, sr2_ = 0, ccr_ = 0, trise_ = 2;
    Phase phase_ = Phase::Idle;
    bool sr1_read_ = false;  // SB clears by a read of SR1 then a write of DR
    bool ev_level_ = false, er_level_ = false;
    uint32_t address_ = 0;   // the last address byte sent
};

}  // namespace vb
