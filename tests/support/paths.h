// Where the tests find the built firmware and the vboard program.
#pragma once

#include <string>

namespace testing_paths {
std::string firmware_elf();   // build/firmware/quorvel.elf
std::string firmware_dir();   // build/firmware
std::string target_elf(const std::string& name);  // build/targets/NAME.elf: the small programs of tests/targets
std::string example_elf(const std::string& name);  // build/examples/NAME.elf: the starter of examples/
std::string vboard_bin();     // build/vboard
std::string data_dir();       // tests/data
std::string out_dir();        // where tests may write PNG/VCD files
}  // namespace testing_paths
