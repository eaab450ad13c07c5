// The benchmark set's programs compute what the host computes: each image's
// kernel, called on the board with fewer passes than its benchmark run, against
// the same kernel compiled for the host. Correctness only; make bench times them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "board/board.h"
#include "support/paths.h"
#include "targets/bench_kernels.h"

namespace {

struct Kernel {
    const char* name;
    uint32_t (*host)(uint32_t passes);
    uint32_t passes;
};

const Kernel kKernels[] = {
    {"memcpy8", bench::memcpy8, 200},    {"memcpy32", bench::memcpy32, 300}, {"memset8", bench::memset8, 200},
    {"memset32", bench::memset32, 300},  {"crc_bit", bench::crc_bit, 100},   {"crc_table", bench::crc_table, 60},
    {"isort", bench::isort, 40},         {"bsearch", bench::bsearch, 20000}, {"mac64", bench::mac64, 500},
    {"strcmp", bench::strcmp, 1000},     {"strlen", bench::strlen, 300},     {"fir", bench::fir, 10},
    {"call", bench::call, 100000},       {"fsm", bench::fsm, 40},            {"interp", bench::interp, 1000},
    {"blend", bench::blend, 100},        {"coremark", bench::coremark, 3},
};

void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name; }

class BenchSet : public ::testing::TestWithParam<Kernel> {};

TEST_P(BenchSet, ChecksumMatchesTheHost) {
    const Kernel& k = GetParam();
    vb::BoardConfig cfg;
    cfg.engine = vb::EngineKind::Thumb;
    vb::Board b(cfg);
    b.load_elf(testing_paths::target_elf(std::string("bench_") + k.name));
    EXPECT_EQ(b.call("bench_run", {k.passes}), k.host(k.passes));
}

INSTANTIATE_TEST_SUITE_P(Programs, BenchSet, ::testing::ValuesIn(kKernels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
