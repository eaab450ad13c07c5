// An on-target unit test as a project writes one: newlib's stdio over ARM
// semihosting (--specs=rdimon.specs), a result that depends on all its data,
// and an exit status.
#include <cstdio>
#include <cstdlib>

#include "vectors.h"

extern "C" void _start();
extern "C" void reset() { _start(); }
TARGET_VECTORS(reset)

namespace {
unsigned checksum(unsigned n) {
    unsigned h = 2166136261u;
    for (unsigned i = 0; i < n; ++i) h = (h ^ (i * 2654435761u)) * 16777619u;
    return h;
}
}  // namespace

int main() {
    std::printf("hello from the board\n");
    std::printf("checksum %08x\n", checksum(1000));
    std::fprintf(stderr, "a line on stderr\n");
    int failures = 0;
    for (int i = 1; i <= 3; ++i) {
        const bool ok = checksum(static_cast<unsigned>(i)) != 0;
        std::printf("case %d: %s\n", i, ok ? "ok" : "FAILED");
        failures += !ok;
    }
    std::fflush(stdout);
    return failures ? 1 : 3;  // 3: the status the tests look for
}
