// The calls without a port: picture conversions to BMP and JPEG files, the
// decryption switch and the renderer switch, after DUDOVO_Startup.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "portframe.h"
#include "snapfile.h"
#include "testing/media.h"
#include "vxencode/vxencdef.h"

namespace {

// Fixture for the conversion and switch tests: the library is started once for the whole suite,
// and all output files go into one temporary folder that is removed, with its contents, after the
// library is cleaned up.
class Calls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(DUDOVO_Startup());
        s_dir = rig::MakeTempDir("conv");
    }
    static void TearDownTestSuite() {
        DUDOVO_Cleanup();
        rig::Shell("rm -rf '" + s_dir + "'");
    }
    static std::string Path(const std::string& n) { return s_dir + "/" + n; }
    static bool Exists(const std::string& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0;
    }
    static std::string s_dir;
};
// The suite's folder, set in SetUpTestSuite and shared by every test in the suite.
std::string Calls::s_dir;

// Reads a little-endian 32-bit value from the file bytes. The top byte is cast to u32 before the
// shift so that values of 128 or more do not shift into the sign bit of an int.
u32 FileLe32(const std::vector<u8>& f, size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<u32>(f[at + 3]) << 24;
}

// A 4 x 2 picture: Y, then two chroma planes of 2 x 1.
std::vector<u8> Small(u8 a0, u8 a1, u8 b0, u8 b1) { return {16, 60, 120, 235, 30, 90, 150, 200, a0, a1, b0, b1}; }

// Each row is one conversion call with its expected result. A failing call must also leave no file
// behind. For a 4 x 2 I420 picture, the sizes work out as 8 Y bytes plus two 2-byte chroma planes,
// which gives the 12 used throughout.
TEST_F(Calls, ConversionsAsATable) {
    const std::vector<u8> i420 = Small(40, 100, 220, 160);
    const std::vector<u8> yv12 = Small(220, 160, 40, 100);  // the same picture with U and V swapped
    const u8* p = i420.data();
    const char* kNull = nullptr;
    struct Row {
        const char* what;
        bool jpeg;
        const u8* data;
        i32 size, w, h, type;
        const char* name;  // in the test folder; null: a null name
        BOOL32 want;
    };
    // The "short buffer" rows pass 11 of the 12 needed bytes. For the odd 3 x 3 row, rounding the
    // chroma sides up gives 9 + 4 + 4 = 17 bytes, which is more than the 12 given. The rows label
    // type 100 as YV12, and type 101 is refused.
    const Row rows[] = {
        {"I420 BMP", false, p, 12, 4, 2, VE_FRAME_I420, "i420.bmp", 1},
        {"YV12 BMP", false, yv12.data(), 12, 4, 2, 100, "yv12.bmp", 1},
        {"NV12 BMP", false, p, 12, 4, 2, VE_FRAME_NV12, "nv12.bmp", 1},
        {"I420 JPEG", true, p, 12, 4, 2, VE_FRAME_I420, "i420.jpg", 1},
        {"YV12 JPEG", true, yv12.data(), 12, 4, 2, 100, "yv12.jpg", 1},
        {"NV12 JPEG", true, p, 12, 4, 2, VE_FRAME_NV12, "nv12.jpg", 1},
        {"type 101", false, p, 12, 4, 2, 101, "t101.bmp", 0},
        {"type 101 JPEG", true, p, 12, 4, 2, 101, "t101.jpg", 0},
        {"width 0", false, p, 12, 0, 2, VE_FRAME_I420, "w0.bmp", 0},
        {"height 0 JPEG", true, p, 12, 4, 0, VE_FRAME_I420, "h0.jpg", 0},
        {"negative size", false, p, -1, 4, 2, VE_FRAME_I420, "neg.bmp", 0},
        {"short buffer", false, p, 11, 4, 2, VE_FRAME_I420, "short.bmp", 0},
        {"short buffer JPEG", true, p, 11, 4, 2, VE_FRAME_I420, "short.jpg", 0},
        {"odd side, chroma short", false, p, 12, 3, 3, VE_FRAME_I420, "odd.bmp", 0},
        {"null data", false, nullptr, 12, 4, 2, VE_FRAME_I420, "nodata.bmp", 0},
        {"null name", true, p, 12, 4, 2, VE_FRAME_I420, kNull, 0},
        {"too wide", false, p, 0x7FFFFFFF, 16385, 2, VE_FRAME_I420, "wide.bmp", 0},
        {"too tall", true, p, 0x7FFFFFFF, 2, 16385, VE_FRAME_I420, "tall.jpg", 0},
        {"size not covering the sides", true, p, 0x7FFFFFFF, 65536, 65536, VE_FRAME_I420, "huge.jpg", 0},
    };
    for (const Row& r : rows) {
        // The path string must outlive the call, because name points into it. A null row name is
        // passed through as a null pointer.
        const std::string path = r.name ? Path(r.name) : "";
        const char* name = r.name ? path.c_str() : nullptr;
        const BOOL32 got = r.jpeg ? DUDOVO_ConvertToJpegFile(r.data, r.size, r.w, r.h, r.type, name)
                                  : DUDOVO_ConvertToBmpFile(r.data, r.size, r.w, r.h, r.type, name);
        EXPECT_EQ(got, r.want) << r.what;
        if (r.name) {
            // A file exists exactly when the call returned 1, so refused input leaves nothing on
            // disk.
            EXPECT_EQ(Exists(path), r.want == 1) << r.what;
        }
    }
    const std::vector<u8> bmp = rig::ReadFile(Path("i420.bmp"));
    // A 54-byte header plus 4 x 2 pixels at 4 bytes each, so 54 + 32 = 86 bytes.
    ASSERT_EQ(bmp.size(), 54u + 32u);
    // These are the standard BMP header fields: the file size at offset 2, the width at 18, the
    // height at 22 and the bits per pixel at 28.
    EXPECT_EQ(FileLe32(bmp, 2), 86u);
    EXPECT_EQ(FileLe32(bmp, 18), 4u);
    EXPECT_EQ(FileLe32(bmp, 22), 2u);
    EXPECT_EQ(bmp[28], 32);
    // The YV12 source holds the same picture with its chroma planes swapped, so reading type 100
    // as V-then-U must give byte-identical output.
    EXPECT_EQ(rig::ReadFile(Path("yv12.bmp")), bmp);
    EXPECT_EQ(rig::ReadFile(Path("yv12.jpg")), rig::ReadFile(Path("i420.jpg")));
    // ffprobe returning 0 shows that the NV12 JPEG is a file an outside decoder accepts.
    EXPECT_EQ(rig::Shell("ffprobe -v error '" + Path("nv12.jpg") + "'"), 0);
}

// A big picture with an odd side is read within its buffer: the buffer ends
// exactly where the picture does.
TEST_F(Calls, OddSizedPictureIsReadWithinItsBuffer) {
    const i32 w = 333, h = 201;
    // The buffer is exactly SnapI420Bytes(333, 201) long, so any read past the odd last row or
    // column would run off its end. The fill value 128 is the same for luma and chroma.
    std::vector<u8> pic(static_cast<size_t>(SnapI420Bytes(w, h)), 128);
    for (i32 type : {i32{VE_FRAME_I420}, i32{VE_FRAME_NV12}, i32{100}}) {
        EXPECT_EQ(DUDOVO_ConvertToBmpFile(pic.data(), static_cast<i32>(pic.size()), w, h, type,
                                          Path("odd.bmp").c_str()), 1) << type;
        EXPECT_EQ(DUDOVO_ConvertToJpegFile(pic.data(), static_cast<i32>(pic.size()), w, h, type,
                                           Path("odd.jpg").c_str()), 1) << type;
    }
    // The JPEG written last must keep the odd sides as given, not rounded.
    EXPECT_EQ(rig::Run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + Path("odd.jpg") + "'"),
              "333,201\n");
}

TEST_F(Calls, Switches) {
    // The call returns 1 for every value, including 7 and -1.
    for (BOOL32 v : {0, 1, 7, -1}) EXPECT_EQ(DUDOVO_OpenSSL(v), 1) << v;
    // The last call passed -1, and the switch reads back exactly that value rather than being
    // turned into 0 or 1.
    EXPECT_EQ(DecryptSwitchOn(), -1);
    DUDOVO_OpenSSL(0);
    EXPECT_EQ(DecryptSwitchOn(), 0);

    // No player port exists yet: a known mode is taken, an unknown one not.
    EXPECT_EQ(DUDOVO_SetDrawMode(2), 1);
    // Mode 3 is refused while 0, 1 and 2 are taken.
    EXPECT_EQ(DUDOVO_SetDrawMode(3), 0);
    EXPECT_EQ(DUDOVO_SetDrawMode(0), 1);
    // A built-in port makes a player port: the player refuses any change then.
    i32 port = -1;
    // A null, zero-length open makes a port on the built-in back end.
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    // While that port exists, even the current mode 0 is refused.
    for (i32 mode : {0, 1, 2}) EXPECT_EQ(DUDOVO_SetDrawMode(mode), 0) << mode;
    DUDOVO_FreePort(port);
    // Once the port is freed, mode changes are taken again.
    EXPECT_EQ(DUDOVO_SetDrawMode(1), 1);
    EXPECT_EQ(DUDOVO_SetDrawMode(0), 1);
}

}  // namespace
