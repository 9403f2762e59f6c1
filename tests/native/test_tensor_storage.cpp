// Where element arrays live: small ones on the heap, large ones in their own
// huge-page-aligned mapping, kept for reuse once freed; zero-filled either
// way, released exactly once.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "tensor/tensor.hpp"

using tensor::Tensor;

namespace {

constexpr std::uintptr_t huge_page = tensor::storage::huge_page_bytes;

bool huge_page_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % huge_page == 0; }

struct Mapping {
    bool found = false;
    std::string flags;  // the kernel's VmFlags: "hg" marks huge-page advice
    long rss_kib = -1;  // resident memory of the whole mapping
};

// The mapping of this process that holds `address`, from /proc/self/smaps.
Mapping mapping_at(const void* address) {
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    Mapping result;
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            if (inside) break;
            inside = start <= where && where < end;
            result.found = inside;
            continue;
        }
        if (!inside) continue;
        std::istringstream field(line);
        std::string key;
        field >> key;
        if (key == "Rss:") field >> result.rss_kib;
        if (key == "VmFlags:") std::getline(field, result.flags);
    }
    return result;
}

bool advised_huge(const void* p) { return (mapping_at(p).flags + ' ').find(" hg ") != std::string::npos; }

// A kernel built without transparent huge pages refuses the advice.
bool kernel_has_huge_pages() { return access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0; }

// Whether the page holding `p` is mapped at all; msync reports ENOMEM otherwise.
bool page_is_mapped(const void* p) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
    return msync(start, static_cast<std::size_t>(page), MS_ASYNC) == 0;
}

bool all_zero(const Tensor<float>& t) {
    for (int i = 0, n = t.length(); i < n; ++i)
        if (t.values[i] != 0.0f || std::signbit(t.values[i])) return false;
    return true;
}

struct Shape {
    const char* name;
    int rows, cols;

    std::size_t bytes() const { return static_cast<std::size_t>(rows) * cols * sizeof(float); }

    // Whether the array gets a mapping of its own, and whether that is aligned and advised for huge pages.
    bool mapped() const { return tensor::storage::is_mapped_size(bytes()); }
    bool huge() const { return mapped() && tensor::storage::is_huge_size(bytes()); }
};

class ElementStorage : public testing::TestWithParam<Shape> {};

// Straddles the boundaries between heap and mapped arrays (256 KiB where freed
// arrays are kept, 32 MiB where they are not) and between mappings of small
// and of huge pages (2 MiB).
INSTANTIATE_TEST_SUITE_P(Sizes, ElementStorage,
                         testing::Values(Shape{"empty", 0, 5}, Shape{"one", 1, 1}, Shape{"below_256KiB", 255, 256},
                                         Shape{"exactly_256KiB", 256, 256}, Shape{"below_1MiB", 511, 512},
                                         Shape{"exactly_1MiB", 512, 512}, Shape{"below_2MiB", 1023, 512},
                                         Shape{"exactly_2MiB", 1024, 512}, Shape{"just_below_32MiB", 2896, 2896},
                                         Shape{"exactly_32MiB", 2048, 4096}, Shape{"just_above", 1, 8388609},
                                         Shape{"odd_36MB", 3001, 2999}),
                         [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST_P(ElementStorage, EveryConstructorPlacesByTheArraySize) {
    const Shape s = GetParam();
    const int dims[] = {s.rows, s.cols};
    Tensor<float> matrix(s.rows, s.cols), shaped(2, dims);
    Tensor<float> unwritten_matrix(s.rows, s.cols, tensor::uninitialized);
    Tensor<float> unwritten_shaped(2, dims, tensor::uninitialized);
    for (const Tensor<float>* t : {&matrix, &shaped, &unwritten_matrix, &unwritten_shaped}) {
        ASSERT_NE(t->values, nullptr);
        EXPECT_EQ(t->length(), s.rows * s.cols);
        if (s.huge()) {
            EXPECT_TRUE(huge_page_aligned(t->values));
        }
        if (t->length() > 0) {
            EXPECT_EQ(advised_huge(t->values), s.huge() && kernel_has_huge_pages());
        }
    }
    EXPECT_TRUE(all_zero(matrix));
    EXPECT_TRUE(all_zero(shaped));
}

TEST_P(ElementStorage, CopyIsDeepAndPlacedAlike) {
    const Shape s = GetParam();
    Tensor<float> source(s.rows, s.cols);
    for (int i = 0; i < source.length(); ++i) source.values[i] = static_cast<float>(i % 1000) - 0.5f;
    const Tensor<float> copy(source);
    ASSERT_NE(copy.values, source.values);
    EXPECT_NE(copy.dims, source.dims);
    if (s.huge()) {
        EXPECT_TRUE(huge_page_aligned(copy.values));
    }
    for (int i = 0; i < source.length(); ++i) ASSERT_EQ(copy.values[i], source.values[i]) << i;
    if (source.length() > 0) {
        source.values[source.length() - 1] = 42.0f;
        EXPECT_NE(copy.values[copy.length() - 1], 42.0f);
    }
}

TEST_P(ElementStorage, ReleasedMemoryComesBackZeroed) {
    const Shape s = GetParam();
    {
        Tensor<float> dirty(s.rows, s.cols);
        for (int i = 0; i < dirty.length(); ++i) dirty.values[i] = std::numeric_limits<float>::quiet_NaN();
    }
    const int dims[] = {s.rows, s.cols};
    EXPECT_TRUE(all_zero(Tensor<float>(s.rows, s.cols)));
    EXPECT_TRUE(all_zero(Tensor<float>(2, dims)));
}

// Whether a mapped array handed back is still mapped: kept, where arrays are kept.
bool kept_after_release(const void* p) { return page_is_mapped(p) == tensor::storage::arrays_are_kept; }

TEST(ElementStorageLifecycle, MappedArraysAreReleasedExactlyOnce) {
    tensor::storage::release_kept();
    Tensor<float> source(4096, 4096);
    float* values = source.values;
    ASSERT_TRUE(page_is_mapped(values));

    Tensor<float> moved(std::move(source));  // takes the mapping, copies nothing
    EXPECT_EQ(moved.values, values);
    EXPECT_EQ(source.values, nullptr);

    Tensor<float> target(2048, 4096);
    float* replaced = target.values;
    target = std::move(moved);  // releases the target's own mapping
    EXPECT_EQ(target.values, values);
    EXPECT_TRUE(kept_after_release(replaced));
    EXPECT_TRUE(page_is_mapped(values));

    delete new Tensor<float>(std::move(target));
    EXPECT_TRUE(kept_after_release(values));
    EXPECT_EQ(tensor::storage::kept_bytes(), tensor::storage::arrays_are_kept ? std::size_t{96} << 20 : 0);
    tensor::storage::release_kept();
    EXPECT_FALSE(page_is_mapped(replaced));
    EXPECT_FALSE(page_is_mapped(values));
}

// Image after image of one size, the results' arrays come back without a
// page fault, and a zeroed one comes back zero even after it was written.
TEST(ElementStorageLifecycle, ArraysOfOneSizeAreReusedWithoutFaults) {
    if (!tensor::storage::arrays_are_kept) GTEST_SKIP() << "builds with AddressSanitizer keep nothing";
    tensor::storage::release_kept();
    const auto minor_faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    for (int image = 0; image < 2; ++image) {  // the first one faults its pages in
        Tensor<float> result(2048, 2048, tensor::uninitialized);
        for (int i = 0; i < result.length(); ++i) result.values[i] = std::numeric_limits<float>::quiet_NaN();
    }
    const long before = minor_faults();
    for (int image = 0; image < 3; ++image) {
        Tensor<float> result(2048, 2048, tensor::uninitialized);
        for (int i = 0; i < result.length(); ++i) result.values[i] = std::numeric_limits<float>::quiet_NaN();
    }
    EXPECT_LT(minor_faults() - before, 16);  // 4 096 per image without reuse
    Tensor<float> zeroed(2048, 2048);
    EXPECT_TRUE(all_zero(zeroed));
    tensor::storage::release_kept();
}

TEST(ElementStorageLifecycle, ZeroFillTouchesNoPage) {
    tensor::storage::release_kept();  // a fresh mapping, not a kept array
    Tensor<float> big(8192, 8192);    // 256 MiB
    Mapping before = mapping_at(big.values);
    ASSERT_TRUE(before.found);
    EXPECT_EQ(before.rss_kib, 0);
    big.values[big.length() - 1] = 1.0f;
    EXPECT_LE(mapping_at(big.values).rss_kib, static_cast<long>(huge_page / 1024));
}

TEST(ElementStorageLifecycle, ScalarsAndEmptyShapes) {
    const int dims[] = {4};
    Tensor<float> scalar, ranked_scalar(0, dims), unwritten(0, dims, tensor::uninitialized);
    for (const Tensor<float>* t : {&scalar, &ranked_scalar, &unwritten}) {
        EXPECT_EQ(t->dims, nullptr);
        ASSERT_NE(t->values, nullptr);
    }
    EXPECT_EQ(scalar.values[0], 0.0f);
    EXPECT_EQ(ranked_scalar.values[0], 0.0f);
    const int empty_dims[] = {3, 0, 7};
    Tensor<float> empty(3, empty_dims);
    const Tensor<float> empty_copy(empty);
    EXPECT_EQ(empty_copy.length(), 0);
    EXPECT_NE(empty_copy.values, nullptr);
    EXPECT_NE(empty_copy.values, empty.values);
}

// Caps the address space just above what is in use, then exits with 0 when
// a mapped and a heap allocation both fail with std::bad_alloc and a small
// tensor can still be built and copied.
[[noreturn]] void allocate_under_a_cap() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long vm_kib = 0;
    while (status >> key)
        if (key == "VmSize:" && status >> vm_kib) break;
    const rlim_t limit = static_cast<rlim_t>(vm_kib + 1024) * 1024;
    const rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
    int failures = 0;
    try {
        Tensor<float> mapped(8192, 8192);
    } catch (const std::bad_alloc&) {
        ++failures;
    }
    try {
        Tensor<float> heap(1000, 1000);
    } catch (const std::bad_alloc&) {
        ++failures;
    }
    try {
        Tensor<float> small(2, 2);
        Tensor<float> copy(small);
    } catch (const std::bad_alloc&) {
        std::_Exit(3);
    }
    std::_Exit(failures == 2 ? 0 : 1);
}

TEST(ElementStorageDeathTest, AllocationFailureIsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space beyond any limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(allocate_under_a_cap(), testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
