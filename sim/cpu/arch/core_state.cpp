// The core's part of a board snapshot: what a re-run from it needs to take
// every later instruction, exception and cycle exactly as the first run did.
#include "cpu/arch/core.h"
#include "io/state.h"

namespace vb {

namespace {

void fault_state(StateIO& io, std::optional<FaultInfo>& f) {
    bool has = f.has_value();
    io(has);
    if (io.loading()) f = has ? std::optional<FaultInfo>(FaultInfo{}) : std::nullopt;
    if (!has) return;
    io(f->kind)(f->pc)(f->address)(f->cfsr)(f->hfsr)(f->bfar)(f->vector)(f->ps);
}

}  // namespace

void Core::state(StateIO& io) {
    io.tag("CORE");
    engine_->state(io);
    io(retired_)(extra_)(last_pc_)(skipped_)(skipped_insns_);
    io(loop_head_)(io_since_loop_)(loop_regs_valid_)(loop_start_retired_)(loop_len_)(loop_start_cycles_);
    io(loop_cycles_)(pass_len_)(pass_cycles_)(cd_head_)(cd_count_)(poll_head_)(poll_diff_)(poll_due_)(last_read_);
    io(poll_retired_)(poll_cycles_)(cd_retired_)(cd_cycles_)(bus_free_)(returned_at_)(loop_regs_);
    io(active_)(it_start_)(it_end_);
    fault_state(io, io_fault_);
    fault_state(io, fault_);
    fault_state(io, last_fault_);
    fault_state(io, lockup_fault_);
    io(fault_count_)(fault_stop_)(exc_count_)(entered_ps_)(asleep_)(wfe_)(woken_)(stray_count_)(strays_);
    bool exited = exit_status_.has_value();
    int status = exit_status_.value_or(0);
    io(exited)(status);
    // Counts of watched entries: the same functions are watched on both sides.
    uint64_t n = entries_.size();
    io(n);
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t addr = 0;
        uint64_t count = 0;
        if (!io.loading()) {
            auto it = std::next(entries_.begin(), static_cast<long>(i));
            addr = it->first;
            count = it->second;
        }
        io(addr)(count);
        if (io.loading()) entries_[addr] = count;
    }
    if (!io.loading()) return;
    exit_status_ = exited ? std::optional<int>(status) : std::nullopt;
    hit_break_ = returned_ = stop_req_ = hit_watch_ = hit_bkpt_ = exit_req_ = skip_break_once_ = false;
    // The decoded and translated code is dropped; the IT block being run stays.
    const uint32_t it_start = it_start_, it_end = it_end_;
    code_changed(0, 0);
    it_start_ = it_start;
    it_end_ = it_end;
}

}  // namespace vb
