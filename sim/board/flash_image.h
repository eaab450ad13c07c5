// The board's flash kept in a file across runs (vboard --flash-image FILE), as
// a real board keeps it across power cycles.
//
// The file is the whole main flash (512 KB from 0x08000000) followed by the
// 16 option bytes (0x1FFFF800), nothing else: a raw image `cmp` and `xxd`
// read. Loading it over a board that has its ELF loaded, each 2 KB page that
// holds any of the ELF's loadable bytes keeps the ELF's contents (a rebuilt
// firmware runs as built) and every other page, and the option bytes, come
// from the file: what the firmware programmed or erased there survives. A
// missing file is a first run: the board starts from the ELF alone. Saving
// writes a temporary file beside it and renames it over, so an interrupted
// save leaves the old one whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vb {

class Board;

class FlashImage {
public:
    static constexpr uint32_t kFlashSize = 512 * 1024, kOptionBytes = 16;
    static constexpr size_t kFileSize = size_t{kFlashSize} + kOptionBytes;

    // Checks the path before the run: an existing file must be a readable
    // regular file of kFileSize bytes, and its directory writable (throws
    // vb::Error, one line naming the file and the reason).
    // `what` names it in messages: the option or the scenario key.
    explicit FlashImage(std::string path, std::string what = "--flash-image");
    const std::string& path() const { return path_; }
    bool existed() const { return existed_; }

    // The file's pages over the board's, by the rule above; a note for the
    // user (empty if none): the ELF's pages that differ from the file's.
    std::string load(Board& board) const;
    // Power-on again, the flash kept: the ELF's pages anew, the rest as they were.
    void power_cycle(Board& board) const;
    // The board's flash and option bytes into the file (temporary name, then rename).
    void save(Board& board) const;

    // The board's flash and option bytes as the file holds them.
    static std::vector<uint8_t> capture(Board& board);
    // `image` (kFileSize bytes) over the board by the rule; how many of the
    // ELF's pages differ from the image's.
    static size_t merge(Board& board, const std::vector<uint8_t>& image);

private:
    std::string path_, what_;
    bool existed_ = false;
};

}  // namespace vb
