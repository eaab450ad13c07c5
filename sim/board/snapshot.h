// A board's state file: a header that names the format and the firmware it
// belongs to, then the models' state as StateIO walks it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/stylus.h"
#include "io/elf.h"

namespace vb {

class StateIO;

namespace snapshot {

constexpr char kMagic[8] = {'V', 'B', 'S', 'T', 'A', 'T', 'E', '\n'};
constexpr uint32_t kVersion = 2;

// FNV-1a over the image's loadable bytes and their addresses: another build of
// the firmware gives another hash.
uint64_t firmware_hash(const ElfImage& elf);

// Writes the header; reads and checks it (a one-line vb::Error when it is not ours).
void write_header(StateIO& io, uint64_t hash);
void check_header(StateIO& io, uint64_t hash);

// Pen events not yet due.
void events_state(StateIO& io, std::vector<StylusEvent>& events);

// The file itself, whole or refused in one line.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace snapshot
}  // namespace vb
