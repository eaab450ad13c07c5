// The board's past, for a debugger that goes back: snapshots of the whole
// board at intervals of virtual time while it runs, and one after everything
// that reaches it from outside (an input, a debugger's step or write), so that
// between two snapshots a re-run is the firmware alone and goes exactly as
// the first run went. A position is the count of retired instructions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"

namespace vb {

class History {
public:
    struct Config {
        double interval_s = 0.05;  // virtual time between snapshots, doubled when memory runs short
        // Above it, snapshots of time passing thin out; where inputs fill it, the oldest go.
        size_t budget_bytes = size_t{384} << 20;
    };
    // What a snapshot follows: time passing, an input, a debugger's step, a debugger's write.
    enum class Kind : uint8_t { Periodic, Input, Step, Write };
    // Where a move through history ended.
    enum class Stop { Step, Breakpoint, Watchpoint, Begin, Present, Failed };
    struct Result {
        Stop why = Stop::Step;
        uint32_t address = 0;  // of a watchpoint hit
        Watchpoint::Kind kind = Watchpoint::Write;
        std::string error;  // Failed: why
    };

    explicit History(Board& board);
    History(Board& board, Config cfg);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Between slices of a live run: a snapshot once the interval has passed.
    void tick();
    // A snapshot now, after `k` changed the board from outside. In the past, a
    // write or an input starts a new branch: what came after now is dropped.
    void mark(Kind k);
    // Nothing recorded yet, or the board went back and stands in the past.
    bool empty() const { return snaps_.empty(); }
    bool in_past() const { return past_; }
    uint64_t position() const;
    uint64_t begin() const { return snaps_.empty() ? 0 : snaps_.front().pos; }

    // The breakpoints (addresses) a move stops at; watchpoints are the core's.
    // Back by one instruction; back to the last hit before now (or the start).
    Result reverse_step(const std::vector<uint32_t>& breaks);
    Result reverse_continue(const std::vector<uint32_t>& breaks);
    // In the past, forward as history went; Present once back at its end,
    // where the board runs live again.
    Result forward_step(const std::vector<uint32_t>& breaks);
    Result forward_continue(const std::vector<uint32_t>& breaks);

    // Which watchpoint hits count, as the debugger sees them: Ignore (a
    // comparator that watches more than is asked, say), After the access (as
    // GDB's own, which steps back over it itself) or Before it (a stop GDB
    // does not know as a watchpoint). Unset: all, After.
    enum class Take { Ignore, After, Before };
    void set_watch_filter(std::function<Take(const Watchpoint&)> fn) { filter_ = std::move(fn); }

    size_t snapshots() const { return snaps_.size(); }
    size_t memory_bytes() const { return memory_; }
    double interval_s() const { return static_cast<double>(interval_ps_) * 1e-12; }

private:
    using Page = std::vector<uint8_t>;
    struct Snap {
        uint64_t pos = 0, cycles = 0, ps = 0;
        Kind kind = Kind::Periodic;
        size_t size = 0;
        std::vector<std::shared_ptr<const Page>> pages;  // chunks of the state's bytes, in order
        std::vector<uint64_t> hashes;                      // of each chunk
    };
    // A stop on the way: the position a reverse move lands on for it.
    struct Hit {
        uint64_t landing;
        Stop why;
        uint32_t address;
        Watchpoint::Kind kind;
    };
    enum class Play { Done, Stopped, Failed };

    void take(Kind k);
    void thin();
    void recount();
    size_t alone(size_t i) const;
    void clear();
    void load(size_t i);
    size_t last_at(uint64_t pos) const;
    uint64_t end_of(size_t i) const;
    void enter_past();
    // To `target` instructions (past it only to the end of an IT block),
    // nothing stopping the run; false: the run ended before it.
    bool run_to(uint64_t target);
    // Segment i from the board's state on up to `limit`, as history went;
    // with `stops`, `hit` hears of each breakpoint and watchpoint on the way
    // (false from it ends the play there).
    Play play(size_t i, uint64_t limit, const std::vector<uint32_t>& breaks, bool stops,
              const std::function<bool(const Hit&)>& hit);
    Result land(uint64_t target, const std::vector<uint32_t>& breaks);

    Board& board_;
    Config cfg_;
    uint64_t interval_ps_;
    std::vector<Snap> snaps_;
    size_t memory_ = 0;
    bool past_ = false;
    std::string error_;
    std::function<Take(const Watchpoint&)> filter_;
    class Quiet;
};

}  // namespace vb
