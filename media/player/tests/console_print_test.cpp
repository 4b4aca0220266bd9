// The console's D printer and nexolog's switches, in this process.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "gat669/screencap.h"
#include "nexoplay/nexoplay.h"

// A line shows only up to the debug print level, with its prefix; a text
// that does not fit the 1024-byte line with the prefix and its end, and an
// empty one, is dropped whole.
TEST(ConsolePrint, DLinesFollowThePrintLevelAndFitOneBuffer) {
    ASSERT_TRUE(DUDOVO_Startup());
    struct TCase {
        u32 level;
        size_t len;
        bool shown;
    };
    const TCase cases[] = {
        {0, 10, true}, {1, 10, false}, {0x100, 10, true},  // only the low byte is the level
        {0, 1013, true}, {0, 1014, false}, {0, 1015, false}, {0, 3000, false}, {0, 0, false},
    };
    nexocon::SetPrintLevel(0);
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.len));
        gat669test::ScreenCapture cap;
        const std::string text(c.len, 'x');
        NexoDecPrint(c.level, "%s", text.c_str());
        EXPECT_EQ(cap.Take() == "[NexoDec]-" + text, c.shown);
    }
    nexocon::SetPrintLevel(1);
    {
        gat669test::ScreenCapture cap;
        NexoDecPrint(1, "level %d", 1);
        EXPECT_EQ(cap.Take(), "[NexoDec]-level 1");
    }
    nexocon::SetPrintLevel(0);
    DUDOVO_Cleanup();
}

// Flags: 1 off, 4 telnet (replacing off), 8 file, 2 standard output, 0x10
// logcat, each switch on only as the byte 1. Mask by level.
TEST(ConsolePrint, LogSwitchesAndLevelMakeFlagsAndMask) {
    struct TCase {
        u32 level, file, telnet, print, logcat;
        u32 flags, mask;
    };
    const TCase cases[] = {
        {5, 1, 0, 0, 0, 8, 7},          {0, 0, 0, 0, 0, 1, 0},        {1, 0, 1, 0, 0, 4, 1},
        {2, 1, 1, 1, 1, 0x1E, 3},       {3, 0, 0, 1, 0, 2, 3},        {8, 0, 0, 0, 1, 0x10, 15},
        {200, 0x101, 0, 0, 0, 8, 15},   {4, 2, 2, 2, 2, 1, 7},        {static_cast<u32>(-1), 0, 0, 0, 0, 1, 0},
    };
    for (const TCase& c : cases) {
        const nexocon::TLogConfig got = nexocon::LogConfigOf(c.level, c.file, c.telnet, c.print, c.logcat);
        EXPECT_EQ(got.dwFlags, c.flags) << c.level << " " << c.file << c.telnet << c.print << c.logcat;
        EXPECT_EQ(got.dwLevelMask, c.mask) << c.level;
    }
}
