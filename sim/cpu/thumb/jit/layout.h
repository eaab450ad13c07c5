// Where translated code finds the Machine's fields (through rbx) and the gate's
// counters (through rbp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/arch/engine.h"
#include "cpu/thumb/jit/x64_emitter.h"
#include "cpu/thumb/thumb.h"

namespace vb::thumb::layout {

// The offset becomes a signed 32-bit displacement, the widest an x64 memory operand of this form
// encodes. Translated code must therefore keep rbx on the Machine at each such access.
constexpr x64::Mem machine(size_t off) { return {x64::RBX, static_cast<int32_t>(off)}; }
constexpr x64::Mem gate(size_t off) { return {x64::RBP, static_cast<int32_t>(off)}; }

// offsetof follows the struct when its fields move, but the emitted access width does not:
// changing a field's type means changing the instructions that use it.
constexpr x64::Mem kPc = machine(offsetof(Machine, pc)), kNext = machine(offsetof(Machine, next)),
                   kN = machine(offsetof(Machine, n)), kZ = machine(offsetof(Machine, z)),
                   kC = machine(offsetof(Machine, c)), kV = machine(offsetof(Machine, v)),
                   kIt = machine(offsetof(Machine, it)), kIpsr = machine(offsetof(Machine, ipsr)),
                   kPending = machine(offsetof(Machine, pending)), kExit = machine(offsetof(Machine, jit_exit)),
                   kDiv0Trap = machine(offsetof(Machine, div0_trap));
// `at` counts bytes, not elements: tmp(4) lies four bytes into jit_tmp.
constexpr x64::Mem tmp(uint32_t at) { return machine(offsetof(Machine, jit_tmp) + at); }
// These are reached through rbp, so it must hold the gate's address, not a stack frame.
constexpr x64::Mem kRetired = gate(offsetof(InsnGate, retired)), kExtra = gate(offsetof(InsnGate, extra)),
                   kDeadline = gate(offsetof(InsnGate, deadline)), kLastPc = gate(offsetof(InsnGate, last_pc));
// The flags' bits in a keep mask.
constexpr uint8_t kFlagN = 8, kFlagZ = 4, kFlagC = 2, kFlagV = 1, kAllFlags = 15;

}  // namespace vb::thumb::layout
