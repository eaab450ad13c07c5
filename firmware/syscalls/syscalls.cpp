// Heap break for the standard library's allocator. The firmware allocates
// nothing itself; the heap is the RAM above the stack, so it can never grow
// into pulStack.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

// From the linker script: the first address after .co_stack, and the end of RAM.
extern "C" char _heap_start[], _heap_end[];

namespace {
uintptr_t address(const char* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace

extern "C" caddr_t _sbrk(int incr) {
    static constinit char* heap = _heap_start;

    const uintptr_t brk = address(heap);
    // Both directions as unsigned distances: no pointer arithmetic leaves the heap.
    const bool fits = incr >= 0 ? static_cast<uintptr_t>(incr) <= address(_heap_end) - brk
                                : 0u - static_cast<uintptr_t>(incr) <= brk - address(_heap_start);
    if (!fits) {
        errno = ENOMEM;
        return reinterpret_cast<caddr_t>(-1);
    }
    char* const previous = heap;
    heap = reinterpret_cast<char*>(brk + static_cast<uintptr_t>(incr));
    return previous;
}
