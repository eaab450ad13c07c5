// A bad input (ELF, option, script, file) or a run the board cannot continue.
#pragma once

#include <stdexcept>

namespace vb {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace vb
