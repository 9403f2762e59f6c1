// Working arrays kept for reuse: the same length comes back without new
// pages, what is kept stays bounded, and release_kept gives it all back.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/storage.hpp"

namespace storage = tensor::storage;

namespace {

// One mebibyte. Lengths in these tests are whole multiples of it, so kept totals can be compared
// exactly.
constexpr std::size_t MiB = std::size_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
// True under AddressSanitizer, where SetUp skips every test of the fixture.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Rounds p down to its page boundary, as msync requires, then asks about that one page. msync
// fails when the page is not mapped, so false means the array was unmapped.
bool page_is_mapped(const void* p) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
    return msync(start, static_cast<std::size_t>(page), MS_ASYNC) == 0;
}

class KeptArrays : public ::testing::Test {
protected:
    // Starts each test with nothing kept, so kept_bytes counts only what the test itself released.
    void SetUp() override {
        if (sanitized) GTEST_SKIP() << "builds with AddressSanitizer keep nothing";
        storage::release_kept();
    }
    // Restores a limit the test may have lowered and unmaps what is left, so no test sees
    // another's arrays.
    void TearDown() override {
        storage::set_kept_bytes_limit(storage::default_kept_bytes_limit);
        storage::release_kept();
    }
};

TEST_F(KeptArrays, AnArrayHandedBackServesTheNextRequestOfItsLength) {
    void* first = storage::acquire(5 * MiB);
    std::memset(first, 1, 5 * MiB);
    storage::release(first, 5 * MiB);
    // 5 MiB rounded up to whole huge pages gives 6 MiB, and kept arrays are matched by that
    // rounded length.
    EXPECT_EQ(storage::kept_bytes(), 6 * MiB);  // whole huge pages
    void* other_length = storage::acquire(9 * MiB);
    EXPECT_NE(other_length, first);
    // 5 MiB + 17 also rounds to 6 MiB, so it takes the kept array, which the 9 MiB request could
    // not.
    void* again = storage::acquire(5 * MiB + 17);  // the same mapped length
    EXPECT_EQ(again, first);
    EXPECT_EQ(storage::kept_bytes(), 0u);
    storage::release(again, 5 * MiB + 17);
    storage::release(other_length, 9 * MiB);
    // The two arrays are kept at 6 MiB and 10 MiB, so release_kept reports 16 MiB unmapped, and a
    // second call finds nothing.
    EXPECT_EQ(storage::release_kept(), 16 * MiB);
    EXPECT_FALSE(page_is_mapped(first));
    EXPECT_EQ(storage::release_kept(), 0u);
}

TEST_F(KeptArrays, ArraysBelowAHugePageAreKeptInWholeSmallPages) {
    // Just under 1 MiB: the results of a 512 x 512 image's stages.
    const std::size_t bytes = 506 * 506 * sizeof(float);
    void* first = storage::acquire(bytes);
    storage::release(first, bytes);
    EXPECT_EQ(storage::kept_bytes(), (bytes + 4095) / 4096 * 4096);
    EXPECT_EQ(storage::acquire(bytes), first);
    storage::release(first, bytes);
}

TEST_F(KeptArrays, SmallArraysAreNotKept) {
    void* small = storage::acquire(storage::kept_array_min_bytes - 1);
    storage::release(small, storage::kept_array_min_bytes - 1);
    EXPECT_EQ(storage::kept_bytes(), 0u);
}

TEST_F(KeptArrays, TheOldestAreUnmappedBeyondTheLimit) {
    // Mapped but never touched: no memory is used.
    const std::size_t length = 400 * MiB;
    std::vector<void*> arrays;
    for (int k = 0; k < 3; ++k) arrays.push_back(storage::acquire(length));
    for (void* array : arrays) storage::release(array, length);
    // The default limit admits two of these arrays but not three, so releasing the third unmaps
    // the first, the oldest.
    EXPECT_EQ(storage::kept_bytes(), 2 * length);
    EXPECT_LE(storage::kept_bytes(), storage::kept_bytes_limit());
    EXPECT_FALSE(page_is_mapped(arrays[0]));
    EXPECT_TRUE(page_is_mapped(arrays[1]));
    EXPECT_TRUE(page_is_mapped(arrays[2]));
}

TEST_F(KeptArrays, ALowerLimitUnmapsTheOldestAtOnceAndHoldsFromThenOn) {
    const std::size_t length = 8 * MiB;
    std::vector<void*> arrays;
    for (int k = 0; k < 4; ++k) arrays.push_back(storage::acquire(length));
    for (void* array : arrays) storage::release(array, length);
    ASSERT_EQ(storage::kept_bytes(), 4 * length);

    // set_kept_bytes_limit returns the limit it replaces. Lowering it to 16 MiB + 1 unmaps the two
    // oldest of the four 8 MiB arrays, leaving 16 MiB.
    EXPECT_EQ(storage::set_kept_bytes_limit(2 * length + 1), storage::default_kept_bytes_limit);
    EXPECT_EQ(storage::kept_bytes_limit(), 2 * length + 1);
    EXPECT_EQ(storage::kept_bytes(), 2 * length);
    EXPECT_FALSE(page_is_mapped(arrays[0]));
    EXPECT_FALSE(page_is_mapped(arrays[1]));
    EXPECT_TRUE(page_is_mapped(arrays[3]));

    void* more = storage::acquire(3 * MiB);  // another length: the kept ones stay
    storage::release(more, 3 * MiB);
    // Keeping 3 MiB on top of 16 MiB would pass 16 MiB + 1, so arrays[2], now the oldest, is
    // unmapped to make room.
    EXPECT_LE(storage::kept_bytes(), 2 * length + 1);
    EXPECT_FALSE(page_is_mapped(arrays[2]));  // the oldest made room for it

    // A limit of 0 unmaps every kept array at once, and each later release unmaps right away.
    EXPECT_EQ(storage::set_kept_bytes_limit(0), 2 * length + 1);  // nothing kept any more
    EXPECT_EQ(storage::kept_bytes(), 0u);
    void* next = storage::acquire(length);
    storage::release(next, length);
    EXPECT_EQ(storage::kept_bytes(), 0u);
    EXPECT_FALSE(page_is_mapped(next));
}

}  // namespace
