/*
 * Answers the firmware's semihosting calls: call() takes the operation and its argument, often the
 * address of a parameter block in board memory, and returns the value for r0. Standard input is
 * the host's, but what it gave is kept by instruction count, so a board that replays gets the same
 * answers again. A call that isn't handled, or one that touches bad memory, sets error_ and asks
 * for an exit with status 1. Build it after the firmware is loaded, as the constructor reads the
 * image's segments and vector table.
 */
#include "app/semihosting.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "mcu/mcu.h"

namespace vbapp {

namespace {
// The operation numbers newlib and QEMU use.
enum : uint32_t {
    SYS_OPEN = 0x01, SYS_CLOSE = 0x02, SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04, SYS_WRITE = 0x05, SYS_READ = 0x06,
    SYS_READC = 0x07, SYS_ISERROR = 0x08, SYS_ISTTY = 0x09, SYS_SEEK = 0x0A, SYS_FLEN = 0x0C, SYS_TMPNAM = 0x0D,
    SYS_REMOVE = 0x0E, SYS_RENAME = 0x0F, SYS_CLOCK = 0x10, SYS_TIME = 0x11, SYS_SYSTEM = 0x12, SYS_ERRNO = 0x13,
    SYS_GET_CMDLINE = 0x15, SYS_HEAPINFO = 0x16, SYS_EXIT = 0x18, SYS_EXIT_EXTENDED = 0x20, SYS_ELAPSED = 0x30,
    SYS_TICKFREQ = 0x31,
};

// Names for the error texts. Operations without a case in call() are listed too, so that a refused
// call can be named.
const char* op_name(uint32_t op) {
    static const struct {
        uint32_t op;
        const char* name;
    } names[] = {{SYS_OPEN, "SYS_OPEN"}, {SYS_CLOSE, "SYS_CLOSE"}, {SYS_WRITEC, "SYS_WRITEC"},
                 {SYS_WRITE0, "SYS_WRITE0"}, {SYS_WRITE, "SYS_WRITE"}, {SYS_READ, "SYS_READ"},
                 {SYS_READC, "SYS_READC"}, {SYS_ISERROR, "SYS_ISERROR"}, {SYS_ISTTY, "SYS_ISTTY"},
                 {SYS_SEEK, "SYS_SEEK"}, {SYS_FLEN, "SYS_FLEN"}, {SYS_TMPNAM, "SYS_TMPNAM"},
                 {SYS_REMOVE, "SYS_REMOVE"}, {SYS_RENAME, "SYS_RENAME"}, {SYS_CLOCK, "SYS_CLOCK"},
                 {SYS_TIME, "SYS_TIME"}, {SYS_SYSTEM, "SYS_SYSTEM"}, {SYS_ERRNO, "SYS_ERRNO"},
                 {SYS_GET_CMDLINE, "SYS_GET_CMDLINE"}, {SYS_HEAPINFO, "SYS_HEAPINFO"}, {SYS_EXIT, "SYS_EXIT"},
                 {SYS_EXIT_EXTENDED, "SYS_EXIT_EXTENDED"}, {SYS_ELAPSED, "SYS_ELAPSED"},
                 {SYS_TICKFREQ, "SYS_TICKFREQ"}};
    for (const auto& n : names)
        if (n.op == op) return n.name;
    return "an unknown operation";
}
constexpr uint32_t kApplicationExit = 0x20026;

// Handles: the console's three streams, and the features file.
constexpr uint32_t kStdin = 1, kStdout = 2, kStderr = 3, kFeatures = 4;
// "SHFB" and the feature byte: SYS_EXIT_EXTENDED, and :tt opened for "a" is stderr.
constexpr char kFeatureFile[5] = {'S', 'H', 'F', 'B', 0x03};
}  // namespace

Semihosting::Semihosting(vb::Board& board, std::string cmdline)
    : board_(board), cmdline_(std::move(cmdline)), epoch_(static_cast<uint32_t>(std::time(nullptr))) {
    // The heap from the end of the image's RAM up to the stack, as QEMU lays them out.
    heap_base_ = board_.mcu().ram().base;
    for (const auto& seg : board_.elf().segments())
        if (board_.mcu().is_ram(seg.vaddr, seg.memsz) && seg.vaddr + seg.memsz > heap_base_)
            heap_base_ = seg.vaddr + seg.memsz;
    // Rounded up to 8 bytes: 0x20000123 becomes 0x20000128.
    heap_base_ = (heap_base_ + 7) & ~7u;
    // The stack where the vector table puts it (QEMU's is its RAM's top, which an
    // image sized for that part puts it at too); above the image's data, else the top.
    const vb::MemRegion& ram = board_.mcu().ram();
    stack_base_ = board_.read32(board_.mcu().flash().base);
    // The stack grows down from its base, so the base itself may be one past the last RAM byte;
    // the word just below it is what must lie in RAM.
    if (!ram.contains(stack_base_ - 4, 4) || stack_base_ <= heap_base_) stack_base_ = ram.base + ram.size;
}

void Semihosting::wrote(const std::string& s) {
    if (!s.empty()) at_line_start_ = s.back() == '\n';
}

uint32_t Semihosting::word(uint32_t addr) { return board_.read32(addr); }

std::string Semihosting::bytes(uint32_t addr, uint32_t len) {
    std::string s(len, '\0');
    if (len) board_.read_block(addr, s.data(), len);
    return s;
}

// SYS_READ (one: SYS_READC) from standard input, or from what it gave then.
uint32_t Semihosting::read_stdin(uint32_t buf, uint32_t len, bool one) {
    const uint64_t at = board_.instructions();
    if (replay_) {
        // The instruction count identifies the call: a replay reaches the same read at the same
        // count, and gets the recorded bytes and r0 without touching stdin.
        const auto it = given_.find(at);
        if (it == given_.end()) return one ? 0xFFFFFFFF : len;  // never asked then: as at its end
        if (!it->second.bytes.empty()) board_.write_block(buf, it->second.bytes.data(), it->second.bytes.size());
        return it->second.r0;
    }
    Given g;
    if (one) {
        const int ch = std::fgetc(stdin);
        g.r0 = ch == EOF ? 0xFFFFFFFF : static_cast<uint32_t>(ch);
    } else {
        std::string s(len, '\0');
        const size_t got = len ? std::fread(s.data(), 1, len, stdin) : 0;
        s.resize(got);
        if (got) board_.write_block(buf, s.data(), got);
        // r0 is the number of bytes not read: asked for 80 and given 3, it is 77; at end of input
        // it is all of len.
        g = {len - static_cast<uint32_t>(got), s};
    }
    given_[at] = g;
    return g.r0;
}

uint32_t Semihosting::call(vb::SemihostingCall& c) {
    const uint32_t a = c.arg;
    replay_ = board_.replaying();
    try {
        switch (c.op) {
        case SYS_OPEN: {
            // The block holds the name's address, the mode and the name's length. For :tt the mode
            // picks the stream: 0 to 3 input, 4 to 7 output, 8 and up error.
            const std::string name = bytes(word(a), word(a + 8));
            const uint32_t mode = word(a + 4);
            if (name == ":tt") return mode < 4 ? kStdin : mode < 8 ? kStdout : kStderr;
            if (name == ":semihosting-features" && mode < 2) {
                // One position serves every open of the features file, so opening it again rewinds
                // it.
                features_pos_ = 0;
                return kFeatures;
            }
            return fail(EACCES);  // the host's files are not the firmware's
        }
        case SYS_CLOSE: return word(a) >= kStdin && word(a) <= kFeatures ? 0 : fail(EBADF);
        case SYS_WRITEC: {
            const std::string ch(1, static_cast<char>(board_.read8(a)));
            to_stdout(ch);
            wrote(ch);
            return 0;
        }
        case SYS_WRITE0: {
            std::string s;
            for (uint32_t p = a; s.size() < 1 << 20; ++p) {
                const char ch = static_cast<char>(board_.read8(p));
                if (!ch) break;
                s += ch;
            }
            to_stdout(s);
            wrote(s);
            return 0;
        }
        case SYS_WRITE: {
            const uint32_t h = word(a), len = word(a + 8);
            // The comma drops fail()'s own value: the call returns the bytes not written, here all
            // of them.
            if (h != kStdout && h != kStderr) return fail(EBADF), len;
            const std::string s = bytes(word(a + 4), len);
            if (h == kStdout) {
                to_stdout(s);
            } else if (!replay_) {
                // On a replay these bytes have been on stderr already, so they aren't written
                // twice.
                std::fwrite(s.data(), 1, s.size(), stderr);
                std::fflush(stderr);
            }
            wrote(s);
            return 0;  // bytes not written
        }
        case SYS_READ: {
            const uint32_t h = word(a), buf = word(a + 4), len = word(a + 8);
            if (h == kFeatures) {
                uint32_t n = 0;
                while (n < len && features_pos_ < sizeof kFeatureFile) board_.write8(buf + n++, static_cast<uint8_t>(kFeatureFile[features_pos_++]));
                // Asked for 8 from the start, it gives 5 bytes and returns 3; past the end n stays
                // 0 and the return is len, which means end of file.
                return len - n;
            }
            if (h != kStdin) return fail(EBADF), len;
            return read_stdin(buf, len, false);
        }
        case SYS_READC: return read_stdin(0, 1, true);
        case SYS_ISERROR: return static_cast<int32_t>(word(a)) < 0 ? 1 : 0;
        case SYS_ISTTY: {
            // The console is a terminal when vboard's own stream is one.
            const uint32_t h = word(a);
            if (h == kFeatures) return 0;
            if (h < kStdin || h > kStderr) return fail(EBADF);
            return ::isatty(h == kStdin ? 0 : h == kStdout ? 1 : 2) ? 1 : 0;
        }
        case SYS_SEEK:
            if (word(a) != kFeatures) return fail(EBADF);
            features_pos_ = word(a + 4);
            return 0;
        case SYS_FLEN: return word(a) == kFeatures ? sizeof kFeatureFile : word(a) <= kStderr ? 0 : fail(EBADF);
        case SYS_CLOCK: return static_cast<uint32_t>(board_.clock().ps() / 10'000'000'000ull);  // centiseconds
        // The host's time is read once, in the constructor; after that it moves with the virtual
        // clock, so a replay sees the same times.
        case SYS_TIME: return epoch_ + static_cast<uint32_t>(board_.clock().ps() / 1'000'000'000'000ull);
        case SYS_ERRNO: return static_cast<uint32_t>(errno_);
        case SYS_GET_CMDLINE: {
            const uint32_t buf = word(a), size = word(a + 4);
            // The extra byte is the terminating NUL: 6 characters need a buffer of 7, while the
            // length written back is 6.
            if (cmdline_.size() + 1 > size) return fail(E2BIG);
            board_.write_block(buf, cmdline_.c_str(), cmdline_.size() + 1);
            board_.write32(a + 4, static_cast<uint32_t>(cmdline_.size()));
            return 0;
        }
        case SYS_HEAPINFO: {
            // The argument points to a word that holds the block's address, hence the extra read.
            const uint32_t block = word(a);
            // Heap base and limit, stack base and limit.
            const uint32_t info[4] = {heap_base_, stack_base_, stack_base_, board_.mcu().ram().base};
            for (uint32_t i = 0; i < 4; ++i) board_.write32(block + 4 * i, info[i]);
            return 0;
        }
        case SYS_EXIT:
            c.exit = true;
            // Here the argument is the reason itself, not an address; SYS_EXIT_EXTENDED has a
            // block with the reason and the firmware's own status, which counts only with
            // kApplicationExit.
            c.exit_status = a == kApplicationExit ? 0 : 1;
            return 0;
        case SYS_EXIT_EXTENDED:
            c.exit = true;
            c.exit_status = word(a) == kApplicationExit ? static_cast<int>(word(a + 4)) : 1;
            return 0;
        case SYS_ELAPSED: {
            const uint64_t ns = board_.clock().ps() / 1000;
            // Low word first: 5 s is 5000000000 ns, written as 0x2A05F200 and 1.
            board_.write32(a, static_cast<uint32_t>(ns));
            board_.write32(a + 4, static_cast<uint32_t>(ns >> 32));
            return 0;
        }
        case SYS_TICKFREQ: return 1'000'000'000;  // SYS_ELAPSED counts virtual nanoseconds
        // Operations that have a name above but no case, such as SYS_REMOVE, end up at the
        // unsupported message below.
        default: break;
        }
    } catch (const vb::Error& e) {
        // Reading or writing board memory can throw on a bad address; the run ends here with the
        // call named in error_.
        char b[64];
        std::snprintf(b, sizeof b, "semihosting call 0x%02X (%s): ", c.op, op_name(c.op));
        error_ = b + std::string(e.what());
        c.exit = true;
        c.exit_status = 1;
        return fail(EFAULT);
    }
    char b[96];
    std::snprintf(b, sizeof b, "semihosting call 0x%02X (%s) is not supported", c.op, op_name(c.op));
    error_ = b;
    c.exit = true;
    c.exit_status = 1;
    return fail(ENOSYS);
}

}  // namespace vbapp
