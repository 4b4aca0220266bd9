// The element ring: positions, laps, cache mark and the two-region read.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "nexort/loopbuf.h"

namespace {

struct RingFree {
    void operator()(TCacheBuffer* p) const { FreeBuffer(p); }
};
using Ring = std::unique_ptr<TCacheBuffer, RingFree>;

Ring MakeRing(u32 count, u32 size = 1) {
    Ring r(CreateBuffer(count, size));
    EXPECT_TRUE(r);
    EXPECT_EQ(InitBuffer(r.get()), 0);
    return r;
}

std::vector<u8> Seq(u32 n, u8 from) {
    std::vector<u8> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(CacheBuffer, RefusesEmptyShapesAndNulls) {
    EXPECT_EQ(CreateBuffer(0, 1), nullptr);
    EXPECT_EQ(CreateBuffer(1, 0), nullptr);
    EXPECT_EQ(CreateBuffer(0x10000, 0x10001), nullptr);  // more than 4 GiB
    EXPECT_EQ(InitBuffer(nullptr), -1);
    EXPECT_EQ(AvailableRead(nullptr), 0u);
    EXPECT_EQ(WriteBuffer(nullptr, "x", 1), 0u);
    FreeBuffer(nullptr);
}

// Write 10 into a 16-ring whose write position is 12 and cache mark 8:
// 4 land at the end, 6 at the start, the write lap is set.
TEST(CacheBuffer, WriteWrapsAtTheEnd) {
    Ring r = MakeRing(16);
    auto fill = Seq(12, 0);
    ASSERT_EQ(WriteBuffer(r.get(), fill.data(), 12), 12u);
    ASSERT_EQ(MoveReadPtr(r.get(), 8), 8);
    ResetCachePos(r.get());
    EXPECT_EQ(AvailableWrite(r.get()), 12u);
    auto more = Seq(10, 100);
    EXPECT_EQ(WriteBuffer(r.get(), more.data(), 10), 10u);
    EXPECT_EQ(r->dwWrite, 6u);
    EXPECT_EQ(r->dwWriteLap, 1u);
    EXPECT_EQ(std::vector<u8>(r->pData + 12, r->pData + 16), Seq(4, 100));
    EXPECT_EQ(std::vector<u8>(r->pData, r->pData + 6), Seq(6, 104));
    EXPECT_EQ(AvailableRead(r.get()), 14u);
    EXPECT_EQ(AvailableWrite(r.get()), 2u);  // the released 8 minus the 6 reused
    // The writer never overwrites what is read but not released.
    EXPECT_EQ(WriteBuffer(r.get(), more.data(), 10), 2u);
    EXPECT_EQ(AvailableWrite(r.get()), 0u);
}

TEST(CacheBuffer, ReadRegionsAcrossTheWrap) {
    Ring r = MakeRing(16, 2);  // 2-byte elements: lengths are in bytes
    std::vector<u8> a(24, 1), b(12, 2);
    ASSERT_EQ(WriteBuffer(r.get(), a.data(), 12), 12u);
    ASSERT_EQ(MoveReadPtr(r.get(), 10), 10);
    ResetCachePos(r.get());
    ASSERT_EQ(WriteBuffer(r.get(), b.data(), 6), 6u);  // 4 at the end, 2 at the start
    u8 *p1, *p2;
    u32 l1, l2;
    EXPECT_EQ(GetReadRegions(r.get(), 100, &p1, &l1, &p2, &l2), 8u);
    EXPECT_EQ(p1, r->pData + 20);
    EXPECT_EQ(l1, 12u);
    EXPECT_EQ(p2, r->pData);
    EXPECT_EQ(l2, 4u);
    // One region suffices: the second is empty.
    EXPECT_EQ(GetReadRegions(r.get(), 3, &p1, &l1, &p2, &l2), 3u);
    EXPECT_EQ(l1, 6u);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(l2, 0u);
    EXPECT_EQ(r->dwRead, 10u);  // nothing moved
}

TEST(CacheBuffer, ReadBufferCopiesOrPointsAndConsumesOnlyWhenAsked) {
    Ring r = MakeRing(8);
    auto d = Seq(6, 1);
    ASSERT_EQ(WriteBuffer(r.get(), d.data(), 6), 6u);
    u8 dst[8] = {};
    EXPECT_EQ(ReadBuffer(r.get(), nullptr, dst, 4, 0), 4u);
    EXPECT_EQ(ReadBuffer(r.get(), nullptr, dst + 4, 4, 0), 4u);  // the same bytes again
    EXPECT_EQ(std::vector<u8>(dst, dst + 8), (std::vector<u8>{1, 2, 3, 4, 1, 2, 3, 4}));
    u8* out = nullptr;
    EXPECT_EQ(ReadBuffer(r.get(), &out, dst, 5, 1), 5u);
    EXPECT_EQ(out, r->pData);  // contiguous: a pointer into the ring, no copy
    EXPECT_EQ(AvailableRead(r.get()), 1u);
    EXPECT_EQ(CacheBufSize(r.get()), 5u);
    ResetCachePos(r.get());
    auto w = Seq(6, 10);
    ASSERT_EQ(WriteBuffer(r.get(), w.data(), 6), 6u);  // 2 at the end, 4 at the start
    EXPECT_EQ(ReadBuffer(r.get(), &out, dst, 7, 1), 7u);
    EXPECT_EQ(out, dst);  // wrapped: copied into dst
    EXPECT_EQ(std::vector<u8>(dst, dst + 7), (std::vector<u8>{6, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(ReadBuffer(r.get(), nullptr, nullptr, 1, 1), 0u);
}

// MoveReadPtr is held between the cache mark and the write position.
TEST(CacheBuffer, MoveReadPtrTable) {
    struct Case {
        u32 written, read, release, move;
        int d;
        int moved;
        u32 readAfter;
    };
    const Case cases[] = {
        {10, 3, 0, 0, -5, -3, 0},  // only 3 cached: back 3
        {10, 3, 3, 0, -5, 0, 3},   // released: cannot go back
        {10, 3, 0, 0, 20, 7, 10},  // forward at most to the write position
        {10, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Ring r = MakeRing(16);
        auto d = Seq(c.written, 0);
        ASSERT_EQ(WriteBuffer(r.get(), d.data(), c.written), c.written);
        ASSERT_EQ(MoveReadPtr(r.get(), static_cast<int>(c.read)), static_cast<int>(c.read));
        if (c.release) ResetCachePos(r.get());
        EXPECT_EQ(MoveReadPtr(r.get(), c.d), c.moved) << c.d;
        EXPECT_EQ(r->dwRead, c.readAfter) << c.d;
    }
}

TEST(CacheBuffer, ReadPositionWrapsBothWaysAndCacheFollows) {
    Ring r = MakeRing(8);
    auto d = Seq(8, 0);
    ASSERT_EQ(WriteBuffer(r.get(), d.data(), 6), 6u);
    ASSERT_EQ(MoveReadPtr(r.get(), 6), 6);
    ResetCachePos(r.get());
    ASSERT_EQ(WriteBuffer(r.get(), d.data(), 5), 5u);  // write wraps to 3
    EXPECT_EQ(MoveReadPtr(r.get(), 4), 4);              // read wraps to 2
    EXPECT_EQ(r->dwRead, 2u);
    EXPECT_EQ(r->dwReadLap, 1u);
    EXPECT_EQ(r->dwWriteLap, 0u);
    EXPECT_EQ(CacheBufSize(r.get()), 4u);
    u8 cached[8];
    EXPECT_EQ(ReadCacheBuffer(r.get(), cached), 4u);
    EXPECT_EQ(std::vector<u8>(cached, cached + 4), (std::vector<u8>{0, 1, 2, 3}));
    EXPECT_EQ(MoveReadPtr(r.get(), -3), -3);  // back across the start
    EXPECT_EQ(r->dwRead, 7u);
    EXPECT_EQ(r->dwWriteLap, 1u);
    EXPECT_EQ(r->dwReadLap, 0u);
    EXPECT_EQ(AvailableRead(r.get()), 4u);
    EXPECT_EQ(AvailableWrite(r.get()), 3u);
}

}  // namespace
