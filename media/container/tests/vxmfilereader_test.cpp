// The reader factory's path rules and the codec-to-media-type map.
#include <gtest/gtest.h>

#include <string>

#include "vxmfile/vxmfileinterface.h"
#include "vxmfiledebug.h"
#include "vxmfilereader.h"
#include "testing/zeprig.h"

namespace {

class FileInterface : public testing::Test {
protected:
    // Each test captures log output through the rig.
    void SetUp() override { rig.Up(false); }
    void TearDown() override { rig.Down(); }
    ZepRig rig;
};

// Paths of up to four characters are rejected as too short; "a.mp4", at five, is the shortest
// accepted. The extension after the last dot decides, case-insensitively. An unknown extension
// gives None without a log line, and a null path gives None silently.
TEST_F(FileInterface, PathRules) {
    struct {
        const char* path;
        EVxmReaderKind kind;
        const char* log;  // a line the rule writes, or null
    } cases[] = {
        {nullptr, EVxmReaderKind::None, nullptr},
        {"", EVxmReaderKind::None, "path is error too short: \n"},
        {"mp4", EVxmReaderKind::None, "path is error too short: mp4\n"},
        {".mp4", EVxmReaderKind::None, "path is error too short: .mp4\n"},
        {"a.mp4", EVxmReaderKind::Mp4, nullptr},
        {"recordmp4", EVxmReaderKind::None, "path is error no dot: recordmp4\n"},
        {"/rec/a.avi", EVxmReaderKind::None, nullptr},
        {"/rec/a.MP4", EVxmReaderKind::Mp4, nullptr},
        {"/rec/a.m4a", EVxmReaderKind::Mp4, nullptr},
        {"/rec/a.M4A", EVxmReaderKind::Mp4, nullptr},
        {"/rec/a.aac", EVxmReaderKind::Mp4, nullptr},
        {"/rec/a.AAC", EVxmReaderKind::Mp4, nullptr},
        {"/rec/a.asf", EVxmReaderKind::Asf, nullptr},
        {"/rec/a.AsF", EVxmReaderKind::Asf, nullptr},
        {"/rec.asf/a.mp4", EVxmReaderKind::Mp4, nullptr},  // the last dot counts
        {"/rec/a.mp4.part", EVxmReaderKind::None, nullptr},
        {"/rec/a.mp", EVxmReaderKind::None, nullptr},
    };
    for (auto& c : cases) {
        // Capture is restarted for each case, so each log line is checked against the path that
        // produced it.
        rig.Begin();
        EXPECT_EQ(VxmReaderKindOfPath(c.path), c.kind) << (c.path ? c.path : "(null)");
        const std::string text = rig.Take();
        if (c.log) EXPECT_EQ(text, c.log);
        else EXPECT_EQ(text, "") << (c.path ? c.path : "(null)");
    }
}

// The out pointer is seeded with 0x1 so the test can see that CreateNew clears it even when it
// fails. A null out pointer is refused with VXM_ERR_PATH.
TEST_F(FileInterface, CreateNewClearsThePointerAndRefusesPathsWithoutReader) {
    for (const char* path : {static_cast<const char*>(nullptr), "mp4", "nodot", "/rec/a.avi"}) {
        IVxmFileReader* p = reinterpret_cast<IVxmFileReader*>(0x1);
        EXPECT_EQ(IVxmFileReader::CreateNew(path, &p), VXM_ERR_PATH);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(IVxmFileReader::CreateNew("a.mp4", nullptr), VXM_ERR_PATH);
}

// The caller owns the reader and deletes it. A reader that has not been opened answers
// VXM_ERR_NOT_OPEN.
TEST_F(FileInterface, CreateNewMakesTheMp4ReaderForItsExtensions) {
    for (const char* path : {"/rec/a.mp4", "/rec/a.M4A", "/rec/a.AAC"}) {
        IVxmFileReader* p = nullptr;
        EXPECT_EQ(IVxmFileReader::CreateNew(path, &p), VXM_OK) << path;
        ASSERT_NE(p, nullptr) << path;
        u16 n = 0;
        EXPECT_EQ(p->GetStreamCount(&n), VXM_ERR_NOT_OPEN);  // nothing open yet
        delete p;
    }
}

// Kind 1 maps FourCC codes and kind 0 maps numeric ids. An unmapped value returns 17 and writes
// 255. FourCC matching is case-sensitive, so "vxh4" does not match "VXH4".
TEST_F(FileInterface, CodecToMediaType) {
    struct {
        u8 kind;
        u32 id;
        u16 code;
        u8 type;
    } cases[] = {
        {1, VxmFourCC("VXH1"), 0, 31},   {1, VxmFourCC("VXM2"), 0, 33},  {1, VxmFourCC("VXH3"), 0, 34},
        {1, VxmFourCC("VXH4"), 0, 106},  {1, VxmFourCC("VXM4"), 0, 97},  {1, VxmFourCC("VXH5"), 0, 111},
        {1, VxmFourCC("SVAC"), 0, 107},  {1, VxmFourCC("MJPG"), 17, 255}, {1, VxmFourCC("MPG2"), 17, 255},
        {1, VxmFourCC("vxh4"), 17, 255}, {1, 7, 17, 255},
        {0, 6, 0, 8},        {0, 7, 0, 0},        {0, 65, 0, 15},  {0, 68, 0, 18},   {0, 85, 0, 99},
        {0, 101, 0, 9},      {0, 112, 0, 98},     {0, 4116, 0, 4}, {0, 41232, 0, 5}, {0, 0x10007, 0, 0},
        {0, 41222, 17, 255}, {0, 69, 17, 255},    {0, VxmFourCC("VXH4"), 17, 255},
    };
    for (auto& c : cases) {
        // 0xBB in the second byte shows whether a second byte was written.
        u8 out[2] = {0xAA, 0xBB};
        EXPECT_EQ(VxmCodecToMediaType(c.kind, c.id, out), c.code) << int(c.kind) << " " << c.id;
        EXPECT_EQ(out[0], c.type) << int(c.kind) << " " << c.id;
        EXPECT_EQ(out[1], 0xBB) << "kind 0 and 1 write one byte";
    }
    for (u8 kind : {u8{2}, u8{255}}) {
        // Other kinds write two 0xFF bytes. The 0x5A guard byte checks that no third byte is
        // written.
        u8 out[3] = {0, 0, 0x5A};
        EXPECT_EQ(VxmCodecToMediaType(kind, VxmFourCC("VXH4"), out), VXM_ERR_NO_MEDIA_TYPE);
        EXPECT_EQ(out[0], 0xFF);
        EXPECT_EQ(out[1], 0xFF);
        EXPECT_EQ(out[2], 0x5A);
    }
    rig.Begin();
    u8 out[2];
    // Only the log line is checked here.
    VxmCodecToMediaType(1, 1196444237, out);
    EXPECT_EQ(rig.Take(), "the codec format ID [1196444237] cannot find peer media type!, in fileReader\n");
}

TEST_F(FileInterface, HelpPrintsVersionAndEveryCommand) {
    rig.Begin();
    vxmfilehelp();
    const std::string text = rig.Take();
    // rfind from position 0 matches only at the start, so this checks that the text begins with
    // the version line.
    EXPECT_EQ(text.rfind("version 0.2\n", 0), 0u);
    for (const char* cmd : {"vxmfilehelp", "vxmfiledebugon", "vxmfiledebugoff", "vxmfiletimeron", "vxmfiletimeroff",
                            "vxmfiledebug(value)", "commit: ", "build tag: "})
        EXPECT_NE(text.find(cmd), std::string::npos) << cmd;
}

}  // namespace
