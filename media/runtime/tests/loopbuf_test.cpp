// The frame queue: wrap, full, small-frame and key-frame handling, reset,
// oversized frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nexort/loopbuf.h"

namespace {

// Each stored frame takes its header plus its payload in the ring, as the exact-fit case and the
// GetAvailableRead check below expect, so fill = 1000 - kHdr is the largest payload a 1000-byte
// ring can hold.
constexpr u32 kHdr = sizeof(tagRawData);

// hdr.m_pbyData is a raw pointer into payload, so it goes stale when a Frame is copied into
// another; Hdr re-points it before every input.
struct Frame {
    tagRawData hdr{};
    std::vector<u8> payload;
};

// Payload byte i is (id * 31 + i) cut to eight bits, so id 2 gives 62, 63, 64…; two frames of the
// same length still differ, and memcmp catches one frame read in place of another. The 32-bit
// stamp is rawTs * 90, e.g. 1040 gives 93600.
Frame Make(u32 len, u32 id, u64 rawTs, u8 frameType = 0) {
    Frame f;
    f.payload.resize(len);
    for (u32 i = 0; i < len; ++i) f.payload[i] = static_cast<u8>(id * 31 + i);
    f.hdr.m_pbyData = f.payload.data();
    f.hdr.m_dwMediaType = 106;
    f.hdr.m_dwDataLen = len;
    f.hdr.m_dwFrameId = id;
    f.hdr.m_dwTimeStamp = static_cast<u32>(rawTs * 90);
    f.hdr.m_qwRawTimeStamp = rawTs;
    f.hdr.video.m_byFrameType = frameType;
    f.hdr.video.m_wWidth = 1920;
    f.hdr.video.m_wHeight = 1080;
    return f;
}

// The header as input, pointing at this frame's own payload (copies of a
// Frame own copies of the payload).
const tagRawData* Hdr(Frame& f) {
    f.hdr.m_pbyData = f.payload.data();
    return &f.hdr;
}

// The width is checked against 1920 because Make always writes it. A failed ASSERT_NE returns from
// this helper only, so the test goes on with its next step.
void ExpectSame(const tagRawData& got, const Frame& want) {
    EXPECT_EQ(got.m_dwFrameId, want.hdr.m_dwFrameId);
    EXPECT_EQ(got.m_dwDataLen, want.hdr.m_dwDataLen);
    EXPECT_EQ(got.m_qwRawTimeStamp, want.hdr.m_qwRawTimeStamp);
    EXPECT_EQ(got.video.m_byFrameType, want.hdr.video.m_byFrameType);
    EXPECT_EQ(got.video.m_wWidth, 1920);
    ASSERT_NE(got.m_pbyData, nullptr);
    EXPECT_EQ(0, std::memcmp(got.m_pbyData, want.payload.data(), want.payload.size())) << want.hdr.m_dwFrameId;
}

// The test expects 6 for input and 40 for reading before Init, 6 for a zero-sized ring (which
// leaves the length at 0), 39 for a second Init (which keeps the 1000-byte ring), and that Uninit
// allows a new Init with another size.
TEST(LoopBuf, InitOnceAndUninit) {
    CLoopBuf lb;
    tagRawData out{};
    Frame f = Make(100, 1, 0);
    EXPECT_EQ(lb.InputAFrame(Hdr(f)), 6u);  // not initialised
    EXPECT_EQ(lb.ReadAFrame(&out, 1), 40u);
    EXPECT_EQ(lb.Init(0, 100), 6u);        // no ring
    EXPECT_EQ(lb.GetBufLen(), 0u);
    ASSERT_EQ(lb.Init(1000, 100), 0u);
    EXPECT_EQ(lb.Init(1000, 100), 39u);
    EXPECT_EQ(lb.GetBufLen(), 1000u);
    EXPECT_EQ(lb.Uninit(), 0u);
    EXPECT_EQ(lb.Init(2000, 100), 0u);
    EXPECT_EQ(lb.Uninit(), 0u);
}

// A table of input/read steps, each with the expected answer.
TEST(LoopBuf, CaseTable) {
    // READ calls ReadAFrame with 1 and takes the frame; PEEK calls it with 0 and leaves the frame
    // stored; CLEAR empties the queue.
    enum Op { IN, READ, PEEK, CLEAR };
    struct Step {
        Op op;
        u32 len;  // IN: payload length; READ/PEEK: expected payload length
        u32 id;   // frame id written or expected
        u32 want; // answer
    };
    struct Case {
        const char* name;
        u32 ring, maxFrame;
        std::vector<Step> steps;
    };
    const u32 fill = 1000 - kHdr;
    // Exact fit: fill + 1 is refused with 11 and fill is taken; after that even a 1-byte frame is
    // refused. A 4-byte frame alone reads as 40 until another frame follows, while a 5-byte one
    // reads at once. The wrap ring holds three frames with 50 bytes to spare, so frames 4 and 5
    // must go into the space freed at its start. Two full frames fill the 2 * (kHdr + 100) ring:
    // frame 3 is refused with 11, and frame 4 fits after one read. A 101-byte frame is above
    // maxFrame 100 and is refused with 45.
    const std::vector<Case> cases = {
        {"exact fit, one byte over is full", 1000, 1000,
         {{IN, fill + 1, 1, 11}, {IN, fill, 2, 0}, {IN, 1, 3, 11}, {READ, fill, 2, 0}, {READ, 0, 0, 40}}},
        {"small lone frame waits for the next", 1000, 100,
         {{IN, 4, 1, 0}, {READ, 0, 0, 40}, {IN, 4, 2, 0}, {READ, 4, 1, 0}, {READ, 0, 0, 40}}},
        {"five-byte frame is readable alone", 1000, 100, {{IN, 5, 1, 0}, {READ, 5, 1, 0}}},
        {"frames wrap around the ring end", 3 * (kHdr + 100) + 50, 100,
         {{IN, 100, 1, 0}, {IN, 100, 2, 0}, {IN, 100, 3, 0}, {READ, 100, 1, 0}, {READ, 100, 2, 0},
          {IN, 100, 4, 0}, {IN, 100, 5, 0}, {READ, 100, 3, 0}, {READ, 100, 4, 0}, {READ, 100, 5, 0},
          {READ, 0, 0, 40}}},
        {"full drops the new frame and keeps the stored ones", 2 * (kHdr + 100), 100,
         {{IN, 100, 1, 0}, {IN, 100, 2, 0}, {IN, 100, 3, 11}, {READ, 100, 1, 0}, {IN, 100, 4, 0},
          {READ, 100, 2, 0}, {READ, 100, 4, 0}}},
        {"frame above the reader's buffer is refused at input", 1000, 100,
         {{IN, 101, 1, 45}, {IN, 100, 2, 0}, {READ, 100, 2, 0}}},
        {"peek returns the payload and keeps the frame", 1000, 100,
         {{IN, 50, 1, 0}, {IN, 60, 2, 0}, {PEEK, 50, 1, 0}, {PEEK, 50, 1, 0}, {READ, 50, 1, 0}, {READ, 60, 2, 0}}},
        {"clear empties everything", 1000, 100,
         {{IN, 50, 1, 0}, {IN, 50, 2, 0}, {CLEAR, 0, 0, 0}, {READ, 0, 0, 40}, {IN, 50, 3, 0}, {READ, 50, 3, 0}}},
    };
    // Each case gets a fresh queue. sent is indexed by frame id, so ids must stay below 16.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoopBuf lb;
        ASSERT_EQ(lb.Init(c.ring, c.maxFrame), 0u);
        std::vector<Frame> sent(16);
        for (const auto& s : c.steps) {
            if (s.op == IN) {
                // Odd ids get frame type 0 and even ids 1, and the raw stamp is 1000 + 40 * id, so
                // ExpectSame also checks that these values come back unchanged.
                sent[s.id] = Make(s.len, s.id, 1000 + 40 * s.id, s.id % 2 ? 0 : 1);
                EXPECT_EQ(lb.InputAFrame(Hdr(sent[s.id])), s.want) << "input " << s.id;
            } else if (s.op == CLEAR) {
                EXPECT_EQ(lb.ClearAll(), 0u);
                EXPECT_EQ(lb.GetAvailableRead(), 0u);
            } else {
                tagRawData out{};
                EXPECT_EQ(lb.ReadAFrame(&out, s.op == READ ? 1 : 0), s.want) << "read " << s.id;
                // A refused read leaves out untouched, so its contents are compared only when the
                // answer is 0.
                if (s.want == 0) ExpectSame(out, sent[s.id]);
            }
        }
        lb.Uninit();
    }
}

// The key-frame marker travels with the header; the queue does not reorder
// or drop frames by it.
TEST(LoopBuf, FrameTypeBytePassesUnchanged) {
    CLoopBuf lb;
    ASSERT_EQ(lb.Init(10000, 1000), 0u);
    // 0x80 and 0xC0 set the top bit, and 0x41 sets bits on both sides of it. ExpectSame checks the
    // whole byte, so none of them may be changed or masked.
    const u8 types[] = {0x00, 0x01, 0x80, 0x41, 0xC0};
    std::vector<Frame> sent;
    for (u32 i = 0; i < 5; ++i) sent.push_back(Make(200, i, i * 40, types[i]));
    for (auto& f : sent) ASSERT_EQ(lb.InputAFrame(Hdr(f)), 0u);
    for (u32 i = 0; i < 5; ++i) {
        tagRawData out{};
        ASSERT_EQ(lb.ReadAFrame(&out, 1), 0u);
        ExpectSame(out, sent[i]);
        EXPECT_EQ((out.video.m_byFrameType & 0x7F) == 0, (types[i] & 0x7F) == 0);
    }
}

TEST(LoopBuf, TimeLengthFollowsTheFirstUnreadFrame) {
    CLoopBuf lb;
    ASSERT_EQ(lb.Init(10000, 1000), 0u);
    std::vector<Frame> f = {Make(100, 1, 1000), Make(100, 2, 1040), Make(100, 3, 1080)};
    for (auto& x : f) ASSERT_EQ(lb.InputAFrame(Hdr(x)), 0u);
    // The stamps are 1000, 1040 and 1080. The span stays 80 after the first read and drops to 40
    // (1080 - 1040) only after the second.
    EXPECT_EQ(lb.GetTimeLen(), 80u);
    tagRawData out{};
    ASSERT_EQ(lb.ReadAFrame(&out, 1), 0u);
    EXPECT_EQ(lb.GetTimeLen(), 80u);
    ASSERT_EQ(lb.ReadAFrame(&out, 1), 0u);
    EXPECT_EQ(lb.GetTimeLen(), 40u);
    ASSERT_EQ(lb.ReadAFrame(&out, 0), 0u);  // a peek does not move the first time stamp
    EXPECT_EQ(lb.GetTimeLen(), 40u);
    // The peeked frame is still stored, so exactly one header plus 100 payload bytes remain
    // readable.
    EXPECT_EQ(lb.GetAvailableRead(), kHdr + 100);
    lb.ClearAll();
    EXPECT_EQ(lb.GetTimeLen(), 0u);
}

TEST(LoopBuf, NullFrameIsRefused) {
    CLoopBuf lb;
    ASSERT_EQ(lb.Init(1000, 100), 0u);
    // A null header, a length without a data pointer, and a null output header on read are all
    // answered with 36.
    EXPECT_EQ(lb.InputAFrame(nullptr), 36u);
    tagRawData bad{};
    bad.m_dwDataLen = 10;  // length without data
    EXPECT_EQ(lb.InputAFrame(&bad), 36u);
    EXPECT_EQ(lb.ReadAFrame(nullptr, 1), 36u);
}

}  // namespace

namespace {

// One writer and one reader thread: every frame arrives once, whole, in order.
TEST(LoopBuf, WriterAndReaderThreads) {
    CLoopBuf lb;
    // Lengths 1 + (id * 977) % 4096 run from 1 to 4096, so every frame is within the 4096 maximum.
    // Some frames are as short as the 4-byte frame that the case table shows being held back when
    // alone.
    ASSERT_EQ(lb.Init(64 * 1024, 4096), 0u);
    constexpr u32 kFrames = 20000;
    std::thread writer([&] {
        for (u32 id = 1; id <= kFrames;) {
            // The writer keeps the same id on 11 (ring full) and yields, so no frame is skipped.
            // Any other nonzero answer fails.
            Frame f = Make(1 + (id * 977) % 4096, id, id);
            const u32 r = lb.InputAFrame(Hdr(f));
            if (r == 0)
                ++id;
            else if (r == 11)
                std::this_thread::yield();
            else
                FAIL() << r;
        }
        // A last small frame so that the reader can take every frame before it.
        Frame tail = Make(8, kFrames + 1, 0);
        while (lb.InputAFrame(Hdr(tail)) == 11) std::this_thread::yield();
    });
    u32 next = 1;
    while (next <= kFrames) {
        tagRawData out{};
        // 40 means nothing is ready yet. The reader rebuilds each expected frame with the writer's
        // formula and checks its id, its length and its bytes in order.
        const u32 r = lb.ReadAFrame(&out, 1);
        if (r == 40) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(r, 0u);
        ASSERT_EQ(out.m_dwFrameId, next);
        const Frame want = Make(1 + (next * 977) % 4096, next, next);
        ASSERT_EQ(out.m_dwDataLen, want.payload.size());
        ASSERT_EQ(0, std::memcmp(out.m_pbyData, want.payload.data(), want.payload.size())) << next;
        ++next;
    }
    // The 8-byte tail frame is never read. It only makes the last counted frame readable, and
    // Uninit discards it.
    writer.join();
    lb.Uninit();
}

}  // namespace
