// Camera MJPEG frames against libjpeg-turbo's own decode of the same JPEG:
// even and odd sizes give the same I420 planes, sample for sample.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

#include "mjpegdec.h"

namespace {

// A 4:2:0 JPEG of a w x h picture with a pattern in every plane.
std::vector<u8> Jpeg420(int w, int h) {
    // The size_t cast keeps w * h * 3 from overflowing int before the vector is sized.
    std::vector<u8> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            u8* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            // Each channel wraps modulo 256 through the u8 cast; for example x = 100, y = 0 gives
            // 300, stored as 44, so every plane carries a varying pattern.
            p[0] = static_cast<u8>(x * 3 + y);
            p[1] = static_cast<u8>(255 - y * 2);
            p[2] = static_cast<u8>((x ^ y) * 5);
        }
    tjhandle h0 = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long len = 0;
    // The row pitch is w * 3 for packed RGB, with 4:2:0 subsampling at quality 90; libjpeg-turbo
    // allocates out and sets len.
    const int r = tjCompress2(h0, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &len, TJSAMP_420, 90, 0);
    std::vector<u8> jpeg;
    // On failure the vector stays empty, which the test asserts against.
    if (r == 0) jpeg.assign(out, out + len);
    // out belongs to libjpeg-turbo, so it is copied first and then released with tjFree.
    tjFree(out);
    tjDestroy(h0);
    return jpeg;
}

}  // namespace

TEST(MjpegDecode, I420MatchesLibjpegTurboAtEvenAndOddSizes) {
    // Odd widths and heights make the chroma planes round up, which is where a decoder's plane
    // sizes can go wrong.
    for (const auto& [w, h] : {std::pair{320, 240}, std::pair{320, 241}, std::pair{321, 241}, std::pair{321, 240}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const std::vector<u8> jpeg = Jpeg420(w, h);
        ASSERT_FALSE(jpeg.empty());
        // libjpeg-turbo's planes, each at its own (padded) size.
        tjhandle d = tjInitDecompress();
        int pw[3], ph[3];
        std::vector<u8> plane[3];
        unsigned char* planes[3];
        for (int i = 0; i < 3; ++i) {
            // tjPlaneWidth and tjPlaneHeight may pad beyond the visible size, so pw is used as the
            // stride and only the visible region is compared.
            pw[i] = tjPlaneWidth(i, w, TJSAMP_420);
            ph[i] = tjPlaneHeight(i, h, TJSAMP_420);
            plane[i].resize(static_cast<size_t>(pw[i]) * ph[i]);
            planes[i] = plane[i].data();
        }
        ASSERT_EQ(tjDecompressToYUVPlanes(d, jpeg.data(), jpeg.size(), planes, w, pw, h, 0), 0);
        tjDestroy(d);

        CMjpegDecoder dec;
        ASSERT_EQ(dec.Decode(jpeg.data(), jpeg.size(), w, h, VE_FRAME_I420), CMjpegDecoder::MJPEG_OK);
        // Chroma rounds up; 321 x 241 gives 161 x 121, so the expected length is 77361 + 2 * 19481
        // = 116323.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        ASSERT_EQ(dec.Length(), static_cast<u32>(w * h + 2 * cw * ch));
        // The decoder's planes are packed back to back with no padding: Y, then U, then V.
        const u8* out[3] = {dec.Data(), dec.Data() + w * h, dec.Data() + w * h + cw * ch};
        const int ow[3] = {w, cw, cw}, oh[3] = {h, ch, ch};
        for (int i = 0; i < 3; ++i) {
            int wrong = 0;
            for (int y = 0; y < oh[i]; ++y)
                for (int x = 0; x < ow[i]; ++x)
                    wrong += out[i][y * ow[i] + x] != plane[i][static_cast<size_t>(y) * pw[i] + x];
            EXPECT_EQ(wrong, 0) << "plane " << i;
        }
    }
}
