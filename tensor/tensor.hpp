// tensor::Tensor: a dense, row-major array of any rank that owns its storage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tensor/storage.hpp"

namespace tensor {

// The most elements a tensor holds: element counts are signed 32-bit.
inline constexpr int max_element_count = std::numeric_limits<int>::max();

// Element count of a shape, refused with std::bad_array_new_length before any
// allocation when it cannot be represented: a negative extent, or an extent or
// a true product beyond max_element_count. The one home of that rule: extents
// of any integer type (Python's sizes are 64-bit) are checked here.
template <typename Extent>
int checked_element_count(int rank, const Extent* dims) {
    static_assert(std::is_integral_v<Extent> && sizeof(Extent) <= sizeof(std::int64_t));
    std::int64_t count = 1;
    for (int k = 0; k < rank; ++k) {
        if (dims[k] < 0 || static_cast<std::uint64_t>(dims[k]) > static_cast<std::uint64_t>(max_element_count))
            throw std::bad_array_new_length();
        count *= static_cast<std::int64_t>(dims[k]);
        if (count > max_element_count) throw std::bad_array_new_length();
    }
    return static_cast<int>(count);
}

// Tag for constructors that leave the elements unwritten: for results that
// the caller overwrites completely, so no time is spent zero-filling them.
struct uninitialized_t {
    explicit uninitialized_t() = default;
};
inline constexpr uninitialized_t uninitialized{};

template <typename T>
class Tensor {
public:
    int rank;
    int* dims;
    T* values;

    // A scalar: rank 0, no dims, one element.
    Tensor() : rank(0), dims(nullptr), values(allocate_values(1, true)) {}

    // A tensor of the given rank and extents; rank 0 gives a scalar whatever
    // `dims` holds.
    Tensor(int rank_, const int* dims_) : Tensor(rank_, dims_, true) {}

    // The same shape with its elements unwritten: every element must be
    // written by the caller before it is read.
    Tensor(int rank_, const int* dims_, uninitialized_t) : Tensor(rank_, dims_, false) {}

    // A rows x cols matrix.
    Tensor(int rows, int cols) : Tensor(rows, cols, true) {}

    // A rows x cols matrix with its elements unwritten.
    Tensor(int rows, int cols, uninitialized_t) : Tensor(rows, cols, false) {}

    // A matrix from a list of equally long rows, copied in reading order.
    Tensor(std::initializer_list<std::initializer_list<T>> rows)
        : Tensor(static_cast<int>(rows.size()), rows.size() ? static_cast<int>(rows.begin()->size()) : 0) {
        int position = 0;
        for (const auto& row : rows) {
            if (static_cast<int>(row.size()) != dims[1])
                throw std::runtime_error("Tensor: all rows must have the same length");
            for (const T& value : row) values[position++] = value;
        }
    }

    Tensor(const Tensor& other) : rank(other.rank), dims(nullptr), values(nullptr) {
        if (rank > 0) {
            allocate(other.dims, false);
            std::copy(other.values, other.values + length(), values);
        } else if (rank == 0) {
            values = allocate_values(1, false);
            values[0] = other.values[0];
        }
        // A null source gives a null copy.
    }

    Tensor(Tensor&& other) noexcept : rank(other.rank), dims(other.dims), values(other.values) {
        other.rank = -1;
        other.dims = nullptr;
        other.values = nullptr;
    }

    Tensor& operator=(Tensor&& other) noexcept {
        if (this != &other) {
            release();
            rank = other.rank;
            dims = other.dims;
            values = other.values;
            other.rank = -1;
            other.dims = nullptr;
            other.values = nullptr;
        }
        return *this;
    }

    // Rank and dims are fixed for life; only a move replaces a whole tensor.
    Tensor& operator=(const Tensor&) = delete;

    ~Tensor() { release(); }

    // Number of elements: the product of the dims, 1 for a scalar.
    int length() const {
        if (rank <= 0) return 1;
        int count = 1;
        for (int k = 0; k < rank; ++k) count *= dims[k];
        return count;
    }

    T& operator()(int i) {
        require_rank(1);
        return values[i];
    }
    const T& operator()(int i) const {
        require_rank(1);
        return values[i];
    }
    T& operator()(int row, int col) {
        require_rank(2);
        return values[row * dims[1] + col];
    }
    const T& operator()(int row, int col) const {
        require_rank(2);
        return values[row * dims[1] + col];
    }

    // Row-major storage position of `rank` indices (unchecked): the last
    // index varies fastest.
    int flat_index(const int* indices) const {
        if (rank <= 0) return 0;
        int position = indices[rank - 1];
        int stride = 1;
        for (int k = rank - 2; k >= 0; --k) {
            stride *= dims[k + 1];
            position += stride * indices[k];
        }
        return position;
    }

    // Throws the tensor core's message unless the rank is `expected`.
    void require_rank(int expected) const {
        if (rank != expected) throw std::runtime_error("Error: incorrect number of indexes");
    }

private:
    Tensor(int rank_, const int* dims_, bool zeroed) : rank(rank_), dims(nullptr), values(nullptr) {
        if (rank_ < 0) throw std::runtime_error("Error: Null tensor, rank is invalid!");
        if (rank_ == 0) {
            values = allocate_values(1, zeroed);
            return;
        }
        if (dims_ == nullptr) throw std::runtime_error("Error: Null tensor, dims is invalid!");
        allocate(dims_, zeroed);
    }

    Tensor(int rows, int cols, bool zeroed) : rank(2), dims(nullptr), values(nullptr) {
        const int shape[2] = {rows, cols};
        allocate(shape, zeroed);
    }

    // Arrays of every size come from storage: large ones are kept for reuse
    // once freed, and a fresh mapping is zero already, so it is never filled.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                  "element arrays hold plain values");

    static T* allocate_values(int count, bool zeroed) {
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
        return static_cast<T*>(zeroed ? storage::acquire_zeroed(bytes) : storage::acquire(bytes));
    }

    static void release_values(T* array, int count) noexcept {
        storage::release(array, static_cast<std::size_t>(count) * sizeof(T));
    }

    // Copies `rank` extents and allocates their elements, zeroed or not; the
    // shape is checked before anything is allocated.
    void allocate(const int* extents, bool zeroed) {
        const int count = checked_element_count(rank, extents);
        dims = new int[rank];
        for (int k = 0; k < rank; ++k) dims[k] = extents[k];
        try {
            values = allocate_values(count, zeroed);
        } catch (...) {
            delete[] dims;
            dims = nullptr;
            throw;
        }
    }

    // The element count is read from the dims, which never change, so the
    // release matches the allocation.
    void release() noexcept {
        if (values != nullptr) release_values(values, length());
        rank = -1;
        values = nullptr;
        delete[] dims;
        dims = nullptr;
    }
};

// Text form of a tensor, one line per row and a blank line between blocks of
// the last two dimensions.
std::string tensor2str(const Tensor<float>& t);

// One line for interactive display: rank, dims and the value range, e.g.
// "rank 2, dims [480, 640], values 0 to 255". NaN is left out of the range
// and counted ("values 0 to 1, 3 NaN"); a tensor of one element shows
// "value X", one without elements "no values".
std::string tensor_summary(const Tensor<float>& t);

}  // namespace tensor
