// Time stamp converter: each case is a clock mode, a few frames and the raw
// time stamps they must get.
#include "nexoplay/tsconvert.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "nexort/nexolog.h"

namespace {

// Serves as the converter's clock once SetUp installs FakeNow. Each frame sets it to its own
// arrival time before it is converted.
u64 g_qwNow = 0;
u64 FakeNow() { return g_qwNow; }

// The defaults give a 25 fps video frame from source 7 with no reference or arrival time, so most
// cases list only the stamp.
struct Frame {
    u32 dwStamp;
    u64 qwArrival = 0;   // replaced clock at input (wall-clock mode)
    u32 dwSsrc = 7;
    int nKind = TS_KIND_VIDEO;
    u64 qwReference = 0;
    u8 byFrameRate = 25;
};

struct Case {
    const char* szName;
    u32 dwRate;
    std::vector<Frame> frames;
    std::vector<u64> expected;
    // The rate held after the last frame. For rate 0 this is what detection settled on: for
    // example, 1000 after stamps 5000, 5000, 5040.
    u32 dwRateAfter;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.szName; }

class TsConvert : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { TsSetClock(&FakeNow); }
    void TearDown() override { TsSetClock(nullptr); }
};

TEST_P(TsConvert, GivesTheRawStamps) {
    const Case& c = GetParam();
    TTimeStampConvert conv;
    ASSERT_EQ(TsConvertSetClockRate(&conv, c.dwRate), 0);
    ASSERT_EQ(c.frames.size(), c.expected.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
        const Frame& f = c.frames[i];
        tagRawData in{};
        in.m_dwTimeStamp = f.dwStamp;
        in.m_dwSSRC = f.dwSsrc;
        in.m_dwFrameId = static_cast<u32>(i);
        in.video.m_byFrameRate = f.byFrameRate;
        // No case expects this preset raw stamp, so copying it from input to output would fail the
        // check below.
        in.m_qwRawTimeStamp = 12345;
        tagRawData out{};
        g_qwNow = f.qwArrival;
        ASSERT_EQ(TsConvertFrame(f.nKind, &conv, &in, &out, f.qwReference), 0);
        EXPECT_EQ(out.m_qwRawTimeStamp, c.expected[i]) << "frame " << i;
        EXPECT_EQ(out.m_dwTimeStamp, f.dwStamp);
        // The converter keeps the last raw stamp it gave out, and that must equal what went out.
        EXPECT_EQ(conv.m_qwLastOut, c.expected[i]);
    }
    EXPECT_EQ(conv.m_dwClockRate, c.dwRateAfter);
}

constexpr u64 kWall = 13'000'000'000ull;  // some wall-clock millisecond count

// At 90 kHz, 3600 ticks is 40 ms. In Wrap32Bit, 2^32 − 4294963200 is 4096, plus 3600 gives 7696
// ticks, and 7696 × 1000 / 90000 is 85 ms. In BigJumpBackCountsForward, 0x02000000 to 0 is 2^25
// ticks back, so it counts as 2^32 − 2^25, which is 0xFE000000 ms at 1000 Hz. At 500 Hz, 750 ticks
// is 1500 ms. Rate 1 runs on the wall clock, and rate 0 detects the rate, with audio taking the
// reference.
INSTANTIATE_TEST_SUITE_P(
    Modes, TsConvert,
    testing::Values(
        Case{"Ticks90k", 90000, {{0}, {3600}, {7200}}, {0, 40, 80}, 90000},
        Case{"MillisStepBackCountsNothing", 1000, {{1000}, {1040}, {1030}}, {0, 40, 40}, 1000},
        Case{"MillisStepBackThenOn", 1000, {{1000}, {1040}, {1030}, {1080}}, {0, 40, 40, 90}, 1000},
        // 4294963200 -> 3600 is 7696 ticks forward.
        Case{"Wrap32Bit", 90000, {{4294963200u}, {3600}}, {0, 7696 * 1000 / 90000}, 90000},
        // A jump back of 2^24 ticks or more counts forwards.
        Case{"BigJumpBackCountsForward", 1000, {{0x02000000u}, {0}}, {0, 0xFE000000u}, 1000},
        Case{"AutoDetectsMillis", 0, {{5000}, {5000}, {5040}}, {0, 0, 40}, 1000},
        Case{"AutoDetects90k", 0, {{0}, {3600}}, {0, 40}, 90000},
        Case{"AutoAudioTakesTheReference", 0,
             {{100, 0, 7, TS_KIND_AUDIO1, 555}, {900, 0, 7, TS_KIND_AUDIO2, 777}}, {555, 777}, 0},
        // Two 25 fps frames 2 ms apart are spread 20 ms apart; one 100 ms
        // later keeps its true offset.
        Case{"WallClockBurstAndLate", 1,
             {{0, kWall}, {3600, kWall + 2}, {7200, kWall + 102}}, {0, 20, 102}, 1},
        Case{"WallClockStepFromFrameRate", 1,
             {{0, kWall, 7, TS_KIND_VIDEO, 0, 100}, {1, kWall + 1, 7, TS_KIND_VIDEO, 0, 100}}, {0, 10}, 1},
        Case{"WallClockAudioNotSpread", 1,
             {{0, kWall, 7, TS_KIND_AUDIO1}, {1, kWall + 2, 7, TS_KIND_AUDIO1}}, {0, 2}, 1},
        Case{"NewSsrcRestarts", 90000, {{0, 0, 7}, {3600, 0, 7}, {7200, 0, 8}, {10800, 0, 8}}, {0, 40, 0, 40}, 90000},
        // 44.1 kHz counts exactly (the old divisor 44 ran 0.23% fast).
        Case{"Ticks44100", 44100, {{0}, {44100}, {88200}}, {0, 1000, 2000}, 44100},
        Case{"Ticks22050", 22050, {{0}, {22050 * 3600}}, {0, 3600000}, 22050},
        // Rates below 1000 do not divide by zero.
        Case{"Ticks500", 500, {{0}, {500}, {750}}, {0, 1000, 1500}, 500}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.szName); });

// After a frame has been converted, a new rate is refused with 2 and an error-level log line
// naming both rates, and the old rate stays.
TEST(TsConvertOps, RateAfterTheFirstFrameAnswers2WithTheLogLine) {
    TTimeStampConvert conv;
    EXPECT_EQ(TsConvertSetClockRate(&conv, 90000), 0);
    tagRawData in{}, out{};
    ASSERT_EQ(TsConvertFrame(TS_KIND_VIDEO, &conv, &in, &out, 0), 0);
    // Sends error-level log lines to standard output, so CaptureStdout can catch the refusal's
    // message.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TsConvertSetClockRate(&conv, 8000), 2);
    const std::string out1 = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    EXPECT_NE(out1.find("function order error.video timestamp samplerate:8000,old timestamp samplerate:90000"),
              std::string::npos)
        << out1;
    EXPECT_EQ(conv.m_dwClockRate, 90000u);
    // Reset returns to idle with the rate kept; the rate can be set again.
    TsConvertReset(&conv);
    EXPECT_EQ(conv.m_qwAccum, TS_NO_RUN);
    EXPECT_EQ(conv.m_dwClockRate, 90000u);
    EXPECT_EQ(conv.m_qwLastOut, 0u);
    // Reset lifts the refusal, so the rate refused above is now taken.
    EXPECT_EQ(TsConvertSetClockRate(&conv, 8000), 0);
}

TEST(TsConvertOps, NullFramesAnswer1AndChangeNothing) {
    TTimeStampConvert conv;
    tagRawData f{};
    EXPECT_EQ(TsConvertFrame(TS_KIND_VIDEO, &conv, nullptr, &f, 0), 1);
    EXPECT_EQ(TsConvertFrame(TS_KIND_VIDEO, &conv, &f, nullptr, 0), 1);
    // A default-constructed converter starts idle, and the refused calls leave it that way.
    EXPECT_EQ(conv.m_qwAccum, TS_NO_RUN);
}

// Converts one stamp from the fields alone, with no frame run first. The base is subtracted with
// 32-bit wrap and the result is scaled by the rate; rates 0 and 1 leave the output as it was. For
// example, 99000 − 9000 at 90 kHz gives 1000.
TEST(TsConvertOps, StreamMillis) {
    struct Row {
        u32 dwRate, dwBase, dwStamp, dwExpected;
    };
    const Row rows[] = {
        {1000, 500, 1234, 1234},              // milliseconds pass through
        {90000, 9000, 9000 + 90000, 1000},     // ticks since the run's base
        {44100, 0, 44100 * 10, 10000},         // exact at 44.1 kHz
        {90000, 4294963200u, 3600, 85},        // wraps in 32 bits: 7696 ticks
        {0, 0, 1234, 77},                      // automatic: untouched
        {1, 0, 1234, 77},                      // wall clock: untouched
    };
    for (const Row& r : rows) {
        TTimeStampConvert conv;
        conv.m_dwClockRate = r.dwRate;
        conv.m_dwBaseStamp = r.dwBase;
        // 77 marks the output as untouched, which the rows for rates 0 and 1 expect.
        u32 out = 77;
        EXPECT_EQ(TsConvertToStreamMillis(&conv, r.dwStamp, &out), 0);
        EXPECT_EQ(out, r.dwExpected) << r.dwRate << " " << r.dwStamp;
    }
    TTimeStampConvert conv;
    // A null output pointer answers 1 instead of being written.
    EXPECT_EQ(TsConvertToStreamMillis(&conv, 1, nullptr), 1);
}

}  // namespace
