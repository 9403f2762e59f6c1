#include "tensor/storage.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tensor {
namespace storage {

namespace {

// Whole huge pages: the tail of the array can be a huge page too.
std::size_t mapped_length(std::size_t bytes) {
    return (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
}

}  // namespace

void* map_array(std::size_t bytes) {
    const std::size_t length = mapped_length(bytes);
    // One huge page more than needed, so that an aligned start lies inside.
    const std::size_t span = length + huge_page_bytes;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();

    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (first + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
    const std::size_t head = aligned - first;
    const std::size_t tail = span - head - length;
    if (head != 0) munmap(raw, head);
    if (tail != 0) munmap(reinterpret_cast<void*>(aligned + length), tail);

    // Only advice: without transparent huge pages the array still works.
    void* start = reinterpret_cast<void*>(aligned);
    madvise(start, length, MADV_HUGEPAGE);
    return start;
}

void unmap_array(void* start, std::size_t bytes) noexcept { munmap(start, mapped_length(bytes)); }

}  // namespace storage
}  // namespace tensor
