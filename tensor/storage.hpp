// Element storage of tensor::Tensor and of the working arrays of the stages.
//
// Arrays of less than kept_array_min_bytes come from the heap. Larger ones get
// a mapping of their own, and are kept for reuse once freed: image after image
// of the same size, a fresh array would fault in every 4 KiB page again (a
// 16 MiB array: 4 096 faults, about as long as the stage that fills it), while
// a kept one comes back with its pages in place. glibc's malloc cannot be
// relied on for this: it gives large freed blocks back to the kernel at its
// trim threshold, which Dask lowers in its workers and which other code's
// frees reach (a 512 x 512 image's results, just under 1 MiB, faulted in again
// on every call beside cv2 and numpy). Mappings of huge_page_bytes or more are
// aligned to a 2 MiB huge page and advised for transparent huge pages; smaller
// ones are whole 4 KiB pages, so that a small array never takes a huge page.
//
// What is kept is bounded by a limit, default_kept_bytes_limit unless
// set_kept_bytes_limit chose another (the arrays handed back last stay, older
// ones are unmapped), and is given back to the system at once by
// release_kept() (_quarnel.release_memory). Thread-safe. In a build with
// AddressSanitizer nothing is kept, so that a use after release is caught:
// there arrays of less than mapped_array_bytes come from the heap.
#pragma once

#include <cstddef>

namespace tensor {
namespace storage {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool arrays_are_kept = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool arrays_are_kept = false;
#else
inline constexpr bool arrays_are_kept = true;
#endif
#else
inline constexpr bool arrays_are_kept = true;
#endif

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

inline constexpr std::size_t kept_array_min_bytes = std::size_t{256} << 10;
inline constexpr std::size_t default_kept_bytes_limit = std::size_t{1} << 30;

// Where nothing is kept, arrays of at least this many bytes are still mapped.
inline constexpr std::size_t mapped_array_bytes = std::size_t{32} << 20;

// Whether an array of `bytes` gets a mapping of its own (else: the heap).
inline constexpr bool is_mapped_size(std::size_t bytes) {
    return bytes >= (arrays_are_kept ? kept_array_min_bytes : mapped_array_bytes);
}

// Whether a mapped array of `bytes` is aligned to huge_page_bytes and
// advised for huge pages (else it is mapped in whole 4 KiB pages).
inline constexpr bool is_huge_size(std::size_t bytes) { return bytes >= huge_page_bytes; }

// `bytes` of zeroed memory of a mapping of its own: for is_huge_size(bytes),
// aligned to huge_page_bytes, with huge pages advised (where the kernel takes
// the advice). Throws std::bad_alloc.
void* map_array(std::size_t bytes);

// Releases what map_array(bytes) returned.
void unmap_array(void* start, std::size_t bytes) noexcept;

// At least `bytes` of writable memory, contents unspecified. Throws std::bad_alloc.
void* acquire(std::size_t bytes);

// The same, all bytes zero: a fresh mapping is zero already, a kept array is cleared.
void* acquire_zeroed(std::size_t bytes);

// Hands back what acquire(bytes) or acquire_zeroed(bytes) returned, for reuse.
void release(void* start, std::size_t bytes) noexcept;

// Unmaps every kept array; returns the bytes given back.
std::size_t release_kept() noexcept;

// Bytes held by kept arrays now.
std::size_t kept_bytes() noexcept;

// The most that kept arrays may hold from now on (0: nothing is kept); the
// oldest beyond it are unmapped at once. Returns the limit it replaces.
std::size_t set_kept_bytes_limit(std::size_t limit) noexcept;

// The limit in force.
std::size_t kept_bytes_limit() noexcept;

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
