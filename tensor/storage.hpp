// Element storage of tensor::Tensor. Small arrays come from the heap as
// usual. Large ones get a mapping of their own, aligned to a 2 MiB huge page
// and advised for transparent huge pages: a fresh 64 MiB array then costs a
// few dozen page faults instead of thousands, and it is zero from the start,
// so zero-filling it is free.
#pragma once

#include <cstddef>

namespace tensor {
namespace storage {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Arrays of at least this many bytes are mapped; smaller ones use the heap.
inline constexpr std::size_t mapped_array_bytes = std::size_t{4} << 20;

inline constexpr bool is_mapped_size(std::size_t bytes) { return bytes >= mapped_array_bytes; }

// `bytes` of zeroed memory aligned to huge_page_bytes, with huge pages
// advised (where the kernel takes the advice). Throws std::bad_alloc.
void* map_array(std::size_t bytes);

// Releases what map_array(bytes) returned.
void unmap_array(void* start, std::size_t bytes) noexcept;

}  // namespace storage
}  // namespace tensor
