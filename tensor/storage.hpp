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

namespace tensor {
namespace storage {

// Large working arrays kept for reuse. Image after image of the same size,
// a freshly mapped array would fault in every page again (a 16 MiB array:
// 4 096 faults); an array handed back here is kept, pages and all, and given
// to the next request of about its size. What is kept is bounded by
// kept_bytes_limit (the arrays handed back last stay, older ones are
// unmapped) and is given back to the system at once by release_kept().
// Thread-safe. Arrays of less than kept_array_min_bytes come from the heap.
// In a build with AddressSanitizer nothing is kept, so that a use after
// release is caught.
inline constexpr std::size_t kept_array_min_bytes = std::size_t{1} << 20;
inline constexpr std::size_t kept_bytes_limit = std::size_t{1} << 30;

// At least `bytes` of writable memory, contents unspecified. Throws std::bad_alloc.
void* acquire(std::size_t bytes);

// Hands back what acquire(bytes) returned, for reuse.
void release(void* start, std::size_t bytes) noexcept;

// Unmaps every kept array; returns the bytes given back.
std::size_t release_kept() noexcept;

// Bytes held by kept arrays now.
std::size_t kept_bytes() noexcept;

// `count` elements from acquire(), handed back when the object dies.
template <typename T>
class KeptArray {
public:
    explicit KeptArray(std::size_t count) : bytes_(count * sizeof(T)), values_(static_cast<T*>(acquire(bytes_))) {}
    ~KeptArray() { release(values_, bytes_); }
    KeptArray(const KeptArray&) = delete;
    KeptArray& operator=(const KeptArray&) = delete;

    T* get() const { return values_; }

private:
    std::size_t bytes_;
    T* values_;
};

}  // namespace storage
}  // namespace tensor
