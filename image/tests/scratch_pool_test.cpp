// The pool of reused scratch buffers: a buffer handed back comes out again with its
// storage, and what the pool keeps stays within its bounds.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "image/scratch_pool.hpp"

namespace tavo::image {
namespace {

TEST(ScratchPoolTest, AHandedBackBufferIsTakenAgainWithItsStorage) {
    ScratchPool<float> pool(2, 1 << 20);
    const float* storage = nullptr;
    {
        auto lease = pool.take();
        EXPECT_TRUE(lease->empty());
        lease->assign(1000, 1.0f);
        storage = lease->data();
    }
    EXPECT_EQ(pool.kept(), 1u);
    auto again = pool.take();
    EXPECT_EQ(again->data(), storage);
    EXPECT_GE(again->capacity(), 1000u);
    EXPECT_EQ(pool.kept(), 0u);
}

// A vector whose allocator is its own (one that leaves the elements unwritten, say) is kept
// and handed out the same way.
template <typename T>
struct OwnAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = OwnAllocator<U>;
    };
};

TEST(ScratchPoolTest, VectorsOfAnotherAllocatorAreKeptToo) {
    using Buffer = std::vector<float, OwnAllocator<float>>;
    ScratchPool<float, Buffer> pool(1, 1 << 20);
    const float* storage = nullptr;
    {
        auto lease = pool.take();
        lease->resize(500);
        storage = lease->data();
    }
    auto again = pool.take();
    EXPECT_EQ(again->data(), storage);
    EXPECT_EQ(again->size(), 500u);  // as its last user left it
}

TEST(ScratchPoolTest, KeepsNoMoreBuffersThanItsBoundsAllow) {
    ScratchPool<std::uint8_t> pool(2, 4096);
    {
        std::vector<ScratchPool<std::uint8_t>::Lease> leases;
        for (int i = 0; i < 3; ++i) {
            leases.push_back(pool.take());
            leases.back()->resize(100);
        }
    }
    // Three handed back, two kept.
    EXPECT_EQ(pool.kept(), 2u);
    {
        auto big = pool.take();
        big->resize(8192);  // grown above the size the pool keeps
        auto unused = pool.take();
        unused->clear();
        unused->shrink_to_fit();  // no storage: nothing to keep
    }
    EXPECT_EQ(pool.kept(), 0u);
}

TEST(ScratchPoolTest, AMovedLeaseHandsItsBufferBackOnce) {
    ScratchPool<int> pool(4, 1 << 20);
    {
        auto first = pool.take();
        first->resize(10);
        auto second = std::move(first);
    }
    EXPECT_EQ(pool.kept(), 1u);
}

// Once a scan is finished the pools let go of their buffers, those of photos still at work
// included: a buffer leased across the release is not kept when it comes back, while one
// taken after it is kept as before.
TEST(ScratchPoolTest, ABufferLeasedAcrossAReleaseIsNotKept) {
    ScratchPool<int> pool(4, 1 << 20);
    {
        auto kept = pool.take();
        kept->resize(10);
    }
    {
        auto at_work = pool.take();
        at_work->resize(10);
        auto other = pool.take();
        other->resize(10);
        release_scratch_pools();
        EXPECT_EQ(pool.kept(), 0u);
    }
    EXPECT_EQ(pool.kept(), 0u);
    {
        auto after = pool.take();
        after->resize(10);
    }
    EXPECT_EQ(pool.kept(), 1u);
}

}  // namespace
}  // namespace tavo::image
