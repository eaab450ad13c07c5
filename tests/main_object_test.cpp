// main.o, the application delivered on its own: a relocatable ARM object that defines main and
// buffer and reaches every other module, and the formatted print, by name only.
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "support/paths.h"
#include "board/board.h"
#include "io/elf.h"

namespace {

struct Symbol {
    GElf_Sym sym;
    std::string section;     // name of the defining section, "" if none
    GElf_Shdr shdr{};        // its header
};

// The object's header, its global symbols and the names its code relocates against, read once.
class MainObject : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        path_ = testing_paths::firmware_dir() + "/main.o";
        ASSERT_NE(elf_version(EV_CURRENT), EV_NONE);
        fd_ = open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd_, 0) << path_ << ": cannot open";
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        ASSERT_NE(elf_, nullptr) << elf_errmsg(-1);
        ASSERT_EQ(elf_kind(elf_), ELF_K_ELF);
        ASSERT_NE(gelf_getehdr(elf_, &ehdr_), nullptr);
        size_t shstrndx = 0;
        ASSERT_EQ(elf_getshdrstrndx(elf_, &shstrndx), 0);

        std::map<size_t, std::string> section_names;
        std::map<size_t, GElf_Shdr> headers;
        for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
            GElf_Shdr sh;
            ASSERT_NE(gelf_getshdr(scn, &sh), nullptr);
            section_names[elf_ndxscn(scn)] = elf_strptr(elf_, shstrndx, sh.sh_name);
            headers[elf_ndxscn(scn)] = sh;
        }
        // Symbols first: the relocations below name them by index.
        std::map<size_t, std::string> by_index;
        for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
            GElf_Shdr sh;
            gelf_getshdr(scn, &sh);
            if (sh.sh_type != SHT_SYMTAB) continue;
            Elf_Data* d = elf_getdata(scn, nullptr);
            ASSERT_NE(d, nullptr);
            for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
                GElf_Sym s;
                ASSERT_NE(gelf_getsym(d, static_cast<int>(i), &s), nullptr);
                const char* name = elf_strptr(elf_, sh.sh_link, s.st_name);
                by_index[i] = name ? name : "";
                if (GELF_ST_BIND(s.st_info) == STB_LOCAL || !name || !*name) continue;
                Symbol sym{s, "", {}};
                if (s.st_shndx != SHN_UNDEF && s.st_shndx < SHN_LORESERVE) {
                    sym.section = section_names[s.st_shndx];
                    sym.shdr = headers[s.st_shndx];
                }
                globals_[name] = sym;
            }
        }
        // Relocations that apply to executable sections: what the code calls and addresses.
        for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
            GElf_Shdr sh;
            gelf_getshdr(scn, &sh);
            if (sh.sh_type != SHT_REL || !(headers[sh.sh_info].sh_flags & SHF_EXECINSTR)) continue;
            Elf_Data* d = elf_getdata(scn, nullptr);
            ASSERT_NE(d, nullptr);
            for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
                GElf_Rel r;
                ASSERT_NE(gelf_getrel(d, static_cast<int>(i), &r), nullptr);
                const auto type = GELF_R_TYPE(r.r_info);
                const std::string& name = by_index[GELF_R_SYM(r.r_info)];
                // A call (BL, glibc names it R_ARM_THM_PC22) or a tail call (B.W).
                if (type == R_ARM_THM_PC22 || type == R_ARM_THM_JUMP24) called_.insert(name);
                else addressed_.insert(name);
            }
        }
    }

    static void TearDownTestSuite() {
        if (elf_) elf_end(elf_);
        if (fd_ >= 0) close(fd_);
    }

    static std::set<std::string> names(bool defined) {
        std::set<std::string> out;
        for (const auto& [name, s] : globals_)
            if ((s.sym.st_shndx != SHN_UNDEF) == defined) out.insert(name);
        return out;
    }

    static inline std::string path_;
    static inline int fd_ = -1;
    static inline Elf* elf_ = nullptr;
    static inline GElf_Ehdr ehdr_{};
    static inline std::map<std::string, Symbol> globals_;
    static inline std::set<std::string> called_, addressed_;
};

// The other modules' operations main uses, as the firmware names them.
const std::set<std::string> kOperations = {
    "LEDsInit",           "LCD_Init",         "TP_Init",
    "LCD_Clear",          "LCD_SetTextColor", "LCD_DisplayStringLine",
    "TS_Calibration",     "GPIO_ReadInputDataBit", "TP_GetMedianAdXY",
    "getDisplayCoordinateX", "getDisplayCoordinateY", "LCD_SetPoint",
};

// A 32-bit little-endian ARM EABI relocatable object, not an image.
TEST_F(MainObject, IsRelocatableArmObject) {
    EXPECT_EQ(ehdr_.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(ehdr_.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(ehdr_.e_machine, EM_ARM);
    EXPECT_EQ(ehdr_.e_type, ET_REL);
    EXPECT_EQ(ehdr_.e_flags & EF_ARM_EABIMASK, EF_ARM_EABI_VER5);
    EXPECT_EQ(ehdr_.e_phnum, 0) << "no program headers: nothing is placed yet";
}

// It defines exactly main and buffer: anything more would clash with the module that owns it.
TEST_F(MainObject, DefinesMainAndBufferOnly) {
    EXPECT_EQ(names(true), (std::set<std::string>{"buffer", "main"}));

    const Symbol& main = globals_.at("main");
    EXPECT_EQ(GELF_ST_TYPE(main.sym.st_info), STT_FUNC);
    EXPECT_EQ(GELF_ST_BIND(main.sym.st_info), STB_GLOBAL);
    EXPECT_TRUE(main.shdr.sh_flags & SHF_EXECINSTR) << "main lies in " << main.section;
    EXPECT_EQ(main.sym.st_value & 1, 1u) << "a Thumb function";
    EXPECT_GT(main.sym.st_size, 0u);

    // 40 characters, zero at reset: in .bss, or a common block the linker places there.
    const Symbol& buffer = globals_.at("buffer");
    EXPECT_EQ(GELF_ST_TYPE(buffer.sym.st_info), STT_OBJECT);
    EXPECT_EQ(buffer.sym.st_size, 40u);
    if (buffer.sym.st_shndx != SHN_COMMON) {
        EXPECT_EQ(GELF_ST_BIND(buffer.sym.st_info), STB_GLOBAL);
        EXPECT_EQ(buffer.shdr.sh_type, static_cast<GElf_Word>(SHT_NOBITS)) << "buffer lies in " << buffer.section;
        EXPECT_EQ(buffer.shdr.sh_flags & (SHF_ALLOC | SHF_WRITE), static_cast<GElf_Xword>(SHF_ALLOC | SHF_WRITE));
        EXPECT_EQ(buffer.section.rfind(".bss", 0), 0u) << buffer.section;
    }
}

// Every other module's operation, and the formatted print, is an undefined name that main calls.
TEST_F(MainObject, CallsTheOtherModulesByName) {
    std::set<std::string> expected = kOperations;
    expected.insert(globals_.count("snprintf") ? "snprintf" : "sprintf");
    EXPECT_EQ(names(false), expected) << "undefined names: the operations and the formatted print, nothing else";
    for (const auto& name : expected) EXPECT_TRUE(called_.count(name)) << name << " is not called from main's code";
    EXPECT_TRUE(addressed_.count("buffer")) << "main hands buffer's address on";
}

// The firmware image links this very object: main has the same size there, buffer lies in RAM.
TEST_F(MainObject, IsTheObjectLinkedIntoTheImage) {
    const auto image = vb::ElfImage::load(testing_paths::firmware_elf(), vb::Board::memory_map());
    const auto main = image.find("main"), buffer = image.find("buffer");
    ASSERT_TRUE(main && buffer);
    EXPECT_EQ(main->size, globals_.at("main").sym.st_size);
    EXPECT_EQ(buffer->size, 40u);
    EXPECT_GE(buffer->value, 0x20000000u);
    EXPECT_LT(buffer->value, 0x20010000u);
}

}  // namespace
