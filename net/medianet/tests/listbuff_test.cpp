// The fixed-block buffer pool.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "medianet/listbuff.h"

namespace {
// Returns n bytes counting up from 1 and wrapping after 255, so a block copied to the wrong place
// shows up in comparisons.
std::vector<u8> Bytes(std::size_t n) {
    std::vector<u8> v(n);
    std::iota(v.begin(), v.end(), u8{1});
    return v;
}
}  // namespace

TEST(ListBuff, WriteReadFreeKeepTheCounts) {
    CListBuffMgr m;
    // Create(block size, block count) fails for zero blocks. 250 bytes in 100-byte blocks take
    // three blocks (100, 100, 50), leaving 2 of 5 free.
    EXPECT_FALSE(m.Create(100, 0));
    ASSERT_TRUE(m.Create(100, 5));
    const auto data = Bytes(250);  // three blocks: 100, 100, 50
    TListBlock* chain = m.WriteBuff(data.data(), 250);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(m.FreeNum(), 2u);
    EXPECT_EQ(chain->dwLen, 100u);
    EXPECT_EQ(chain->pNext->pNext->dwLen, 50u);
    EXPECT_EQ(chain->pNext->pNext->pNext, nullptr);

    std::vector<u8> out(250);
    EXPECT_EQ(m.ReadBuff(out.data(), chain, 250), 250u);
    EXPECT_EQ(out, data);
    // The target must hold the whole chain: 249 bytes for 250 gives 0.
    EXPECT_EQ(m.ReadBuff(out.data(), chain, 249), 0u) << "a too small buffer";
    std::vector<u8> tail(250);
    // Skipping 30 bytes leaves 250 - 30 = 220 bytes copied.
    EXPECT_EQ(m.ReadBuffFrom(tail.data(), chain, 30), 220u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 220, data.begin() + 30));

    // Needs four blocks, two are free: nothing changes.
    TListBlock* second = m.WriteBuff(data.data(), 2 * 100 + 1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(m.FreeNum(), 2u);
    // 200 bytes take exactly the last two blocks. MinFreeNum keeps the low-water mark of 0.
    TListBlock* fits = m.WriteBuff(data.data(), 200);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(m.FreeNum(), 0u);
    EXPECT_EQ(m.MinFreeNum(), 0u);
    EXPECT_EQ(m.GetOneBlock(), nullptr);
    m.FreeBuff(chain);
    m.FreeBuff(fits);
    EXPECT_EQ(m.FreeNum(), 5u);
    TListBlock* one = m.GetOneBlock();
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(m.FreeNum(), 4u);
    m.FreeBuff(one);
    EXPECT_EQ(m.FreeNum(), 5u);
}

TEST(ListBuff, FrameLimits) {
    CListBuffMgr m;
    // 40 blocks of 65536 bytes give 2,621,440 bytes. SetLargeFrame switches the limit between
    // FRAME_MAX and LARGE_FRAME_MAX, and one byte over the active limit is refused. The free count
    // returning to 40 after each row shows that a refused write holds no blocks.
    ASSERT_TRUE(m.Create(65536, 40));  // room for 2.5 MiB
    const auto big = Bytes(CListBuffMgr::LARGE_FRAME_MAX + 1);
    struct Case {
        BOOL32 large;
        u32 len;
        bool ok;
    } cases[] = {
        {FALSE, CListBuffMgr::FRAME_MAX, true},
        {FALSE, CListBuffMgr::FRAME_MAX + 1, false},
        {TRUE, CListBuffMgr::FRAME_MAX + 1, true},
        {TRUE, CListBuffMgr::LARGE_FRAME_MAX, true},
        {TRUE, CListBuffMgr::LARGE_FRAME_MAX + 1, false},
    };
    for (const auto& c : cases) {
        m.SetLargeFrame(c.large);
        TListBlock* chain = m.WriteBuff(big.data(), c.len);
        EXPECT_EQ(chain != nullptr, c.ok) << c.len << " large " << c.large;
        if (chain) {
            std::vector<u8> out(c.len);
            EXPECT_EQ(m.ReadBuff(out.data(), chain, c.len), c.len);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), big.begin()));
            m.FreeBuff(chain);
        }
        EXPECT_EQ(m.FreeNum(), 40u);
    }
    // Null data is refused.
    EXPECT_EQ(m.WriteBuff(nullptr, 10), nullptr);
}
