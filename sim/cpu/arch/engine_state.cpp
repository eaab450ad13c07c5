// The register file of any engine, for a board snapshot.
#include "cpu/arch/engine.h"
#include "io/state.h"

namespace vb {

void Engine::state(StateIO& io) {
    // Banked stack pointers first: CONTROL chooses which one SP is.
    static constexpr Reg kOrder[] = {Reg::CONTROL, Reg::MSP, Reg::PSP, Reg::R0, Reg::R1, Reg::R2, Reg::R3,
                                     Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R8, Reg::R9, Reg::R10, Reg::R11,
                                     Reg::R12, Reg::LR, Reg::XPSR, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK,
                                     Reg::PC};
    io.tag("REGS");
    for (Reg r : kOrder) {
        uint32_t v = io.loading() ? 0 : reg(r);
        io(v);
        if (io.loading()) set_reg(r, v);
    }
}

}  // namespace vb
