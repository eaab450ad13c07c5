/*
 * Turns the bytes of an ARM firmware ELF into segments, an entry address and a symbol map,
 * refusing images that do not fit the given memory map. The file path goes through load, which
 * only reads the bytes and hands them to from_memory, where the checks and the parsing are.
 * Headers are checked before segments, and segments before the vector table, because each step
 * reads data the previous one has bounded. An image is returned only when all of it passes;
 * otherwise an Error leaves. The finished symbol map then serves lookups by name and by address.
 */
#include "io/elf.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "io/error.h"
#include "io/log.h"

namespace vb {

namespace {
// The end is computed in 64 bits, so a range near the top of the address space cannot wrap to a
// small value and pass. With base 0x20000000 and size 0x10000, address 0x2000FFFF with length 2
// ends at 0x20010001 and is refused.
bool inside(uint32_t addr, uint64_t len, uint32_t base, uint32_t size) {
    return addr >= base && static_cast<uint64_t>(addr) + len <= static_cast<uint64_t>(base) + size;
}


// Releases the libelf descriptor on every way out, including the many throws during parsing.
struct ElfHandle {
    Elf* e = nullptr;
    ~ElfHandle() {
        if (e) elf_end(e);
    }
};
}  // namespace

ElfImage ElfImage::load(const std::string& path, const MemoryMap& memory) {
    std::error_code ec;
    // The error_code overloads return false on failure instead of throwing a filesystem exception,
    // so the caller gets an Error with the path in it.
    if (!std::filesystem::exists(path, ec)) throw Error(path + ": cannot open the firmware file: no such file");
    if (!std::filesystem::is_regular_file(path, ec)) throw Error(path + ": not a regular file");
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Error(path + ": cannot open the firmware file");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) throw Error(path + ": read error");
    return from_memory(path, bytes, memory);
}

ElfImage ElfImage::from_memory(const std::string& name, const std::vector<uint8_t>& bytes, const MemoryMap& memory) {
    auto fail = [&](const std::string& why) -> Error { return Error(name + ": " + why); };
    const MemRegion* flash = find_region(memory, MemRegion::Flash);
    const MemRegion* ram = find_region(memory, MemRegion::Ram);
    if (!flash || !ram) throw fail("the memory map has no flash or no RAM");
    // Only the first flash and the first RAM region of the map count; a segment in a further one
    // is refused.
    const uint32_t kFlashBase = flash->base, kFlashSize = flash->size, kRamBase = ram->base, kRamSize = ram->size;
    if (bytes.size() < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
        throw fail("not an ELF file");
    if (bytes.size() < sizeof(Elf32_Ehdr)) throw fail("truncated ELF header");
    // libelf requires this call before its other functions.
    if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf initialisation failed");
    // libelf reads from our buffer; it does not write to it with ELF_C_READ_MMAP semantics.
    std::vector<uint8_t> copy = bytes;
    // Declared after the buffer so that it is destroyed first: elf_end runs while the bytes still
    // exist.
    ElfHandle h;
    h.e = elf_memory(reinterpret_cast<char*>(copy.data()), copy.size());
    if (!h.e || elf_kind(h.e) != ELF_K_ELF) throw fail("not an ELF file");
    if (gelf_getclass(h.e) != ELFCLASS32) throw fail("not a 32-bit ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(h.e, &eh)) throw fail("truncated or corrupt ELF header");
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB) throw fail("not a little-endian ELF file");
    if (eh.e_machine != EM_ARM) throw fail("not an ARM ELF file (machine " + std::to_string(eh.e_machine) + ")");
    if (eh.e_type != ET_EXEC) throw fail("not an executable ELF file (a relocatable object?)");

    if (eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * eh.e_shentsize > bytes.size() ||
        eh.e_phoff + static_cast<uint64_t>(eh.e_phnum) * eh.e_phentsize > bytes.size())
        throw fail("truncated: the file ends before its header tables");

    ElfImage img;
    img.path_ = name;
    img.entry_ = static_cast<uint32_t>(eh.e_entry);

    size_t nph = 0;
    if (elf_getphdrnum(h.e, &nph) != 0) throw fail("truncated or corrupt program headers");
    if (nph == 0) throw fail("no program headers");
    for (size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(h.e, static_cast<int>(i), &ph)) throw fail("truncated or corrupt program header");
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_offset + ph.p_filesz > bytes.size() || ph.p_offset + ph.p_filesz < ph.p_offset)
            throw fail("truncated: a segment runs past the end of the file");
        if (ph.p_filesz > ph.p_memsz) throw fail("corrupt segment: file size above memory size");
        uint32_t paddr = static_cast<uint32_t>(ph.p_paddr), vaddr = static_cast<uint32_t>(ph.p_vaddr);
        // The load address has to hold only the bytes in the file, the run address the whole
        // memsz. Initialised data therefore passes with its load address in flash and its run
        // address in RAM, and a segment without file bytes has no load address to check.
        bool in_flash = inside(paddr, ph.p_filesz, kFlashBase, kFlashSize);
        bool in_ram = inside(vaddr, ph.p_memsz, kRamBase, kRamSize);
        if (ph.p_filesz > 0 && !in_flash && !inside(paddr, ph.p_filesz, kRamBase, kRamSize))
            throw fail("segment at " + hex(paddr) + " (" + std::to_string(ph.p_filesz) + " bytes) lies outside flash and RAM");
        if (!in_ram && !inside(vaddr, ph.p_memsz, kFlashBase, kFlashSize))
            throw fail("segment at " + hex(vaddr) + " (" + std::to_string(ph.p_memsz) + " bytes) lies outside flash and RAM");
        ElfSegment s;
        s.paddr = paddr;
        s.vaddr = vaddr;
        s.memsz = static_cast<uint32_t>(ph.p_memsz);
        s.flags = ph.p_flags;
        s.bytes.assign(bytes.begin() + ph.p_offset, bytes.begin() + ph.p_offset + ph.p_filesz);
        img.segments_.push_back(std::move(s));
    }

    // The vector table: an initial SP in RAM and a Thumb reset vector in flash, at the start of flash.
    const ElfSegment* vt = nullptr;
    // Eight bytes cover both words read below. The pointer stays valid because no segment is
    // appended after this.
    for (const auto& s : img.segments_)
        if (s.paddr == kFlashBase && s.bytes.size() >= 8) vt = &s;
    if (!vt) throw fail("no vector table at the start of flash (" + hex(kFlashBase) + ")");
    auto word = [&](size_t off) {
        return static_cast<uint32_t>(vt->bytes[off]) | vt->bytes[off + 1] << 8 | vt->bytes[off + 2] << 16 |
               static_cast<uint32_t>(vt->bytes[off + 3]) << 24;
    };
    uint32_t sp = word(0), reset = word(4);
    // The stack grows down from its initial value, so the word below it is tested. With RAM at
    // 0x20000000 of size 0x10000, an SP of 0x20010000 is accepted and 0x20000000 is not.
    if (!inside(sp - 4, 4, kRamBase, kRamSize)) throw fail("vector table: initial stack pointer " + hex(sp) + " is not in RAM");
    // Bit 0 marks Thumb state and is not part of the address; two bytes are the shortest Thumb
    // instruction.
    if (!(reset & 1) || !inside(reset & ~1u, 2, kFlashBase, kFlashSize))
        throw fail("vector table: reset vector " + hex(reset) + " is not a Thumb address in flash");

    // Symbols (optional: a stripped image still runs, but tests need them).
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(h.e, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) throw fail("corrupt section header");
        if (sh.sh_type != SHT_SYMTAB) continue;
        if (sh.sh_offset + sh.sh_size > bytes.size()) throw fail("truncated: the symbol table runs past the end of the file");
        Elf_Data* d = elf_getdata(scn, nullptr);
        if (!d || sh.sh_entsize == 0) throw fail("corrupt symbol table");
        size_t n = sh.sh_size / sh.sh_entsize;
        for (size_t i = 0; i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(d, static_cast<int>(i), &sym)) break;
            const char* nm = elf_strptr(h.e, sh.sh_link, sym.st_name);
            if (!nm || !*nm) continue;
            int type = GELF_ST_TYPE(sym.st_info), bind = GELF_ST_BIND(sym.st_info);
            // Untyped symbols are kept, as assembly labels often have no type; section and file
            // symbols are dropped.
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            if (sym.st_shndx == SHN_UNDEF) continue;
            ElfSymbol es{static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size), type, bind};
            auto it = img.symbols_.find(nm);
            // A global name wins over a local one of the same name.
            if (it == img.symbols_.end() || (it->second.bind == STB_LOCAL && bind != STB_LOCAL)) img.symbols_[nm] = es;
        }
    }
    return img;
}

std::optional<ElfSymbol> ElfImage::find(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

// Scans all function symbols and keeps the containing one with the highest start. Bit 0 of the
// value is cleared first, and a size below 2 counts as 2, so a label without a size still matches
// its first instruction. A function with value 0x08000101 and size 0x20 gives "name+0xC
// (0x0800010C)" for address 0x0800010C.
std::string ElfImage::describe(uint32_t addr) const {
    const std::string* best = nullptr;
    uint32_t best_start = 0;
    for (const auto& [name, s] : symbols_) {
        if (s.type != STT_FUNC) continue;
        uint32_t start = s.value & ~1u;
        if (addr >= start && addr < start + std::max<uint32_t>(s.size, 2) && (!best || start > best_start)) {
            best = &name;
            best_start = start;
        }
    }
    if (!best) return hex(addr);
    return *best + "+" + hex(addr - best_start, 1) + " (" + hex(addr) + ")";
}

}  // namespace vb
