#include "tensor/storage.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace tensor {
namespace storage {

namespace {

constexpr std::size_t small_page_bytes = std::size_t{4} << 10;

std::size_t rounded_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Whole huge pages for a huge array (its tail can be a huge page too), else
// whole small pages.
std::size_t mapped_length(std::size_t bytes) {
    return rounded_up(bytes, is_huge_size(bytes) ? huge_page_bytes : small_page_bytes);
}

}  // namespace

void* map_array(std::size_t bytes) {
    const std::size_t length = mapped_length(bytes);
    if (!is_huge_size(bytes)) {
        void* start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED) throw std::bad_alloc();
        return start;
    }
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

namespace {

struct KeptArray {
    void* start;
    std::size_t length;  // mapped length
};

// The kept arrays, oldest first.
class KeptArrays {
public:
    // A kept array of exactly `length` mapped bytes (the one kept last),
    // taken out of the list; nullptr when there is none. Images of one size
    // ask for the same lengths again and again.
    void* take(std::size_t length) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = arrays_.size();
        for (std::size_t k = 0; k < arrays_.size(); ++k)
            if (arrays_[k].length == length) best = k;
        if (best == arrays_.size()) return nullptr;
        void* start = arrays_[best].start;
        bytes_ -= arrays_[best].length;
        arrays_.erase(arrays_.begin() + static_cast<std::ptrdiff_t>(best));
        return start;
    }

    // Keeps an array, then unmaps the oldest ones beyond the limit.
    void keep(void* start, std::size_t length) noexcept {
        std::vector<KeptArray> evicted;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            try {
                arrays_.push_back({start, length});
                bytes_ += length;
            } catch (...) {
                munmap(start, length);  // no room in the list: not kept
            }
            evict_beyond_limit(evicted);
        }
        unmap(evicted);
    }

    std::size_t set_limit(std::size_t limit) noexcept {
        std::vector<KeptArray> evicted;
        std::size_t previous;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            previous = limit_;
            limit_ = limit;
            evict_beyond_limit(evicted);
        }
        unmap(evicted);
        return previous;
    }

    std::size_t limit() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        return limit_;
    }

    std::size_t release_all() noexcept {
        std::vector<KeptArray> all;
        std::size_t released;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            all.swap(arrays_);
            released = bytes_;
            bytes_ = 0;
        }
        unmap(all);
        return released;
    }

    std::size_t bytes() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    // Moves the oldest arrays beyond the limit to `evicted`; the mutex is held.
    void evict_beyond_limit(std::vector<KeptArray>& evicted) noexcept {
        std::size_t count = 0;
        while (bytes_ > limit_ && count < arrays_.size()) bytes_ -= arrays_[count++].length;
        if (count == 0) return;
        try {
            evicted.insert(evicted.end(), arrays_.begin(), arrays_.begin() + static_cast<std::ptrdiff_t>(count));
        } catch (...) {
            for (std::size_t k = 0; k < count; ++k) munmap(arrays_[k].start, arrays_[k].length);  // no room: now
        }
        arrays_.erase(arrays_.begin(), arrays_.begin() + static_cast<std::ptrdiff_t>(count));
    }

    static void unmap(const std::vector<KeptArray>& arrays) noexcept {
        for (const KeptArray& array : arrays) munmap(array.start, array.length);
    }

    std::mutex mutex_;
    std::vector<KeptArray> arrays_;
    std::size_t bytes_ = 0;
    std::size_t limit_ = default_kept_bytes_limit;
};

// Never destroyed: arrays may be handed back while the program exits.
KeptArrays& kept_arrays() {
    static KeptArrays* const arrays = new KeptArrays();
    return *arrays;
}

}  // namespace

void* acquire(std::size_t bytes) {
    if (!is_mapped_size(bytes)) return ::operator new(bytes == 0 ? 1 : bytes);
    if (arrays_are_kept)
        if (void* start = kept_arrays().take(mapped_length(bytes))) return start;
    return map_array(bytes);
}

void* acquire_zeroed(std::size_t bytes) {
    if (!is_mapped_size(bytes)) return std::memset(::operator new(bytes == 0 ? 1 : bytes), 0, bytes);
    if (arrays_are_kept)
        if (void* start = kept_arrays().take(mapped_length(bytes))) return std::memset(start, 0, bytes);
    return map_array(bytes);
}

void release(void* start, std::size_t bytes) noexcept {
    if (start == nullptr) return;
    if (!is_mapped_size(bytes))
        ::operator delete(start);
    else if (arrays_are_kept)
        kept_arrays().keep(start, mapped_length(bytes));
    else
        unmap_array(start, bytes);
}

std::size_t release_kept() noexcept { return kept_arrays().release_all(); }

std::size_t kept_bytes() noexcept { return kept_arrays().bytes(); }

std::size_t set_kept_bytes_limit(std::size_t limit) noexcept { return kept_arrays().set_limit(limit); }

std::size_t kept_bytes_limit() noexcept { return kept_arrays().limit(); }

}  // namespace storage
}  // namespace tensor
