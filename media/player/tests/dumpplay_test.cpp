// The dump players' logic over a back end that records what reaches it:
// pacing, codec names, the ends of a run, and the program-stream player's
// chunks. Files are made by the test in a folder of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/dumpplay.h"
#include "gat669/screencap.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "dumpplaytest.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vxmedia/mediatype.h"

ZEP_API void nexoplaydecfile(ZepParam, ZepParam, ZepParam, ZepParam, ZepParam, ZepParam, ZepParam, ZepParam,
                             ZepParam, ZepParam);
ZEP_API void nexoopenps(ZepParam nPort);

namespace {

using namespace dumpplaytest;
using DumpPlay = CDumpPlayTest;

}  // namespace

// Both streams play, one after the other, each at 40 ms a frame: a duration
// of 0 and one of 2000 ms both become 40. The sound stream carries its
// codec's channels and rate, the video its size and rate.
TEST_F(DumpPlay, DecFilePlaysBothStreamsAtFortyMilliseconds) {
    const std::vector<int> vid = {900, 30, 40, 50, 60, 70}, aud = {100, 110, 120, 130, 140, 150};
    Write(Path("v.dat"), Frames(vid));
    WriteText(Path("v.txt"), Lengths(vid));
    Write(Path("a.dat"), Frames(aud));
    WriteText(Path("a.txt"), Lengths(aud));
    const std::string v = Path("v.dat"), a = Path("a.dat");
    const TDecFileStream s[2] = {{v.c_str(), "h264", 320, 240, 0}, {a.c_str(), "aac-48-2", 0, 0, 2000}};
    const u64 before = plat::MonotonicMs();
    ASSERT_TRUE(PlayDecFile(static_cast<u32>(m_port), s));
    ASSERT_TRUE(DecFileWaitIdle(static_cast<u32>(m_port), 10000));

    const std::vector<TInput> video = m_proxy.Of(TInput::Video), audio = m_proxy.Of(TInput::Audio);
    ASSERT_EQ(video.size(), vid.size());
    ASSERT_EQ(audio.size(), aud.size());
    // Stream 2 plays first.
    EXPECT_LT(audio.back().ms, video.front().ms + 1);
    const std::vector<u8> vbytes = Frames(vid), abytes = Frames(aud);
    size_t at = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        const TInput& f = video[i];
        EXPECT_EQ(f.bytes, std::vector<u8>(vbytes.begin() + static_cast<long>(at),
                                           vbytes.begin() + static_cast<long>(at + vid[i])));
        at += static_cast<size_t>(vid[i]);
        EXPECT_EQ(f.rec.m_dwMediaType, MEDIA_TYPE_H264);
        EXPECT_EQ(f.rec.m_dwFrameId, i + 1);
        EXPECT_EQ(f.rec.m_dwTimeStamp, 40 * (i + 1));
        EXPECT_EQ(f.rec.m_qwRawTimeStamp, 40 * (i + 1));
        EXPECT_EQ(f.rec.video.m_wWidth, 320);
        EXPECT_EQ(f.rec.video.m_wHeight, 240);
        EXPECT_EQ(f.rec.video.m_byFrameRate, 25);
        EXPECT_EQ(f.rec.video.m_byFrameType, 0);
    }
    for (const TInput& f : audio) {
        EXPECT_EQ(f.rec.m_dwMediaType, MEDIA_TYPE_AACLC);
        EXPECT_EQ(f.rec.audio.m_wChannels, 2);
        EXPECT_EQ(f.rec.audio.m_wSampleRate, 48000);
        EXPECT_EQ(f.rec.audio.m_wBitsPerSample, 16);
    }
    // Five gaps of 40 ms each after each run's start: not faster, and far
    // from 2 s. The sound run starts after the call, the video run after the
    // last sound frame.
    EXPECT_GE(audio.back().ms - before, 200u);
    EXPECT_LT(audio.back().ms - before, 1500u);
    EXPECT_GE(video.back().ms - audio.back().ms, 200u);
    EXPECT_LT(video.back().ms - audio.back().ms, 1500u);
}

// Codec names are exact: "AAC" is unknown (a line says so) and does not make
// the stream a sound stream.
TEST_F(DumpPlay, DecFileCodecNamesAreExact) {
    const std::vector<int> aud = {100, 110};
    Write(Path("a.dat"), Frames(aud));
    WriteText(Path("a.txt"), Lengths(aud));
    const std::string a = Path("a.dat");
    nexocon::SetPrintLevel(1);
    gat669test::ScreenCapture screen;
    nexoplaydecfile(static_cast<ZepParam>(m_port), reinterpret_cast<ZepParam>(a.c_str()),
                    reinterpret_cast<ZepParam>("AAC"), 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(DecFileWaitIdle(static_cast<u32>(m_port), 10000));
    EXPECT_TRUE(m_proxy.Of(TInput::Audio).empty());
    EXPECT_NE(screen.Take().find("-Unknown codec AAC"), std::string::npos) << screen.Take();
    nexocon::SetPrintLevel(0);
}

// The ends of a run: a length file shorter than its data file ends at its
// last length; a data file shorter than the lengths ends at its last whole
// frame; a length beyond 16 MiB ends the run with a log line, and nothing is
// read for it.
TEST_F(DumpPlay, DecFileRunEnds) {
    struct TCase {
        const char* name;
        std::vector<int> data;    // frames in the data file
        std::string lengths;      // the length file
        size_t frames;            // frames played
        const char* line;         // a log line it writes, or null
    };
    const TCase cases[] = {
        {"lengths end first", {10, 20, 30, 40, 50}, "10\n20\n30\n", 3, nullptr},
        {"data ends first", {10, 20}, "10\n20\n30\n40\n", 2, nullptr},
        {"length beyond 16 MiB", {10, 20, 30}, "10\n16777217\n30\n", 1, "length 16777217 beyond"},
        {"negative length", {10, 20}, "10 -5 20", 1, "length -5"},
        {"not a number", {10, 20}, "10\nabc\n20\n", 1, nullptr},
    };
    NexoConfigLog(NEXO_LOG_CONSOLE, NEXO_LOG_ERROR, nullptr, 0, 0);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRecProxy proxy;
        const i32 port = RegisterPort(&proxy);
        ASSERT_GE(port, 0);
        Write(Path("v.dat"), Frames(c.data));
        WriteText(Path("v.txt"), c.lengths);
        const std::string v = Path("v.dat");
        gat669test::ScreenCapture screen;
        const TDecFileStream s[2] = {{v.c_str(), "h264", 64, 64, 1}, {nullptr, nullptr, 0, 0, 0}};
        ASSERT_TRUE(PlayDecFile(static_cast<u32>(port), s));
        ASSERT_TRUE(DecFileWaitIdle(static_cast<u32>(port), 10000));
        const std::vector<TInput> video = proxy.Of(TInput::Video);
        EXPECT_EQ(video.size(), c.frames);
        for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i].bytes.size(), static_cast<size_t>(c.data[i]));
        if (c.line) {
            EXPECT_NE(screen.Take().find(c.line), std::string::npos) << screen.Take();
        }
        UnRegisterPort(&proxy);
    }
    NexoUnConfigLog();
}

// Port 72 and above: the maximum message, and nothing plays.
TEST_F(DumpPlay, DecFilePortAboveTheTable) {
    gat669test::ScreenCapture screen;
    const TDecFileStream s[2] = {{nullptr, "h264", 0, 0, 0}, {nullptr, nullptr, 0, 0, 0}};
    EXPECT_FALSE(PlayDecFile(72, s));
    EXPECT_NE(screen.Take().find("[72]<nexoplaydecfile> max decode is :72"), std::string::npos) << screen.Take();
}

// The program-stream player feeds every chunk of ps.dat that ps.txt names,
// three times over, 25 ms apart, as a program stream with packet numbers
// counting up from 1.
TEST_F(DumpPlay, OpenPsFeedsEveryChunkThreeTimes) {
    const std::vector<int> chunks = {1000, 1, 600000, 2048, 77};
    const std::vector<u8> dat = Frames(chunks);
    Write(Path("ps.dat"), dat);
    WriteText(Path("ps.txt"), "1000 1\n600000\t2048\n77\n");
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    nexoopenps(static_cast<ZepParam>(m_port));
    const bool ended = OpenPsWaitIdle(static_cast<u32>(m_port), 10000);
    std::filesystem::current_path(was);
    ASSERT_TRUE(ended);

    const std::vector<TInput> in = m_proxy.Of(TInput::Stream);
    ASSERT_EQ(in.size(), 3 * chunks.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const size_t c = i % chunks.size();
        size_t at = 0;
        for (size_t k = 0; k < c; ++k) at += static_cast<size_t>(chunks[k]);
        EXPECT_EQ(in[i].rec.m_dwFrameId, i + 1);
        EXPECT_TRUE(in[i].bytes == std::vector<u8>(dat.begin() + static_cast<long>(at),
                                                    dat.begin() + static_cast<long>(at + chunks[c])))
            << "chunk " << i;
        if (i > 0) {
            EXPECT_GE(in[i].ms - in[i - 1].ms, 24u);
        }
    }
}

// Without ps.dat nothing is fed and a line says why.
TEST_F(DumpPlay, OpenPsWithoutItsFiles) {
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    gat669test::ScreenCapture screen;
    nexoopenps(static_cast<ZepParam>(m_port));
    const bool ended = OpenPsWaitIdle(static_cast<u32>(m_port), 10000);
    std::filesystem::current_path(was);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(m_proxy.Taken().empty());
    EXPECT_NE(screen.Take().find("ps.dat"), std::string::npos) << screen.Take();
}
