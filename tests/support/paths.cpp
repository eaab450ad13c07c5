#include "support/paths.h"

#include <cstdlib>
#include <filesystem>

namespace testing_paths {
// QUORVEL_DIR in the environment points the tests at another build of the image.
std::string firmware_dir() {
    const char* d = std::getenv("QUORVEL_DIR");
    return d && *d ? d : QUORVEL_DIR;
}
std::string firmware_elf() { return firmware_dir() + "/quorvel.elf"; }
std::string vboard_bin() { return VBOARD_BIN; }
std::string target_elf(const std::string& name) { return std::string(TARGETS_DIR) + "/" + name + ".elf"; }
std::string example_elf(const std::string& name) { return std::string(TARGETS_DIR) + "/../examples/" + name + ".elf"; }
std::string data_dir() { return TEST_DATA_DIR; }
std::string out_dir() {
    std::filesystem::create_directories(TEST_OUT_DIR);
    return TEST_OUT_DIR;
}
}  // namespace testing_paths
