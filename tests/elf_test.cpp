// The ELF loader answers bad firmware files with a clear message.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "support/paths.h"
#include "board/board.h"
#include "io/elf.h"

namespace {

// Checks the ELF loader from both sides: the built firmware must load, and damaged copies of it
// must be refused with a specific message. The damaged images are made in memory by truncating the
// firmware's bytes or patching header fields, then go through load_error, which turns the thrown
// vb::Error into text to compare. Loading from a path is tried separately, with the real file and
// with one that does not exist.
std::vector<uint8_t> firmware_bytes() {
    std::ifstream f(testing_paths::firmware_elf(), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string load_error(const std::vector<uint8_t>& bytes) {
    try {
        vb::ElfImage::from_memory("fw.elf", bytes, vb::Board::memory_map());
    } catch (const vb::Error& e) {
        return e.what();
    }
    return "";
}

// The built image loads, with its symbols.
TEST(ElfLoader, LoadsTheFirmware) {
    auto img = vb::ElfImage::load(testing_paths::firmware_elf(), vb::Board::memory_map());
    EXPECT_TRUE(img.find("main"));
    EXPECT_TRUE(img.find("g_pfnVectors"));
    EXPECT_FALSE(img.segments().empty());
    // Bit 0 of a Thumb function's symbol marks the instruction set, so it is cleared to get the
    // address.
    EXPECT_EQ(img.describe(img.find("main")->value & ~1u).rfind("main", 0), 0u);
}

// Each way a file can be wrong gets its own message.
TEST(ElfLoader, RejectsBadFiles) {
    auto good = firmware_bytes();
    // Stops here if the firmware is missing or tiny, before the header copy and the 20-byte slice
    // read past its end.
    ASSERT_GT(good.size(), 1000u);
    Elf32_Ehdr eh;
    std::memcpy(&eh, good.data(), sizeof eh);

    auto with = [&](auto mutate) {
        auto b = good;
        mutate(b);
        return b;
    };
    // Offsets come from the undamaged header; the pointer is good only while b keeps its storage.
    auto phdr = [&](std::vector<uint8_t>& b, int i) {
        return reinterpret_cast<Elf32_Phdr*>(b.data() + eh.e_phoff + i * eh.e_phentsize);
    };
    // Twenty bytes keep the 16-byte e_ident but not the whole 52-byte header. Bytes 16-17 are
    // e_type and 18-19 e_machine, low byte first.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "not an ELF file"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, "not an ELF file"},
        {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 20), "truncated"},
        {"truncated segments", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 3), "truncated"},
        {"64-bit", with([](auto& b) { b[EI_CLASS] = ELFCLASS64; }), "not a 32-bit"},
        {"big-endian", with([](auto& b) { b[EI_DATA] = ELFDATA2MSB; }), "little-endian"},
        {"x86", with([](auto& b) { b[18] = EM_386; b[19] = 0; }), "not an ARM"},
        {"relocatable", with([](auto& b) { b[16] = ET_REL; b[17] = 0; }), "not an executable"},
        {"outside memory", with([&](auto& b) { phdr(b, 0)->p_paddr = 0x30000000; phdr(b, 0)->p_vaddr = 0x30000000; }),
         "outside flash and RAM"},
        {"no vector table", with([&](auto& b) {
             // Moves the segment at the start of flash up by 0x10000, leaving nothing loaded at
             // 0x08000000.
             for (int i = 0; i < eh.e_phnum; ++i)
                 if (phdr(b, i)->p_paddr == 0x08000000) phdr(b, i)->p_paddr = phdr(b, i)->p_vaddr = 0x08010000;
         }),
         "no vector table"},
    };
    for (const auto& c : cases) {
        std::string msg = load_error(c.bytes);
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": got \"" << msg << "\"";
        EXPECT_EQ(msg.rfind("fw.elf: ", 0), 0u) << c.what << ": the message names the file";
    }
}

// A missing file is reported, not crashed on.
TEST(ElfLoader, MissingFile) {
    try {
        vb::ElfImage::load("/nonexistent/quorvel.elf", vb::Board::memory_map());
        // Reached only if the load succeeds, which would otherwise pass unnoticed.
        FAIL();
    } catch (const vb::Error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos);
    }
}

}  // namespace
