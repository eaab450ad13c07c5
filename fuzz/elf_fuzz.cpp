// libFuzzer target: any byte string given to the ELF loader either loads or is
// refused with vb::Error; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/elf.h"
#include "io/error.h"
#include "mcu/chip_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    try {
        const vb::ElfImage img = vb::ElfImage::from_memory("fuzz.elf", bytes, vb::chip_memory_map());
        // What the board does with a loaded image: look symbols up, name addresses.
        (void)img.describe(img.entry());
        for (const auto& [name, sym] : img.symbols()) (void)img.describe(sym.value);
        (void)img.find("main");
    } catch (const vb::Error&) {
    }
    return 0;
}
