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
                evicted.push_back({start, length});  // no room in the list: not kept
            }
            while (bytes_ > kept_bytes_limit && !arrays_.empty()) {
                evicted.push_back(arrays_.front());
                bytes_ -= arrays_.front().length;
                arrays_.erase(arrays_.begin());
            }
        }
        for (const KeptArray& array : evicted) munmap(array.start, array.length);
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
        for (const KeptArray& array : all) munmap(array.start, array.length);
        return released;
    }

    std::size_t bytes() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::vector<KeptArray> arrays_;
    std::size_t bytes_ = 0;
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

}  // namespace storage
}  // namespace tensor
