// The guest registers a block uses most live in host registers for its length:
// loaded on the way in, written back on every way out and around each call
// (r15, which a call keeps, holds the most used one). The rest stay in the Machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/thumb/jit/x64_emitter.h"
#include "cpu/thumb/thumb.h"

namespace vb::thumb {

class RegCache {
public:
    static constexpr x64::Reg kMachine = x64::RBX;  // where the Machine is
    static constexpr x64::Mem reg_mem(int r) {
        return {kMachine, static_cast<int32_t>(offsetof(Machine, r) + 4 * static_cast<size_t>(r))};
    }

    RegCache() { std::memset(host_, -1, sizeof host_); }

    // The host registers go to the most used of the registers with at least two uses.
    void assign(const int (&uses)[16]) {
        static constexpr x64::Reg kHost[] = {x64::R15, x64::RSI, x64::RDI, x64::R8, x64::R9, x64::R10, x64::R11};
        size_t n = 0;
        while (n < sizeof kHost) {
            int best = -1;
            for (int r = 0; r < 15; ++r)
                if (host_[r] < 0 && uses[r] >= 2 && (best < 0 || uses[r] > uses[best])) best = r;
            if (best < 0) break;
            host_[best] = static_cast<int8_t>(kHost[n++]);
        }
    }
    void set_written(int r) { written_[r] = true; }
    bool cached(int r) const { return r >= 0 && host_[r] >= 0; }
    x64::Reg host(int r) const { return static_cast<x64::Reg>(host_[r]); }

    // Guest register r into host register h, and back.
    void get(x64::Emitter& e, x64::Reg h, int r) const {
        if (!cached(r)) e.mov(h, reg_mem(r));
        else if (host(r) != h) e.mov(h, host(r));
    }
    void put(x64::Emitter& e, int r, x64::Reg h) const {
        if (cached(r)) {
            if (host(r) != h) e.mov(host(r), h);
        } else {
            e.mov(reg_mem(r), h);
        }
        // The stack's low-water mark, as Machine::note_sp keeps it.
        if (r == 13) {
            constexpr x64::Mem low{kMachine, static_cast<int32_t>(offsetof(Machine, sp_low))};
            e.cmp(h, low);
            uint8_t* higher = e.jcc(x64::AE);
            e.mov(low, h);
            e.here({higher});
        }
    }
    void load_all(x64::Emitter& e) const {
        for (int r = 0; r < 15; ++r)
            if (cached(r)) e.mov(host(r), reg_mem(r));
    }
    // The cached registers the block writes (of those in `only`) back to the Machine.
    void write_back(x64::Emitter& e, uint16_t only = 0xFFFF) const {
        for (int r = 0; r < 15; ++r)
            if (cached(r) && written_[r] && (only >> r & 1)) e.mov(reg_mem(r), host(r));
    }
    // After a call: the host registers it may have changed (of those in `which`) again.
    void reload(x64::Emitter& e, uint16_t which) const {
        for (int r = 0; r < 15; ++r)
            if (cached(r) && host(r) != x64::R15 && (which >> r & 1)) e.mov(host(r), reg_mem(r));
    }

private:
    int8_t host_[16];
    bool written_[16] = {};
};

}  // namespace vb::thumb
