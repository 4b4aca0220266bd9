// The software back end against the scripted codec library: sequence
// numbers, the frame-information table, flush mode, the pending picture,
// output buffer sizing and the snapshot copy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fixture/vxcodec_script.h"
#include "nexort/dllmanage.h"
#include "vdharness.h"
#include "vxsoftcodec.h"

// Reads and sets private members of CVxSoftCodec, so the tests can start the sequence counter near
// its top and look at the output buffer and the pending flag.
struct VDSoftCodecProbe {
    static void SetSequence(CVxSoftCodec& c, u32 v) { c.m_dwSequence = v; }
    static u32 Sequence(const CVxSoftCodec& c) { return c.m_dwSequence; }
    static u32 OutSize(const CVxSoftCodec& c) { return c.m_dwOutSize; }
    static const u8* Out(const CVxSoftCodec& c) { return c.m_lpOut.get(); }
    static int Pending(const CVxSoftCodec& c) { return c.m_bPending; }
};

namespace {

// The frame kind that asks the codec to flush; the reverse-play tests give their end frame the
// same value.
constexpr u8 kEnd = 0x80;

// A frame of the harness with the media type and raw time stamp set; len 0
// gives a frame without data.
struct Input : vdtest::Frame {
    Input(u32 id, u8 kind, u16 w = 352, u16 h = 288, u32 media = 106, u32 len = 64)
        : vdtest::Frame(id, kind, 7, w, h, len) {
        raw.m_dwMediaType = media;
        // Id 1 gives 1040, the media time stamp the picture of frame 1 carries at 851.
        raw.m_qwRawTimeStamp = u64{id} * 40 + 1000;
        if (len == 0) raw.m_pbyData = nullptr;
    }
};

class SoftCodecScript : public ::testing::Test {
protected:
    // Opening and closing a decoder makes the binding layer load the library; only then can dlopen
    // with RTLD_NOLOAD find it. The script is reset to its defaults so that no test sees another's
    // settings.
    void SetUp() override {
        Dll_StartUp(nullptr);  // the fixture library beside this program
        // Loads the library through the binding layer, then reaches its control.
        HVXCODEC h = nullptr;
        TVxDecParam p{};
        VideoUnitDecoderOpen(&h, &p, nullptr);
        VideoUnitDecoderClose(h);
        // RTLD_NOLOAD returns a handle only for a library already loaded and loads no second copy.
        void* self = dlopen((ProgramDir() + "libvxcodec.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(self, nullptr);
        script = reinterpret_cast<PFN_VxcScript>(dlsym(self, kVxcScriptEntry))();
        // Drops only the reference added by dlopen; the library stays loaded by the binding layer.
        dlclose(self);
        *script = TVxcScript{};
        codec.m_nPort = 3;
    }
    void TearDown() override {
        owned.reset();  // closes its decoder while the library is loaded
        Dll_CleanUp();
    }
    static std::string ProgramDir() {
        char buf[4096] = {};
        // readlink writes no terminating zero, so its count is used as the length; on failure the
        // string is empty, rfind gives npos, npos + 1 is 0 and the result is empty.
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
        return s.substr(0, s.rfind('/') + 1);
    }
    int Decode(u32 id, u8 kind = 1, u16 w = 352, u16 h = 288) {
        Input in(id, kind, w, h);
        return codec.VideoDecodeProcess(&in.raw, 0);
    }
    // Takes the pending picture as the stream does (peek, then take).
    bool Take(__tVXFrameInfo* pic) {
        if (codec.GetOutputFrame(2, pic) != 0) return false;
        __tVXFrameInfo t{};
        // The take's own picture goes into t and is dropped; the caller keeps the peeked one.
        return codec.GetOutputFrame(1, &t) == 0;
    }

    TVxcScript* script = nullptr;
    std::unique_ptr<CVxSoftCodec> owned = std::make_unique<CVxSoftCodec>();
    CVxSoftCodec& codec = *owned;
};

// The first decode opens the library with the frame's size, a UV stride of half the Y stride, and
// a thread extension of tag 105 asking for 2 threads.
TEST_F(SoftCodecScript, OpenRecordAndThreadExtension) {
    ASSERT_EQ(Decode(1, 0), 0);
    const TVxDecParam& p = script->tLastOpen;
    EXPECT_EQ(p.u32DecType, 3u);
    EXPECT_EQ(p.l32DecMaxWidth, 352);
    EXPECT_EQ(p.l32OutHeight, 288);
    EXPECT_EQ(p.l32OutYStride, 352);
    EXPECT_EQ(p.l32OutUVStride, 176);
    EXPECT_EQ(p.l32OutYUVType, 420);
    EXPECT_EQ(p.l32OutIsInterlace, 1);
    EXPECT_EQ(p.l32ImageQuality, 1);
    ASSERT_TRUE(script->bLastExt);
    EXPECT_EQ(script->tLastExt.dwTag, 105u);
    EXPECT_EQ(script->tLastExt.dwThreadCount, 2u);
    // The same format keeps the decoder; a thread setting re-opens it.
    __tVXFrameInfo pic{};
    // The picture has to be taken before the next decode, or that decode is refused.
    ASSERT_TRUE(Take(&pic));
    ASSERT_EQ(Decode(2), 0);
    EXPECT_EQ(script->nOpens, 1);
    ASSERT_TRUE(Take(&pic));
    // The second value reaches the library as the thread count, 3 at 808; the change closes the
    // decoder and opens it again on the next decode.
    const u32 threads[2] = {1, 3};
    ASSERT_EQ(codec.SetParam(5, threads), 0);
    ASSERT_EQ(Decode(3), 0);
    EXPECT_EQ(script->nOpens, 2);
    EXPECT_EQ(script->nCloses, 1);
    EXPECT_EQ(script->tLastExt.dwThreadCount, 3u);
}

// The counter holds the last number sent: from 0xFFFFFFFD the next frame goes out as 0xFFFFFFFE
// and the one after as 1, so neither all ones nor 0 is sent. Pictures still find their frames
// across the wrap.
TEST_F(SoftCodecScript, SequenceCounterSkipsAllOnes) {
    __tVXFrameInfo pic{};
    // Sixteen frames fill the table; the next entry is 0 again.
    for (u32 id = 1; id <= 16; ++id) {
        ASSERT_EQ(Decode(id, id == 1 ? 0 : 1), 0);
        ASSERT_TRUE(Take(&pic));
    }
    VDSoftCodecProbe::SetSequence(codec, 0xFFFFFFFD);
    ASSERT_EQ(Decode(17), 0);
    EXPECT_EQ(script->dwLastSeq, 0xFFFFFFFEu);
    ASSERT_TRUE(Take(&pic));
    EXPECT_EQ(pic.m_dwFrameId, 17u);
    ASSERT_EQ(Decode(18), 0);
    EXPECT_EQ(script->dwLastSeq, 1u);
    ASSERT_TRUE(Take(&pic));
    EXPECT_EQ(pic.m_dwFrameId, 18u);
}

// With n frames in flight the oldest picture comes out on the n-th decode;
// at 17 its table entry was taken by the 17th frame and it is dropped.
TEST_F(SoftCodecScript, SeventeenthFrameInFlightOverwritesEntryZero) {
    // With a delay of n - 1 the library holds every frame until the n-th decode. At 16 the picture
    // of frame 1 comes out with its table data; at 17 the sixteen-entry table gave entry 0 to
    // frame 17, so no picture is pending.
    for (u32 inFlight : {16u, 17u}) {
        script->dwDelay = inFlight - 1;
        CVxSoftCodec fresh;
        __tVXFrameInfo pic{};
        for (u32 id = 1; id < inFlight; ++id) {
            Input in(id, id == 1 ? 0 : 1);
            ASSERT_EQ(fresh.VideoDecodeProcess(&in.raw, 0), 0) << id;
            EXPECT_NE(fresh.GetOutputFrame(2, &pic), 0) << id;
        }
        Input last(inFlight, 1);
        ASSERT_EQ(fresh.VideoDecodeProcess(&last.raw, 0), 0);
        if (inFlight == 17) {
            EXPECT_EQ(VDSoftCodecProbe::Pending(fresh), 0);
            EXPECT_EQ(fresh.GetOutputFrame(2, &pic), VD_ERR_NO_PICTURE);
            continue;
        }
        ASSERT_EQ(fresh.GetOutputFrame(2, &pic), 0);
        EXPECT_EQ(pic.m_dwFrameId, 1u);
        EXPECT_EQ(pic.m_qwNetTimeStamp, 40u);
        EXPECT_EQ(pic.m_qwMediaTimeStamp, 1040u);
        EXPECT_EQ(pic.video.m_wFrameRate, 25);
        EXPECT_EQ(pic.video.m_wFrameFlags, 0);
        EXPECT_EQ(pic.m_dwFrameType, 112u);
        // 152064 bytes, a 4:2:0 picture of 352 by 288.
        EXPECT_EQ(pic.m_dwLength, 352u * 288 * 3 / 2);
        EXPECT_EQ(pic.m_pData[0], 1);  // the scripted picture of sequence 1
    }
}

TEST_F(SoftCodecScript, FlushWithoutDataAndFramesWithoutData) {
    // With a delay of 1 the first picture stays in the library until the flush. A kind-0 frame
    // without data is refused with VD_ERR_NULL; a flush without data is accepted and brings out
    // picture 1, and a second flush with nothing held answers VD_ERR_NO_PICTURE.
    script->dwDelay = 1;
    ASSERT_EQ(Decode(1, 0), 0);
    Input noData(2, 0, 352, 288, 106, 0);
    EXPECT_EQ(codec.VideoDecodeProcess(&noData.raw, 0), VD_ERR_NULL);
    Input flush(0, kEnd, 352, 288, 106, 0);
    EXPECT_EQ(codec.VideoDecodeProcess(&flush.raw, 0), 0);
    __tVXFrameInfo pic{};
    ASSERT_TRUE(Take(&pic));
    EXPECT_EQ(pic.m_dwFrameId, 1u);
    EXPECT_EQ(codec.VideoDecodeProcess(&flush.raw, 0), VD_ERR_NO_PICTURE);
}

TEST_F(SoftCodecScript, PendingPictureRefusesTheNextFrame) {
    ASSERT_EQ(Decode(1, 0), 0);
    const int calls = script->nProcess;
    // A picture not yet taken makes the next decode fail before the library is called.
    EXPECT_EQ(Decode(2), VD_ERR_NOT_TAKEN);
    EXPECT_EQ(script->nProcess, calls);  // not given to the decoder
    __tVXFrameInfo pic{};
    ASSERT_TRUE(Take(&pic));
    EXPECT_EQ(Decode(2), 0);
}

// The buffer holds 1920*1080*3/2 bytes for 1080p and shrinks on a smaller format. At 352 by 288 it
// holds 622080 bytes, which is 720*576*3/2, so a 720 by 576 frame after it fits: the same
// 16-byte-aligned buffer is kept.
TEST_F(SoftCodecScript, OutputBufferSizing) {
    __tVXFrameInfo pic{};
    ASSERT_EQ(Decode(1, 0, 1920, 1080), 0);
    EXPECT_EQ(VDSoftCodecProbe::OutSize(codec), 3110400u);
    ASSERT_TRUE(Take(&pic));
    ASSERT_EQ(Decode(2, 0, 352, 288), 0);
    EXPECT_EQ(VDSoftCodecProbe::OutSize(codec), 622080u);
    ASSERT_TRUE(Take(&pic));
    const u8* before = VDSoftCodecProbe::Out(codec);
    ASSERT_EQ(Decode(3, 0, 720, 576), 0);
    EXPECT_EQ(VDSoftCodecProbe::OutSize(codec), 622080u);
    EXPECT_EQ(VDSoftCodecProbe::Out(codec), before);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(before) % 16, 0u);
}

// The snapshot (mode 0) works only after a peek and stays available after the picture has been
// taken. A buffer one byte short answers 1 and is left unwritten; an exact one receives the whole
// picture, its length and its id.
TEST_F(SoftCodecScript, SnapshotCopiesOnlyIntoARoomyBuffer) {
    std::vector<u8> buf(352 * 288 * 3 / 2, 0xEE);
    __tVXFrameInfo out{};
    out.m_pData = buf.data();
    out.m_dwLength = static_cast<u32>(buf.size());
    EXPECT_EQ(codec.GetOutputFrame(0, &out), VD_ERR_NO_PICTURE);  // nothing peeked yet
    ASSERT_EQ(Decode(7, 0), 0);
    __tVXFrameInfo pic{};
    ASSERT_TRUE(Take(&pic));
    out.m_dwLength = static_cast<u32>(buf.size()) - 1;
    EXPECT_EQ(codec.GetOutputFrame(0, &out), 1);
    EXPECT_EQ(buf[0], 0xEE);
    out.m_dwLength = static_cast<u32>(buf.size());
    ASSERT_EQ(codec.GetOutputFrame(0, &out), 0);
    EXPECT_EQ(out.m_dwFrameId, 7u);
    EXPECT_EQ(out.m_dwLength, buf.size());
    EXPECT_EQ(buf[0], 1);  // the scripted picture of sequence 1
    EXPECT_EQ(buf.back(), 1);
}

// Some open failures are answered with 6 and others passed through; the second and third rows
// differ only in media type, so the same code can go either way. Media type 96 is refused with
// 1001.
TEST_F(SoftCodecScript, OpenFailureIsClassified) {
    struct Case {
        int openResult;
        u32 media;
        int want;
    } cases[] = {
        {static_cast<int>(0xA0400016), 106, 6},
        {static_cast<int>(0xA1C00050), 106, 6},
        {static_cast<int>(0xA1C00050), 111, static_cast<int>(0xA1C00050)},
        {static_cast<int>(0xA480002C), 111, 6},
        {static_cast<int>(VXDEC_ERR_TYPE), 107, static_cast<int>(VXDEC_ERR_TYPE)},
    };
    for (const Case& c : cases) {
        script->nOpenResult = c.openResult;
        CVxSoftCodec fresh;
        Input in(1, 0, 352, 288, c.media);
        // The open code is printed in hex when a row fails.
        EXPECT_EQ(fresh.VideoDecodeProcess(&in.raw, 0), c.want) << std::hex << c.openResult;
    }
    CVxSoftCodec other;
    Input bad(1, 0, 352, 288, 96);
    EXPECT_EQ(other.VideoDecodeProcess(&bad.raw, 0), 1001);
}

}  // namespace
