// A camera's MJPEG frame decoded to the channel's picture. Input: a byte
// choosing the picture (type and size, the JPEG's own size among them),
// then the frame. One decoder serves every input, as it serves a camera's
// frames one after another.
#include <cstddef>
#include <cstring>

#include <turbojpeg.h>

#include "mjpegdec.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static CMjpegDecoder dec;
    if (size < 2) return 0;
    const u8 how = data[0];
    const u8* jpeg = data + 1;
    const size_t len = size - 1;
    const int type = how & 1 ? VE_FRAME_RGB24 : VE_FRAME_I420;
    static const int kSizes[][2] = {{0, 0}, {16, 16}, {33, 17}, {320, 240}, {2, 2}, {64, 48}, {8192, 2}, {18, 30}};
    int w = kSizes[(how >> 1) % 8][0], h = kSizes[(how >> 1) % 8][1];
    if (w == 0) {
        // The JPEG's own size, as a camera whose format matches gives it.
        tjhandle t = tjInitDecompress();
        int jw = 0, jh = 0, samp = 0, space = 0;
        const bool ok = t && tjDecompressHeader3(t, jpeg, static_cast<unsigned long>(len), &jw, &jh, &samp, &space) == 0;
        if (t) tjDestroy(t);
        if (!ok || jw > 2048 || jh > 2048) return 0;
        w = jw;
        h = jh;
    }
    if (dec.Decode(jpeg, len, w, h, type) != CMjpegDecoder::MJPEG_OK) return 0;
    const size_t want = type == VE_FRAME_RGB24
                            ? static_cast<size_t>(w) * h * 3
                            : static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    if (dec.Length() != want) __builtin_trap();
    u32 sum = 0;
    for (u32 i = 0; i < dec.Length(); i += 61) sum += dec.Data()[i];
    volatile u32 keep = sum;
    (void)keep;
    return 0;
}
