// The playing library's build of the program-stream reader: picture size and
// key flag come from the stream info parsers it registers, AAC (stream type
// 0x0F) is not in its map, and frames may hold 2 MiB.
#include <gtest/gtest.h>

#include <memory>

#include "nexoplay/esinfo.h"
#include "tspstest.h"

namespace {

using namespace tspstest;

struct THandleCloser {
    void operator()(TTspsReadHandle* h) const { TspsReadClose(h); }
};
using ReadPtr = std::unique_ptr<TTspsReadHandle, THandleCloser>;

int g_nH264Calls = 0;
int CountingH264Info(const u8* p, u32 n, i32 r[3]) {
    ++g_nH264Calls;
    return GetH264Info(p, n, r);
}

TEST(PlayerPsRead, MpegpsmuxVideoWithRegisteredParsersAndNoAac) {
    const std::string path = GstMux("x.ps", "mpegpsmux");
    ASSERT_FALSE(path.empty());
    const Bytes ps = rig::ReadFile(path);
    const auto vp = OfType(Probe(path), "video");

    TspsReadSetPicInfoFuncs(CountingH264Info, GetH265Info, GetSvacInfo);
    TSink sink;
    ReadPtr h(TspsReadOpen(&sink, &TSink::OnFrame));
    ASSERT_TRUE(h);
    EXPECT_TRUE(FeedChunks(h.get(), ps, 7).empty());
    ASSERT_EQ(sink.frames.size(), vp.size());  // no audio frame
    EXPECT_EQ(g_nH264Calls, static_cast<int>(vp.size()));
    for (size_t i = 0; i < vp.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(sink.frames[i].type, 106);
        EXPECT_EQ(sink.frames[i].data.size(), vp[i].size);
        EXPECT_EQ(sink.frames[i].key != 0, vp[i].key);
        EXPECT_EQ(sink.frames[i].width, 320);
        EXPECT_EQ(sink.frames[i].height, 240);
    }
    EXPECT_EQ(TsPsPTCovertStream2Rtp(0x0F), 255);
    EXPECT_EQ(TsPsPTCovertStream2Rtp(0x04), 95);
    TspsReadSetPicInfoFuncs(nullptr, nullptr, nullptr);
}

// Frames of up to 2 MiB pass whole (the push worker's build takes what its
// caller asks, at least 512 KiB).
TEST(PlayerPsRead, FramesOfTwoMebibytes) {
    Bytes frame(0x180000, 0x55);
    const u8 head[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A};
    std::copy(head, head + sizeof head, frame.begin());
    TPsMaker w;
    w.Pack();
    w.Map({{0x1B, 0xE0}});
    w.Frame(0xE0, frame, 3600);
    w.End();
    TSink sink;
    ReadPtr h(TspsReadOpen(&sink, &TSink::OnFrame));
    EXPECT_TRUE(FeedChunks(h.get(), w.out, 3, 60000).empty());
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].data, frame);
}

}  // namespace
