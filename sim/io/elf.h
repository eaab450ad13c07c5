// A firmware ELF read with libelf: loadable segments and the symbol table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io/memory_map.h"

namespace vb {

struct ElfSegment {
    uint32_t paddr;              // load address (flash for initialised data)
    uint32_t vaddr;
    std::vector<uint8_t> bytes;  // file contents; memsz beyond it is zero
    uint32_t memsz;
    uint32_t flags;              // PF_R / PF_W / PF_X
};

struct ElfSymbol {
    uint32_t value;
    uint32_t size;
    int type;   // STT_FUNC, STT_OBJECT, ...
    int bind;   // STB_GLOBAL, STB_WEAK, ...
};

class ElfImage {
public:
    // Throws vb::Error (board.h) with a message naming the file and the fault:
    // missing, not ELF, truncated, not 32-bit little-endian ARM, not executable,
    // segments outside the map's flash and RAM, no vector table.
    static ElfImage load(const std::string& path, const MemoryMap& memory);
    static ElfImage from_memory(const std::string& name, const std::vector<uint8_t>& bytes, const MemoryMap& memory);

    const std::string& path() const { return path_; }
    uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    std::optional<ElfSymbol> find(const std::string& name) const;
    const std::map<std::string, ElfSymbol>& symbols() const { return symbols_; }
    // The function symbol containing `addr`, as "name+0xoff", or the hex address.
    std::string describe(uint32_t addr) const;

private:
    std::string path_;
    uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::map<std::string, ElfSymbol> symbols_;
};

}  // namespace vb
