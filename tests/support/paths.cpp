#include "support/paths.h"

#include <filesystem>

namespace testing_paths {
std::string firmware_dir() { return QUORVEL_DIR; }
std::string firmware_elf() { return std::string(QUORVEL_DIR) + "/quorvel.elf"; }
std::string vboard_bin() { return VBOARD_BIN; }
std::string target_elf(const std::string& name) { return std::string(TARGETS_DIR) + "/" + name + ".elf"; }
std::string data_dir() { return TEST_DATA_DIR; }
std::string out_dir() {
    std::filesystem::create_directories(TEST_OUT_DIR);
    return TEST_OUT_DIR;
}
}  // namespace testing_paths
