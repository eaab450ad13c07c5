/*
 * Moves flash and option bytes between a Board and an image file. The constructor vets the path
 * and records whether the file was there, which later decides if load does anything. capture and
 * merge do the copying on the board's raw memory: load merges the file's bytes in, save writes out
 * a capture, and power_cycle puts a power-on between the two without touching the file. merge
 * leaves the ELF's pages as it finds them, so the ELF must be in flash before load runs.
 */
#include "board/flash_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "mcu/mcu.h"

namespace vb {

namespace {
namespace fs = std::filesystem;
// capture and merge copy kOptionBytes at the option area, so the file's tail must match its size.
static_assert(FlashImage::kOptionBytes == FlashIf::kOptionSize);

// Reads errno, so it must run before another library call can overwrite it.
std::string why() { return std::strerror(errno); }

// The directory a file goes into ("." for a bare name).
fs::path dir_of(const std::string& path) {
    const fs::path dir = fs::path(path).parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

uint8_t* flash_of(Board& board) {
    Mcu& mcu = board.mcu();
    if (mcu.flash().size != FlashImage::kFlashSize) throw Error("flash image: the board's flash is not 512 KB");
    return mcu.memory(mcu.flash().base, mcu.flash().size);
}

// Which pages hold the ELF's loadable bytes.
std::vector<bool> elf_pages(Board& board) {
    const uint32_t base = board.mcu().flash().base;
    std::vector<bool> pages(FlashImage::kFlashSize / FlashIf::kPageSize);
    for (const ElfSegment& s : board.elf().segments()) {
        // Skipping empty segments also keeps the - 1 in `last` from reaching before the segment's
        // start.
        if (s.bytes.empty() || !board.mcu().is_flash(s.paddr, static_cast<uint32_t>(s.bytes.size()))) continue;
        const uint32_t first = (s.paddr - base) / FlashIf::kPageSize;
        // The last byte picks the last page: 32 bytes at offset 2032 end at 2063 and mark pages 0
        // and 1, while 16 bytes there end at 2047 and mark page 0 alone.
        const uint32_t last = (s.paddr - base + static_cast<uint32_t>(s.bytes.size()) - 1) / FlashIf::kPageSize;
        for (uint32_t p = first; p <= last; ++p) pages[p] = true;
    }
    return pages;
}
}  // namespace

FlashImage::FlashImage(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {
    const std::string name = what_ + " " + path_;
    std::error_code ec;
    const fs::file_status st = fs::status(path_, ec);
    existed_ = fs::exists(st);
    if (existed_) {
        if (!fs::is_regular_file(st)) throw Error(name + ": not a regular file");
        const auto size = fs::file_size(path_, ec);
        if (ec) throw Error(name + ": " + ec.message());
        if (size != kFileSize)
            throw Error(name + ": " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + ", expected " +
                        std::to_string(kFileSize) +
                        " (512 KB of flash, then the 16 option bytes)");
        if (::access(path_.c_str(), R_OK | W_OK) != 0) throw Error(name + ": " + why());
    } else if (!fs::is_directory(dir_of(path_), ec)) {
        throw Error(name + ": no directory " + dir_of(path_).string());
    }
    // The save renames a new file into the directory: it must take one.
    if (::access(dir_of(path_).c_str(), W_OK | X_OK) != 0)
        throw Error(name + ": cannot write into " + dir_of(path_).string() + ": " + why());
}

std::vector<uint8_t> FlashImage::capture(Board& board) {
    std::vector<uint8_t> image(kFileSize);
    std::memcpy(image.data(), flash_of(board), kFlashSize);
    std::memcpy(image.data() + kFlashSize, board.mcu().memory(FlashIf::kOptionBase, kOptionBytes), kOptionBytes);
    return image;
}

size_t FlashImage::merge(Board& board, const std::vector<uint8_t>& image) {
    if (image.size() != kFileSize) throw Error("flash image: an image of " + std::to_string(image.size()) + " bytes");
    uint8_t* flash = flash_of(board);
    const std::vector<bool> ours = elf_pages(board);
    size_t differ = 0;
    for (uint32_t p = 0; p < ours.size(); ++p) {
        const uint32_t off = p * FlashIf::kPageSize;
        // A differing page counts once, however many of its bytes differ.
        if (ours[p]) differ += std::memcmp(flash + off, image.data() + off, FlashIf::kPageSize) != 0;
        else std::memcpy(flash + off, image.data() + off, FlashIf::kPageSize);
    }
    std::memcpy(board.mcu().memory(FlashIf::kOptionBase, kOptionBytes), image.data() + kFlashSize, kOptionBytes);
    // As the loader at reset: OBR and WRPR from the option bytes now there.
    board.mcu().flash_if().load_options();
    // The copies above went straight into memory, so the core has to be told that its code
    // changed.
    board.core().code_changed(0, 0);
    return differ;
}

std::string FlashImage::load(Board& board) const {
    if (!existed_) return "";
    std::ifstream in(path_, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The buffer iterators leave the stream's state bits alone, so this catches a failed open; a
    // short read fails the size check below.
    if (!in.eof() && !in) throw Error(what_ + " " + path_ + ": cannot read: " + why());
    if (image.size() != kFileSize) throw Error(what_ + " " + path_ + ": changed size while being read");
    const size_t differ = merge(board, image);
    if (!differ) return "";
    return what_ + " " + path_ + ": " + std::to_string(differ) + " page" + (differ == 1 ? "" : "s") +
           " holding the firmware's own bytes differ" + (differ == 1 ? "s" : "") +
           " from the file's: the ELF's kept (a rebuilt firmware, or one that rewrote its own pages)";
}

void FlashImage::power_cycle(Board& board) const {
    // Taken before power_on, so that merge can put back the pages outside the ELF.
    const std::vector<uint8_t> image = capture(board);
    board.power_on();
    merge(board, image);
}

void FlashImage::save(Board& board) const {
    const std::vector<uint8_t> image = capture(board);
    // A hidden name beside it, in the same file system: the rename is atomic.
    std::string tmp = dir_of(path_).string();
    // mkstemp replaces the X's in place, so tmp then holds the real name for the rename and the
    // cleanup.
    tmp.append("/.").append(fs::path(path_).filename().string()).append(".XXXXXX");
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw Error(what_ + " " + path_ + ": cannot create a file beside it: " + why());
    // The umask can only be read by setting it, hence the second call. mkstemp makes the file
    // private; with a umask of 022 it becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    for (size_t done = 0; ok && done < image.size();) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write just advances `done`; a return of 0 counts as failure, or the loop might
        // never end.
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so the final name doesn't point at unwritten
    // contents.
    ok = ok && ::fsync(fd) == 0;
    // Saved now because close may change errno.
    const std::string err = ok ? "" : why();
    ok = ::close(fd) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), path_.c_str()) == 0) return;
    // An empty err means close or rename failed, and errno must be read before remove.
    const std::string reason = err.empty() ? why() : err;
    std::remove(tmp.c_str());
    throw Error(what_ + " " + path_ + ": cannot write: " + reason);
}

}  // namespace vb
