// Inputs kept from fuzzing the parsers of outside input (tests/data/fuzz/<target>/):
// each one must load, or be refused with a vb::Error that names the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/paths.h"
#include "board/board.h"
#include "io/elf.h"
#include "board/stylus.h"
#include "probe/scenario.h"
#include "probe/script.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> kept(const std::string& target) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::path(testing_paths::data_dir()) / "fuzz" / target))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Feeds every kept input of `target` to `parse`; a refusal must start with `prefix`.
void replay(const std::string& target, const std::string& prefix,
            const std::function<void(const std::string&)>& parse) {
    const auto files = kept(target);
    ASSERT_FALSE(files.empty()) << "no kept inputs for " << target;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        try {
            parse(slurp(file));
        } catch (const vb::Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        }
    }
}

TEST(FuzzRegression, ElfLoaderLoadsOrRefusesEachKeptInput) {
    // A hostile image gets a clean verdict: an image, or an error naming the file.
    replay("elf", "kept.elf: ", [](const std::string& bytes) {
        const vb::ElfImage img = vb::ElfImage::from_memory("kept.elf", {bytes.begin(), bytes.end()}, vb::Board::memory_map());
        for (const auto& [name, sym] : img.symbols()) (void)img.describe(sym.value);
    });
}

TEST(FuzzRegression, StylusParserAppendsOrRefusesEachKeptInput) {
    // A hostile script gets a clean verdict, at the start of time and near its end.
    for (const uint64_t start : {uint64_t{0}, UINT64_MAX - 1'000'000'000'000'000}) {
        replay("stylus", "kept.txt:", [start](const std::string& text) {
            vb::Stylus pen;
            vb::parse_stylus_script(pen, text, "kept.txt", start);
            (void)pen.at(pen.last_event_ps());
        });
    }
}

TEST(FuzzRegression, ScenarioParserReadsOrRefusesEachKeptInput) {
    // A hostile scenario is read, or refused with problems that each name the file and a line.
    const auto files = kept("scenario");
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        std::vector<std::string> problems;
        vb::scenario::ParseOptions po;
        po.check_files = false;
        vb::scenario::parse(slurp(file), "kept.yaml", problems, po);
        for (const auto& p : problems) EXPECT_EQ(p.rfind("kept.yaml:", 0), 0u) << file << ": " << p;
    }
}

}  // namespace
