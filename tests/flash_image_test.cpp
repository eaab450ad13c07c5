// vboard --flash-image as a user types it: a firmware that keeps its
// calibration in the last flash page finds it on the next run; the file's
// pages the ELF does not load (and its option bytes) reach the board, the
// ELF's own pages stay the ELF's; an interrupted run writes the file too;
// bad files are refused before the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/vboard_process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_vboard;

constexpr size_t kFileSize = 512 * 1024 + 16, kCalPage = 0x7F800;

std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::path(testing_paths::out_dir()) / "flash_image" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

Outcome calib(const fs::path& image) {
    return run_vboard({"run", testing_paths::target_elf("flash_calib"), "--semihosting", "--quiet", "--seconds", "1",
                       "--flash-image", image.string()});
}

TEST(FlashImage, CalibrationSurvivesIntoTheNextRun) {
    const fs::path image = fresh_dir("runs") / "flash.bin";
    const Outcome first = calib(image);
    expect_clean_end(first);
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("no calibration in flash\n"), std::string::npos) << first.out;
    // The program's own checks: erase and program end with EOP, a second
    // program of a cell is PGERR, and a function rewritten in flash runs anew.
    EXPECT_NE(first.out.find("record ok"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("reprogram refused (PGERR)"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("code in flash returned 7, then 9\n"), std::string::npos) << first.out;
    EXPECT_NE(first.err.find("  files written    " + image.string()), std::string::npos) << first.err;
    const std::vector<uint8_t> bytes = read_bytes(image);
    ASSERT_EQ(bytes.size(), kFileSize);
    EXPECT_EQ(std::memcmp(&bytes[kCalPage], "1LAC", 4), 0) << "the record's magic in the last page";
    const uint8_t factory[16] = {0xA5, 0x5A, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
    EXPECT_EQ(std::memcmp(&bytes[512 * 1024], factory, 16), 0) << "the option bytes follow the flash";

    for (int run = 1; run <= 2; ++run) {
        const Outcome next = calib(image);
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_NE(next.out.find("found calibration: runs " + std::to_string(run) +
                                ", coefficients -4102 17 3925611 11 5601 -1047222\n"),
                  std::string::npos)
            << next.out;
    }
    // Busy times, as the cycle counter saw them at 8 MHz: a page erase 30 ms
    // (240000 cycles), 18 half-words of 52.5 us (420 cycles) each.
    unsigned erase = 0, record = 0;
    const size_t at = first.out.find("erase ok in ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(std::sscanf(first.out.c_str() + at, "erase ok in %u cycles, record ok in %u cycles", &erase, &record), 2);
    EXPECT_GE(erase, 240000u);
    EXPECT_LT(erase, 240100u);
    EXPECT_GE(record, 18 * 420u);
    EXPECT_LT(record, 18 * 460u);
}

// Pages outside the ELF come from the file, the option bytes too (a write
// protection there is the firmware's WRPRTERR); a page the ELF loads keeps
// the ELF's bytes, and the run says the file's differed.
TEST(FlashImage, FilePagesAndOptionBytesReachTheBoard) {
    const fs::path dir = fresh_dir("merge"), image = dir / "flash.bin";
    ASSERT_EQ(calib(image).status, 0);
    std::vector<uint8_t> bytes = read_bytes(image);
    ASSERT_EQ(bytes.size(), kFileSize);
    bytes[100 * 2048 + 5] = 0x42;  // a page nobody loads
    bytes[0x10] ^= 0xFF;           // inside the vector table
    bytes[512 * 1024 + 14] = 0x7F;  // WRP3 bit 7: WRPR bit 31, pages 62 to 255
    bytes[512 * 1024 + 15] = 0x80;
    write_file(image, bytes.data(), bytes.size());
    const Outcome r = run_vboard({"run", testing_paths::target_elf("flash_calib"), "--semihosting", "--seconds", "1",
                                  "--flash-image", image.string()});
    expect_clean_end(r);
    EXPECT_EQ(r.status, 1) << "the record's page is write-protected: " << r.out;
    EXPECT_NE(r.out.find("OBR 03fffffc WRPR 7fffffff\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("found calibration: runs 1,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("erase FAILED"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("--flash-image " + image.string() + ": 1 page holding the firmware's own bytes differs"),
              std::string::npos)
        << r.err;
    const std::vector<uint8_t> after = read_bytes(image);
    ASSERT_EQ(after.size(), kFileSize);
    EXPECT_EQ(after[100 * 2048 + 5], 0x42) << "kept through the run";
    EXPECT_EQ(after[0x10], bytes[0x10] ^ 0xFF) << "the ELF's vector table, not the file's";
    EXPECT_EQ(after[512 * 1024 + 14], 0x7F);
}

// SIGINT mid-run: the run ends cleanly and the flash is written all the same,
// through a temporary file that is gone afterwards.
TEST(FlashImage, InterruptedRunWritesTheFile) {
    const fs::path dir = fresh_dir("interrupted"), image = dir / "flash.bin";
    const Outcome r = run_vboard({"run", testing_paths::firmware_elf(), "--quiet", "--seconds", "100000", "--speed", "1",
                                  "--flash-image", image.string()},
                                 120, SIGINT, 1.5);
    expect_clean_end(r);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
    EXPECT_EQ(fs::file_size(image), kFileSize);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += (void(e), 1);
    EXPECT_EQ(files, 1u) << "no temporary file left beside it";
}

// A scenario's board may keep its flash too: the second run of the same
// steps finds what the first left, and so fails where it expected nothing.
TEST(FlashImage, ScenariosKeepTheFlash) {
    const fs::path dir = fresh_dir("scenario");
    auto scenario = [&](const std::string& name, const std::string& expect) {
        const std::string text = "name: " + name + "\nfirmware: " + testing_paths::target_elf("flash_calib_uart") +
                                 "\nboard:\n  flash-image: " + (dir / "flash.bin").string() +
                                 "\nsteps:\n  - wait-serial: {usart: 1, match: '" + expect +
                                 "', within: 1}\n  - wait-serial: {usart: 1, match: 'status 0', within: 1}\n";
        const fs::path file = dir / (name + ".yaml");
        write_file(file, text.data(), text.size());
        return file.string();
    };
    const std::string first = scenario("first", "no calibration in flash"),
                      second = scenario("second", "found calibration: runs 1,");
    const Outcome a = run_vboard({"test", first});
    expect_clean_end(a);
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(fs::file_size(dir / "flash.bin"), kFileSize);
    const Outcome b = run_vboard({"test", second});
    EXPECT_EQ(b.status, 0) << b.out << b.err;
    const Outcome again = run_vboard({"test", first});
    EXPECT_EQ(again.status, 1) << "the flash holds a record now: " << again.out;
    // A bad image refuses the scenario, named by its key.
    write_file(dir / "flash.bin", "x", 1);
    const Outcome bad = run_vboard({"test", first});
    EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
    EXPECT_NE((bad.out + bad.err).find("board flash-image " + (dir / "flash.bin").string() + ": 1 byte, expected"),
              std::string::npos)
        << bad.out << bad.err;
}

TEST(FlashImage, BadFilesAreRefusedBeforeTheRun) {
    const fs::path dir = fresh_dir("bad");
    const std::vector<uint8_t> short_image(100, 0xFF);
    write_file(dir / "short.bin", short_image.data(), short_image.size());
    write_file(dir / "file", "x", 1);
    struct Case {
        std::string path, says;
    } const cases[] = {
        {(dir / "short.bin").string(), ": 100 bytes, expected 524304 (512 KB of flash, then the 16 option bytes)\n"},
        {dir.string(), ": not a regular file\n"},
        {(dir / "none" / "flash.bin").string(), ": no directory "},
        {(dir / "file" / "flash.bin").string(), ": no directory "},
    };
    for (const Case& c : cases) {
        const Outcome r = run_vboard({"run", testing_paths::target_elf("flash_calib"), "--semihosting", "--seconds", "1",
                                      "--flash-image", c.path});
        expect_clean_end(r);
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err.rfind("vboard: --flash-image " + c.path + c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "") << "nothing ran";
    }
    EXPECT_EQ(fs::file_size(dir / "short.bin"), 100u) << "a refused file is left alone";
}

}  // namespace
