// The memory a chip has, as plain data: the microcontroller's table of the
// address map gives it to the layers below (the ELF loader, the core) and to
// the debugger's memory map, so that none of them writes the map again.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vb {

struct MemRegion {
    enum Type : uint8_t { Rom, Flash, Ram, Io };
    const char* name;
    uint32_t base, size;
    Type type;
    uint32_t block = 0;  // flash: the erase page size

    bool contains(uint32_t addr, uint64_t len) const {
        return addr >= base && addr + len <= uint64_t{base} + size;
    }
};

using MemoryMap = std::vector<MemRegion>;

// The first region of `type` whose name is `name` (or any name when null), or null.
inline const MemRegion* find_region(const MemoryMap& map, MemRegion::Type type, const char* name = nullptr) {
    for (const MemRegion& r : map)
        if (r.type == type && (!name || std::string_view(r.name) == name)) return &r;
    return nullptr;
}

}  // namespace vb
