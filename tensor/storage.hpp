// Element storage of tensor::Tensor. Arrays of less than 32 MiB come from the
// heap, where the C library recycles freed memory without new page faults
// (glibc's malloc raises its mmap threshold up to 32 MiB as it sees large
// blocks freed). From 32 MiB on, malloc maps fresh memory for every array and
// each first touch of a 4 KiB page faults; such arrays get a mapping of their
// own instead, aligned to a 2 MiB huge page and advised for transparent huge
// pages, so that a 64 MiB array costs a few dozen faults instead of 16 000.
// A fresh mapping is zero from the start: zero-filling it is free.
#pragma once

#include <cstddef>

namespace tensor {
namespace storage {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Arrays of at least this many bytes are mapped; smaller ones use the heap.
inline constexpr std::size_t mapped_array_bytes = std::size_t{32} << 20;

inline constexpr bool is_mapped_size(std::size_t bytes) { return bytes >= mapped_array_bytes; }

// `bytes` of zeroed memory aligned to huge_page_bytes, with huge pages
// advised (where the kernel takes the advice). Throws std::bad_alloc.
void* map_array(std::size_t bytes);

// Releases what map_array(bytes) returned.
void unmap_array(void* start, std::size_t bytes) noexcept;

}  // namespace storage
}  // namespace tensor
