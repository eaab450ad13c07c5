// libFuzzer target: any byte string given to the ELF loader either loads or is
// refused with vb::Error; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/elf.h"
#include "io/error.h"
#include "io/memory_map.h"

namespace {
// The loader checks segments against flash and RAM only: the chip's two, as
// plain data (the fuzzer links the loader alone, not the chip's models).
const vb::MemoryMap kMemory = {{"flash", 0x08000000, 0x80000, vb::MemRegion::Flash, 0x800},
                               {"SRAM", 0x20000000, 0x10000, vb::MemRegion::Ram}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    try {
        const vb::ElfImage img = vb::ElfImage::from_memory("fuzz.elf", bytes, kMemory);
        // What the board does with a loaded image: look symbols up, name addresses.
        (void)img.describe(img.entry());
        for (const auto& [name, sym] : img.symbols()) (void)img.describe(sym.value);
        (void)img.find("main");
    } catch (const vb::Error&) {
    }
    return 0;
}
