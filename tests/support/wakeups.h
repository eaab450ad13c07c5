// Virtual time for a model tested without the core: every wake-up the
// scheduler holds up to `cycle` runs at its own cycle, as the core would call
// it, and the clock then stands at `cycle`.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cpu/arch/clock.h"
#include "mcu/scheduler.h"

template <typename OnWake>
void run_wakeups_to(vb::Clock& clock, vb::Scheduler& sched, uint64_t cycle, OnWake on_wake) {
    while (sched.next() <= cycle) {
        clock.set_cycles(std::max(clock.cycles(), sched.next()));
        sched.run_due(clock.cycles());
        on_wake();
    }
    clock.set_cycles(cycle);
}

inline void run_wakeups_to(vb::Clock& clock, vb::Scheduler& sched, uint64_t cycle) {
    run_wakeups_to(clock, sched, cycle, [] {});
}

// The same, to a time in picoseconds.
inline void run_wakeups_to_ps(vb::Clock& clock, vb::Scheduler& sched, uint64_t ps) {
    run_wakeups_to(clock, sched, clock.cycles() + clock.cycles_until_ps(ps));
}
