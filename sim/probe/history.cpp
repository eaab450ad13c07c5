#include "probe/history.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace vb {

// A replay, muted; while `bare`, with no breakpoint or watchpoint in the core
// (they come back as they were).
class History::Quiet {
public:
    Quiet(Board& b, const std::vector<uint32_t>& breaks, bool bare) : b_(b), breaks_(breaks) {
        b_.set_replaying(true);
        if (bare) strip();
    }
    ~Quiet() {
        dress();
        b_.set_replaying(false);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    void strip() {
        if (bare_) return;
        bare_ = true;
        watches_ = b_.core().watchpoints();
        for (uint32_t a : breaks_) b_.core().remove_breakpoint(a);
        for (const Watchpoint& w : watches_) b_.core().remove_watchpoint(w);
    }
    void dress() {
        if (!bare_) return;
        bare_ = false;
        for (uint32_t a : breaks_) b_.core().add_breakpoint(a);
        for (const Watchpoint& w : watches_) b_.core().add_watchpoint(w);
    }
    // Breakpoints off for one instruction (the one a breakpoint stopped before).
    void without_breaks(const std::function<void()>& fn) {
        for (uint32_t a : breaks_) b_.core().remove_breakpoint(a);
        fn();
        for (uint32_t a : breaks_) b_.core().add_breakpoint(a);
    }

private:
    Board& b_;
    const std::vector<uint32_t>& breaks_;
    std::vector<Watchpoint> watches_;
    bool bare_ = false;
};

namespace {
History::Result done(History::Stop why, std::string error = {}) { return {why, 0, Watchpoint::Write, std::move(error)}; }
}  // namespace

History::History(Board& board) : History(board, Config{}) {}

History::History(Board& board, Config cfg)
    : board_(board), cfg_(cfg), interval_ps_(static_cast<uint64_t>(cfg.interval_s * 1e12)) {}

History::~History() = default;

uint64_t History::position() const { return board_.instructions(); }

void History::clear() {
    snaps_.clear();
    memory_ = 0;
    past_ = false;
    interval_ps_ = static_cast<uint64_t>(cfg_.interval_s * 1e12);
}

void History::tick() {
    if (past_) return;
    const uint64_t pos = position();
    // A power-on starts the count again, and history with it.
    if (!snaps_.empty() && (pos < snaps_.back().pos || board_.clock().ps() < snaps_.back().ps)) clear();
    if (snaps_.empty() || board_.clock().ps() - snaps_.back().ps >= interval_ps_) take(Kind::Periodic);
}

void History::mark(Kind k) {
    if (past_) {
        // A new branch: the board's future is no longer what was recorded.
        const uint64_t pos = position();
        while (!snaps_.empty() && snaps_.back().pos > pos) snaps_.pop_back();
        past_ = false;
        recount();
    }
    if (!snaps_.empty() && position() < snaps_.back().pos) clear();
    take(k);
}

namespace {
// Chunk ends where the content says (a gear hash of the bytes before), so
// that a field growing by a few bytes shifts only its own chunk, not every
// page after it: the chunks after match the last snapshot's again.
constexpr size_t kMinChunk = 512, kMaxChunk = 16384;
constexpr uint64_t kChunkMask = (1u << 11) - 1;

const std::array<uint64_t, 256>& gear() {
    static const std::array<uint64_t, 256> table = [] {
        std::array<uint64_t, 256> t{};
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& v : t) {
            x += 0x9E3779B97F4A7C15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            v = z ^ (z >> 31);
        }
        return t;
    }();
    return table;
}

size_t chunk_end(const uint8_t* p, size_t n) {
    if (n <= kMinChunk) return n;
    const auto& g = gear();
    uint64_t h = 0;
    const size_t limit = std::min(n, kMaxChunk);
    // The hash forgets a byte after 64 shifts: it starts that far before the first possible end.
    for (size_t i = kMinChunk - 64; i < limit; ++i) {
        h = (h << 1) + g[p[i]];
        if (i >= kMinChunk && (h & kChunkMask) == 0) return i + 1;
    }
    return limit;
}

uint64_t content_hash(const uint8_t* p, size_t n) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), n));
}
}  // namespace

// The board's bytes in chunks, each shared with the snapshot before where it is the same.
void History::take(Kind k) {
    const std::vector<uint8_t> bytes = board_.save_state();
    Snap s;
    s.pos = position();
    s.cycles = board_.core().cycles();
    s.ps = board_.clock().ps();
    s.kind = k;
    s.size = bytes.size();
    std::unordered_multimap<uint64_t, const std::shared_ptr<const Page>*> before;
    if (!snaps_.empty()) {
        const Snap& last = snaps_.back();
        before.reserve(last.pages.size());
        for (size_t i = 0; i < last.pages.size(); ++i) before.emplace(last.hashes[i], &last.pages[i]);
    }
    for (size_t off = 0; off < bytes.size();) {
        const uint8_t* p = bytes.data() + off;
        const size_t n = chunk_end(p, bytes.size() - off);
        const uint64_t h = content_hash(p, n);
        s.hashes.push_back(h);
        const std::shared_ptr<const Page>* same = nullptr;
        for (auto [it, end] = before.equal_range(h); it != end && !same; ++it)
            if ((*it->second)->size() == n && std::memcmp((*it->second)->data(), p, n) == 0) same = it->second;
        if (same) {
            s.pages.push_back(*same);
        } else {
            s.pages.push_back(std::make_shared<const Page>(p, p + n));
            memory_ += n + sizeof(Page) + 32;
        }
        off += n;
    }
    memory_ += sizeof(Snap) + s.pages.size() * (sizeof(s.pages[0]) + sizeof(s.hashes[0]));
    snaps_.push_back(std::move(s));
    if (memory_ > cfg_.budget_bytes) thin();
}

// Memory runs short: every other snapshot of time passing goes (the first and
// the last stay, and every one that holds an input), and the interval doubles.
// Where inputs fill it, the oldest go: history starts later.
void History::thin() {
    std::vector<Snap> kept;
    size_t periodic = 0;
    for (size_t i = 0; i < snaps_.size(); ++i) {
        const bool droppable = snaps_[i].kind == Kind::Periodic && i != 0 && i + 1 != snaps_.size();
        if (droppable && periodic++ % 2 == 0) continue;
        kept.push_back(std::move(snaps_[i]));
    }
    if (kept.size() < snaps_.size()) interval_ps_ *= 2;
    snaps_ = std::move(kept);
    recount();
    size_t drop = 0;
    while (memory_ > cfg_.budget_bytes / 4 * 3 && snaps_.size() - drop > 2) {
        // What the oldest alone holds goes with it.
        memory_ -= std::min(memory_, alone(drop));
        ++drop;
    }
    if (drop) {
        snaps_.erase(snaps_.begin(), snaps_.begin() + static_cast<long>(drop));
        recount();
    }
}

// The bytes snapshot i holds that the one after it does not share.
size_t History::alone(size_t i) const {
    std::unordered_set<const Page*> next;
    if (i + 1 < snaps_.size())
        for (const auto& p : snaps_[i + 1].pages) next.insert(p.get());
    size_t n = sizeof(Snap) + snaps_[i].pages.size() * (sizeof(snaps_[i].pages[0]) + sizeof(snaps_[i].hashes[0]));
    for (const auto& p : snaps_[i].pages)
        if (!next.count(p.get())) n += p->size() + sizeof(Page) + 32;
    return n;
}

void History::recount() {
    std::unordered_set<const Page*> seen;
    memory_ = 0;
    for (const Snap& s : snaps_) {
        memory_ += sizeof(Snap) + s.pages.size() * (sizeof(s.pages[0]) + sizeof(s.hashes[0]));
        for (const auto& p : s.pages)
            if (seen.insert(p.get()).second) memory_ += p->size() + sizeof(Page) + 32;
    }
}

void History::load(size_t i) {
    const Snap& s = snaps_[i];
    std::vector<uint8_t> bytes;
    bytes.reserve(s.size);
    for (const auto& p : s.pages) bytes.insert(bytes.end(), p->begin(), p->end());
    board_.load_state(bytes);
}

// The last snapshot at or before `pos` (among several at one position, the
// last: it holds what came from outside there).
size_t History::last_at(uint64_t pos) const {
    auto it = std::upper_bound(snaps_.begin(), snaps_.end(), pos, [](uint64_t p, const Snap& s) { return p < s.pos; });
    return it == snaps_.begin() ? 0 : static_cast<size_t>(it - snaps_.begin()) - 1;
}

uint64_t History::end_of(size_t i) const { return i + 1 < snaps_.size() ? snaps_[i + 1].pos : snaps_.back().pos; }

// Going back from the present: the present becomes history's last snapshot.
void History::enter_past() {
    if (past_) return;
    const Snap* last = snaps_.empty() ? nullptr : &snaps_.back();
    if (!last || last->pos != position() || last->cycles != board_.core().cycles()) take(Kind::Periodic);
    past_ = true;
}

// Runs of at most as many cycles as instructions are left: each instruction
// takes a cycle at least, so none overshoots but by the rest of an IT block
// (a stop waits for its end). A sleeping core runs to its wake-up.
bool History::run_to(uint64_t target) {
    Core& c = board_.core();
    while (c.instructions() < target) {
        const uint64_t left = target - c.instructions();
        const StopReason r = c.asleep() ? c.run(c.cycles() + (uint64_t{1} << 40), [&c] { return !c.asleep(); })
                                        : c.run(c.cycles() + left);
        if (r == StopReason::Lockup || r == StopReason::Semihosting || r == StopReason::Returned) {
            error_ = "the replay ended before its target (a lock-up or an exit)";
            return false;
        }
    }
    return true;  // there, or just past it at the end of an IT block
}

History::Play History::play(size_t i, uint64_t limit, const std::vector<uint32_t>& breaks, bool stops,
                            const std::function<bool(const Hit&)>& hit) {
    Core& c = board_.core();
    Quiet q(board_, breaks, !stops);
    // A debugger's step ends the segment: it held exceptions off, so it is made again as a step.
    const bool stepped = i + 1 < snaps_.size() && snaps_[i + 1].kind == Kind::Step && snaps_[i + 1].pos <= limit;
    const uint64_t run_end = stepped ? snaps_[i + 1].pos - 1 : limit;
    auto report = [&](StopReason r) -> bool {
        if (r == StopReason::Breakpoint) return hit({c.instructions(), Stop::Breakpoint, 0, Watchpoint::Write});
        // After the access, as a forward run stops: GDB steps back over it itself.
        if (r == StopReason::Watchpoint) {
            const Take t = filter_ ? filter_(c.watch_hit()) : Take::After;
            if (t == Take::Ignore) return true;
            return hit({c.instructions() - (t == Take::Before), Stop::Watchpoint, c.watch_address(), c.watch_hit().kind});
        }
        return true;
    };
    while (c.instructions() < run_end) {
        const uint64_t before = c.instructions();
        const uint64_t left = run_end - before;
        const StopReason r = c.asleep() ? c.run(c.cycles() + (uint64_t{1} << 40), [&c] { return !c.asleep(); })
                                        : c.run(c.cycles() + left);
        if (r == StopReason::Lockup || r == StopReason::Semihosting || r == StopReason::Returned) {
            error_ = "the replay ended before its target (a lock-up or an exit)";
            return Play::Failed;
        }
        if (!report(r)) return Play::Stopped;
        if (r == StopReason::Breakpoint && c.instructions() == before) {
            // Past the instruction the breakpoint stopped before, as a free run would go on.
            StopReason r1 = StopReason::Time;
            q.without_breaks([&] {
                while (c.instructions() == before && r1 != StopReason::Lockup && r1 != StopReason::Breakpoint)
                    r1 = c.asleep() ? c.run(c.cycles() + (uint64_t{1} << 40), [&c] { return !c.asleep(); })
                                    : c.run(c.cycles() + 1);
            });
            if (r1 == StopReason::Breakpoint && c.instructions() == before) {
                error_ = "a breakpoint at " + board_.describe_pc(c.reg(Reg::PC)) + " the history was not told of";
                return Play::Failed;
            }
            if (r1 == StopReason::Lockup) return Play::Failed;
            if (!report(r1)) return Play::Stopped;
        }
    }
    if (stepped && c.instructions() == run_end) {
        // The step's own instruction may sit at a breakpoint (the run reached it by time).
        const uint32_t pc = c.reg(Reg::PC) & ~1u;
        if (stops && std::find(breaks.begin(), breaks.end(), pc) != breaks.end() &&
            !hit({run_end, Stop::Breakpoint, 0, Watchpoint::Write}))
            return Play::Stopped;
        const StopReason r = board_.step();
        if (r == StopReason::Breakpoint) return report(r) ? Play::Done : Play::Stopped;
        if (!report(r)) return Play::Stopped;
    }
    return Play::Done;
}

// To `target` exactly: from the last snapshot before it, no stop on the way.
History::Result History::land(uint64_t target, const std::vector<uint32_t>& breaks) {
    const size_t i = last_at(target);
    load(i);
    Quiet q(board_, breaks, true);
    if (!run_to(target)) return done(Stop::Failed, error_);
    return done(Stop::Step);
}

History::Result History::reverse_step(const std::vector<uint32_t>& breaks) {
    const uint64_t n = position();
    if (snaps_.empty() || n <= begin()) return done(Stop::Begin);
    try {
        enter_past();
        // A stop cannot fall inside an IT block: the instruction before it then.
        for (uint64_t t = n - 1; t + 4 >= n && t >= begin(); --t) {
            Result r = land(t, breaks);
            if (r.why == Stop::Failed || position() < n) return r;
            if (t == begin()) break;
        }
        load(0);
        return done(Stop::Begin);
    } catch (const Error& e) {
        return done(Stop::Failed, e.what());
    }
}

History::Result History::reverse_continue(const std::vector<uint32_t>& breaks) {
    const uint64_t n = position();
    if (snaps_.empty() || n <= begin()) return done(Stop::Begin);
    try {
        enter_past();
        // Latest segment first: the last hit in the first segment that has one.
        for (size_t i = last_at(n - 1) + 1; i-- > 0;) {
            const uint64_t limit = std::min(end_of(i), n);
            if (snaps_[i].pos >= n) continue;
            load(i);
            std::optional<Hit> last;
            const Play p = play(i, limit, breaks, true, [&](const Hit& h) {
                // A write that brought the board to now is before now.
                if (h.landing < n || (h.why == Stop::Watchpoint && h.landing == n)) last = h;
                return true;
            });
            if (p == Play::Failed) return done(Stop::Failed, error_);
            if (!last) continue;
            Result r = land(last->landing, breaks);
            if (r.why == Stop::Failed) return r;
            return {last->why, last->address, last->kind, {}};
        }
        load(0);
        return done(Stop::Begin);
    } catch (const Error& e) {
        return done(Stop::Failed, e.what());
    }
}

History::Result History::forward_step(const std::vector<uint32_t>& breaks) {
    const uint64_t n = position();
    try {
        const size_t i = last_at(n);
        if (i + 1 < snaps_.size() && snaps_[i + 1].pos == n + 1 && snaps_[i + 1].kind == Kind::Step) {
            Quiet q(board_, breaks, true);
            board_.step();
        } else {
            Quiet q(board_, breaks, true);
            if (!run_to(n + 1)) return done(Stop::Failed, error_);
        }
        // What came from outside at the new position.
        const size_t j = last_at(position());
        if (j > i && snaps_[j].pos == position() && snaps_[j].kind != Kind::Periodic) load(j);
        if (position() >= snaps_.back().pos) {
            load(snaps_.size() - 1);
            past_ = false;
            return done(Stop::Present);
        }
        return done(Stop::Step);
    } catch (const Error& e) {
        return done(Stop::Failed, e.what());
    }
}

History::Result History::forward_continue(const std::vector<uint32_t>& breaks) {
    try {
        const uint64_t from = position();
        for (size_t i = last_at(from); i + 1 < snaps_.size(); ++i) {
            std::optional<Hit> first;
            const Play p = play(i, snaps_[i + 1].pos, breaks, true, [&](const Hit& h) {
                // A breakpoint where the move starts is stepped over, as a debugger expects.
                if (h.why == Stop::Breakpoint && h.landing == from) return true;
                first = h;
                return false;
            });
            if (p == Play::Failed) return done(Stop::Failed, error_);
            if (first) {
                return {first->why, first->address, first->kind, {}};
            }
            if (snaps_[i + 1].kind != Kind::Periodic || i + 2 == snaps_.size()) load(i + 1);
        }
        past_ = false;
        return done(Stop::Present);
    } catch (const Error& e) {
        return done(Stop::Failed, e.what());
    }
}

}  // namespace vb
