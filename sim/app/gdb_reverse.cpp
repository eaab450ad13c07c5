// The GDB server's state files: `monitor save FILE`.
#include "app/gdb_server.h"

namespace vbapp {

std::string GdbServer::save_state(const std::string& file) {
    // Whoever reaches a port off the loopback should not pick where files go.
    if (!loopback_ && (file.find('/') != std::string::npos || file.empty() || file[0] == '.'))
        return "vboard: on a non-loopback port, save takes a plain file name (written in the current directory)\n";
    try {
        board_.save_state_file(file);
        return "vboard: state at " + std::to_string(board_.clock().ps() / 1000) + " ns saved to " + file + "\n";
    } catch (const vb::Error& e) {
        return std::string("vboard: ") + e.what() + "\n";
    }
}

}  // namespace vbapp
