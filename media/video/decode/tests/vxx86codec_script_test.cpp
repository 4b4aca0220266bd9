// The Media SDK back end against a scripted Media SDK library that decodes
// with libavcodec: pictures as ffmpeg decodes them, the start of decoding,
// the bitstream buffer, the recoveries, and the post-processor.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixture/hwmedia_script.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "vdclips.h"
#include "vxdecode/vxvideodecode.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"
#include "vxx86codec.h"

// Reads the codec's bitstream, the length of its queue, its post-processor and its output-surface
// count, so the tests can check state that the decode calls do not return.
struct VDX86CodecProbe {
    static const mfxBitstream& BS(const CVxX86Codec& c) { return c.m_mfxBS; }
    static size_t Queued(const CVxX86Codec& c) { return c.m_queue.size(); }
    static const CMfxProcessVpp* Vpp(const CVxX86Codec& c) { return c.m_pVpp; }
    static u32 OutSurfaces(const CVxX86Codec& c) { return c.m_dwOutSurfaceNum; }
};

namespace {

// The clips are 320 x 240. Play and the ffmpeg digests both expect exactly kFrames packets and
// pictures per clip.
constexpr int kW = 320, kH = 240, kFrames = 30;
// OR-ed into a frame's kind through VDKind. DecodingStartsWith... shows that it makes a key frame
// decode at once instead of after the fourth frame.
constexpr u8 kAtOnce = 0x20;

// For example, "h264" gives VD_CLIP_DIR + "/clip.h264".
std::string ClipPath(const char* name) { return std::string(VD_CLIP_DIR) + "/clip." + name; }

// The post-processing callback that Make installs. It counts only notices for port -2.
// InjectedErrors reads a non-zero count, together with a second decoder init, as a decoder reset.
int Notice(int port, __tVXFrameInfo*, void* user) {
    if (port == -2) ++*static_cast<int*>(user);
    return 0;
}

// I420 digest of an NV12 picture of the back end.
std::string Nv12Md5(const __tVXFrameInfo& f) {
    // NV12 keeps a w x h Y plane followed by interleaved U/V pairs at quarter resolution. The Y
    // plane is copied as it is and the pairs are split into separate U and V planes, so the digest
    // matches ffmpeg's yuv420p digests. At 320 x 240 that is 76800 Y bytes plus 19200 U and 19200
    // V, 115200 bytes in all.
    const u32 w = f.video.m_wWidth, h = f.video.m_wHeight;
    std::vector<u8> i420(size_t{w} * h * 3 / 2);
    std::memcpy(i420.data(), f.m_pData, size_t{w} * h);
    u8* u = i420.data() + size_t{w} * h;
    u8* v = u + size_t{w / 2} * (h / 2);
    const u8* uv = f.m_pData + size_t{w} * h;
    for (size_t i = 0; i < size_t{w / 2} * (h / 2); ++i) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
    }
    return vdclip::Md5(i420.data(), i420.size());
}

// The fixture shares one scripted library across tests. Its counters live in the library, so every
// test starts from a cleared script and a fresh codec.
class X86Script : public ::testing::Test {
protected:
    void SetUp() override {
        // Dll_StartUp must come before any codec is built, and Dll_CleanUp in TearDown mirrors it.
        Dll_StartUp(nullptr);  // the fixture library beside this program
        if (std::getenv("VD_TEST_LOG")) NexoConfigLog(NEXO_LOG_STDOUT, 31, nullptr, 0, 0);
        { CVxX86Codec load; }  // loads the library through the binding layer
        // RTLD_NOLOAD only finds a library that is already loaded. The throwaway codec above must
        // therefore have loaded it, or the assertion fails. The dlclose below just drops the
        // reference this dlopen added.
        void* self = dlopen((ProgramDir() + "libhwmedia.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(self, nullptr);
        script = reinterpret_cast<PFN_HwmScript>(dlsym(self, kHwmScriptEntry))();
        dlclose(self);
        *script = THwmScript{};
        Make();
    }
    void TearDown() override {
        // The codec is destroyed before Dll_CleanUp, so its teardown still runs against a loaded
        // library.
        codec.reset();
        Dll_CleanUp();
    }
    void Make() {
        // Assigning replaces any earlier codec, which is destroyed. The script is not reset here,
        // which is why DecodingStartsWith... reads nDecodeCalls before it feeds again.
        codec = std::make_unique<CVxX86Codec>();
        // The port number shows up in the saved bitstream's file name, "[4]savebs…".
        codec->m_nPort = 4;
        codec->SetVppCallBack(Notice, &notices);
    }
    static std::string ProgramDir() {
        char buf[4096] = {};
        // readlink does not add a terminator, so n is the length. On failure the string is empty,
        // rfind gives npos, npos + 1 wraps to 0, and the result is "", which leaves a bare library
        // name.
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
        return s.substr(0, s.rfind('/') + 1);
    }
    // Takes every picture the back end has, as digests; checks the copy of
    // the picture on screen (read type 0) against each.
    void Take() {
        // Read type 1 hands over the next picture until the call fails. Each picture is then also
        // copied out with read type 0 into a caller buffer of exactly len bytes (115200 at 320 x
        // 240). The 8 guard bytes of 0xEE must stay untouched.
        __tVXFrameInfo f{};
        while (codec->GetOutputFrame(1, &f) == 0) {
            ASSERT_EQ(f.m_dwFrameType, 111u);
            ASSERT_EQ(f.m_dwKind, 0u);
            const std::string md5 = Nv12Md5(f);
            got.push_back(md5);
            ids.push_back(f.m_dwFrameId);
            const u32 len = u32{f.video.m_wWidth} * f.video.m_wHeight * 3 / 2;
            std::vector<u8> buf(len + 8, 0xEE);
            __tVXFrameInfo c{};
            c.m_pData = buf.data();
            c.m_dwLength = len - 1;  // one byte short: nothing is written
            ASSERT_EQ(codec->GetOutputFrame(0, &c), VD_ERR_PARAM);
            ASSERT_EQ(buf[0], 0xEE);
            c.m_dwLength = len;
            ASSERT_EQ(codec->GetOutputFrame(0, &c), 0);
            ASSERT_EQ(c.m_dwFrameType, 112u);
            // The type 0 copy is I420 (type 112). Its raw bytes therefore hash to the same digest
            // as the NV12 picture after Nv12Md5's conversion.
            ASSERT_EQ(vdclip::Md5(buf.data(), len), md5);
            ASSERT_EQ(buf[len], 0xEE);
        }
    }
    // Feeds a frame, taking pictures while it is refused for a waiting one.
    int Feed(tagRawData& f) {
        // Up to 8 refusals are retried, with the waiting pictures taken in between. A frame still
        // refused after that returns VD_ERR_NOT_TAKEN. The final Take collects the pictures the
        // accepted frame produced.
        int r = 0;
        for (int i = 0; i < 8 && (r = codec->VideoDecodeProcess(&f, 0)) == VD_ERR_NOT_TAKEN; ++i) Take();
        Take();
        return r;
    }
    void Drain() {
        // Read type 3 is called 32 times. "Not taken" and "drained" answers are skipped over, and
        // any other error ends the loop early. Pictures are appended after those that Take
        // collected, in arrival order.
        __tVXFrameInfo f{};
        for (int i = 0; i < 32; ++i) {
            const int r = codec->GetOutputFrame(3, &f);
            if (r == 0) {
                got.push_back(Nv12Md5(f));
                ids.push_back(f.m_dwFrameId);
            } else if (r != VD_ERR_NOT_TAKEN && r != VD_ERR_DRAINED) {
                break;
            }
        }
    }
    std::vector<int> Play(const char* clip, u32 media, size_t from = 0) {
        // EXPECT rather than ASSERT, so a clip with a wrong packet count still plays. Every frame
        // is recorded at 320 x 240 and 25 fps, with its packet index as the id.
        pkts = vdclip::Cut(ClipPath(clip));
        EXPECT_EQ(pkts.size(), static_cast<size_t>(kFrames));
        std::vector<int> results;
        for (size_t i = from; i < pkts.size(); ++i) {
            tagRawData f = vdclip::Record(pkts[i], i, media, kW, kH, 25);
            results.push_back(Feed(f));
        }
        Drain();
        return results;
    }

    // Points into the scripted library. Tests set switches and read counters through it.
    THwmScript* script = nullptr;
    std::unique_ptr<CVxX86Codec> codec;
    int notices = 0;
    std::vector<vdclip::Packet> pkts;
    // got and ids grow in step across Take and Drain, one entry per picture.
    std::vector<std::string> got;
    std::vector<u32> ids;
};

struct ClipCase {
    const char* name;
    u32 media;
};

class X86ScriptClip : public X86Script, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(X86ScriptClip, PicturesEqualFfmpegsInOrderIncludingTheDrainedOnes) {
    // The ffmpeg reference: one I420 digest per frame of the clip.
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath(GetParam().name), "yuv420p");
    ASSERT_EQ(want.size(), static_cast<size_t>(kFrames));
    for (int r : Play(GetParam().name, GetParam().media)) EXPECT_EQ(r, 0);
    EXPECT_EQ(got, want);
    // Frame identities in arrival order, one per picture.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
    EXPECT_EQ(script->nDecodeInits, 1);
    EXPECT_EQ(notices, 0);
}

// The name generator makes the instance names "h264" and "hevc". H.264 is fed as media 106 and
// H.265 as media 111.
INSTANTIATE_TEST_SUITE_P(Clips, X86ScriptClip, ::testing::Values(ClipCase{"h264", 106}, ClipCase{"hevc", 111}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(X86Script, NonKeyFirstFrameInitialisesNothingUntilAKeyFrame) {
    // Packet 1 of the clip is not a key frame, so it goes in before packet 0.
    pkts = vdclip::Cut(ClipPath("h264"));
    ASSERT_FALSE(pkts[1].key);
    tagRawData f = vdclip::Record(pkts[1], 1, 106, kW, kH, 25);
    EXPECT_EQ(codec->VideoDecodeProcess(&f, 0), 0);
    EXPECT_EQ(script->nHeaderCalls, 0);
    EXPECT_EQ(script->nDecodeInits, 0);
    // The next frame finds no decoder: what the first left is dropped.
    tagRawData k = vdclip::Record(pkts[0], 0, 106, kW, kH, 25);
    EXPECT_EQ(codec->VideoDecodeProcess(&k, 0), 0);
    EXPECT_EQ(script->nDecodeInits, 1);
    // After the key frame starts the decoder, the bitstream holds exactly its bytes and one frame
    // is queued. The non-key frame's bytes are gone.
    EXPECT_EQ(VDX86CodecProbe::BS(*codec).DataLength, pkts[0].bytes.size());
    EXPECT_EQ(VDX86CodecProbe::Queued(*codec), 1u);
}

TEST_F(X86Script, DecodingStartsWithTheFourthFrameOrAtOnceWithBit0x20) {
    // Without bit 0x20, the first three frames are only buffered, and the fourth brings the first
    // decode call.
    pkts = vdclip::Cut(ClipPath("h264"));
    for (size_t i = 0; i < 3; ++i) {
        tagRawData f = vdclip::Record(pkts[i], i, 106, kW, kH, 25);
        ASSERT_EQ(codec->VideoDecodeProcess(&f, 0), 0);
    }
    EXPECT_EQ(script->nDecodeCalls, 0);
    tagRawData f = vdclip::Record(pkts[3], 3, 106, kW, kH, 25);
    ASSERT_EQ(codec->VideoDecodeProcess(&f, 0), 0);
    EXPECT_GT(script->nDecodeCalls, 0);

    Make();
    // Make does not clear the script, so the call count is compared with its value before the
    // feed.
    const int before = script->nDecodeCalls;
    tagRawData k = vdclip::Record(pkts[0], 0, 106, kW, kH, 25);
    VDKind(k) |= kAtOnce;
    ASSERT_EQ(codec->VideoDecodeProcess(&k, 0), 0);
    EXPECT_GT(script->nDecodeCalls, before);
}

// A frame of n bytes of the scripted size (the header is not parsed).
tagRawData Blob(std::vector<u8>& bytes, u32 n, u32 id, u8 kind, u16 w = kW, u16 h = kH) {
    // Every byte is the id's low byte, so the test can see where a frame landed in the bitstream.
    // BitstreamHolding... finds byte 4 just after the held frames.
    bytes.assign(n, static_cast<u8>(id));
    tagRawData f{};
    f.m_pbyData = bytes.data();
    f.m_dwDataLen = n;
    f.m_dwMediaType = 106;
    f.m_dwFrameId = id;
    VDKind(f) = kind;
    VDFrameRate(f) = 25;
    f.video.m_wWidth = w;
    f.video.m_wHeight = h;
    return f;
}

TEST_F(X86Script, BitstreamHoldingThreeQuartersDoublesBeforeTheFrameIsAppended) {
    // The scripted header reports 320 x 240. bStall makes the decoder consume nothing, so every
    // frame stays in the bitstream.
    script->wHeaderWidth = kW;
    script->wHeaderHeight = kH;
    script->bStall = true;
    // Three frames of 512 KiB make 1536 KiB held, still inside the initial buffer.
    constexpr u32 kHalfMiB = 512 * 1024;
    std::vector<u8> a, b, c, d;
    tagRawData f1 = Blob(a, kHalfMiB, 1, 0), f2 = Blob(b, kHalfMiB, 2, 1), f3 = Blob(c, kHalfMiB, 3, 1);
    for (tagRawData* f : {&f1, &f2, &f3}) ASSERT_EQ(codec->VideoDecodeProcess(f, 0), 0);
    const mfxBitstream& bs = VDX86CodecProbe::BS(*codec);
    ASSERT_EQ(bs.MaxLength, CVxX86Codec::kBitstreamInit);
    ASSERT_EQ(bs.DataLength, 3 * kHalfMiB);
    tagRawData f4 = Blob(d, 600 * 1024, 4, 1);
    codec->VideoDecodeProcess(&f4, 0);
    // The fourth frame, 600 KiB, makes the buffer double. The held data moves to offset 0 and the
    // frame follows it, 2136 KiB in all.
    EXPECT_EQ(bs.MaxLength, 2 * CVxX86Codec::kBitstreamInit);
    EXPECT_EQ(bs.DataOffset, 0u);
    EXPECT_EQ(bs.DataLength, 3 * kHalfMiB + 600 * 1024);
    EXPECT_EQ(bs.Data[3 * kHalfMiB], 4);  // the new frame after the held ones
}

TEST_F(X86Script, StuckBitstreamGives41AndWithTheSwitchWritesItFirst) {
    script->wHeaderWidth = kW;
    script->wHeaderHeight = kH;
    script->bStall = true;
    // The pid keeps parallel runs in separate directories. The working directory is changed so the
    // saved file lands there.
    const std::string dir = testing::TempDir() + "x86savebs_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    EXPECT_EQ(nexosavebs(1), 1);
    std::vector<u8> a, b, c;
    // 600 + 600 KiB are held. The 900 KiB frame is the one that does not fit.
    tagRawData f1 = Blob(a, 600 * 1024, 1, 0), f2 = Blob(b, 600 * 1024, 2, 1), f3 = Blob(c, 900 * 1024, 3, 1);
    ASSERT_EQ(codec->VideoDecodeProcess(&f1, 0), 0);
    ASSERT_EQ(codec->VideoDecodeProcess(&f2, 0), 0);
    // The frame does not fit and nothing is taken: offered again, then given up.
    EXPECT_EQ(codec->VideoDecodeProcess(&f3, 0), VD_ERR_NOT_TAKEN);
    // The second refusal gives up. The bitstream is emptied, and with the switch on it is first
    // written to one file of exactly the 1200 KiB held.
    EXPECT_EQ(codec->VideoDecodeProcess(&f3, 0), VD_ERR_NEED_KEY);
    nexosavebs(0);
    EXPECT_EQ(VDX86CodecProbe::BS(*codec).DataLength, 0u);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    // The old directory is restored before any ASSERT can end the test, so a failure does not
    // leave it changed.
    std::filesystem::current_path(cwd);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("[4]savebs", 0), 0u) << files[0];
    EXPECT_EQ(std::filesystem::file_size(files[0]), 1200u * 1024);
    std::filesystem::remove_all(dir);
}

TEST_F(X86Script, WaitingPictureRefusesTheNextFrame) {
    pkts = vdclip::Cut(ClipPath("h264"));
    // Frames are fed without taking any picture until one is refused.
    int r = 0;
    size_t i = 0;
    for (; i < pkts.size() && r == 0; ++i) {
        tagRawData f = vdclip::Record(pkts[i], i, 106, kW, kH, 25);
        r = codec->VideoDecodeProcess(&f, 0);
    }
    EXPECT_EQ(r, VD_ERR_NOT_TAKEN);
    // i is incremented once more after the refused frame, so 5 means packet index 4 was refused.
    EXPECT_EQ(i, 5u);  // the fourth decoded one picture, the fifth waits for it to go
}

// A picture waiting to be shown is copied out of its surface once: peeking
// it again and taking it hand over that copy as it is (marked here by the
// test), and the next picture is copied afresh, as ffmpeg decodes it.
TEST_F(X86Script, WaitingPictureIsCopiedOnceForItsPeeksAndTake) {
    // The feeding loop stops at the first refusal. i - 1 is then the refused packet, which goes in
    // again after the take.
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    pkts = vdclip::Cut(ClipPath("h264"));
    size_t i = 0;
    for (int r = 0; i < pkts.size() && r == 0; ++i) {
        tagRawData f = vdclip::Record(pkts[i], i, 106, kW, kH, 25);
        r = codec->VideoDecodeProcess(&f, 0);
    }
    __tVXFrameInfo peek{};
    ASSERT_EQ(codec->GetOutputFrame(2, &peek), 0);
    EXPECT_EQ(Nv12Md5(peek), want[0]);
    // Flips the first byte of the copy that was handed out. A fresh copy from the surface would
    // lose the mark.
    const u8 marked = peek.m_pData[0] ^= 0xFF;
    // Two more peeks (type 2) and one take (type 1) must all return the same buffer, mark and
    // frame id.
    for (int type : {2, 2, 1}) {
        SCOPED_TRACE(type);
        __tVXFrameInfo again{};
        ASSERT_EQ(codec->GetOutputFrame(type, &again), 0);
        EXPECT_EQ(again.m_pData, peek.m_pData);
        EXPECT_EQ(again.m_pData[0], marked);  // not copied again
        EXPECT_EQ(again.m_dwFrameId, peek.m_dwFrameId);
    }
    // The refused frame goes in now; the next picture is a new copy.
    tagRawData f = vdclip::Record(pkts[i - 1], i - 1, 106, kW, kH, 25);
    // Accepted now, because the waiting picture was taken.
    ASSERT_EQ(codec->VideoDecodeProcess(&f, 0), 0);
    __tVXFrameInfo next{};
    ASSERT_EQ(codec->GetOutputFrame(2, &next), 0);
    EXPECT_EQ(Nv12Md5(next), want[1]);
}

struct InjectCase {
    int status;
    int result;        // of the frame that meets it
    bool reset;        // the decoder is reset
};

TEST_F(X86Script, InjectedErrorsTakeTheirRecoveries) {
    // Four statuses reset the decoder and decoding goes on with result 0. An allocation failure
    // causes no reset and returns VD_ERR_NOMEM for the frame that meets it.
    const InjectCase cases[] = {
        {MFX_ERR_DEVICE_FAILED, 0, true}, {MFX_ERR_DEVICE_LOST, 0, true}, {MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, 0, true},
        {MFX_ERR_UNKNOWN, 0, true},       {MFX_ERR_MEMORY_ALLOC, VD_ERR_NOMEM, false},
    };
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    for (const InjectCase& c : cases) {
        SCOPED_TRACE(c.status);
        *script = THwmScript{};
        Make();
        notices = 0;
        got.clear();
        script->anInject[0] = c.status;
        script->nInjectCount = 1;
        script->nInjectAfter = 3;  // in the third frame's decoding
        const std::vector<int> results = Play("h264", 106);
        EXPECT_EQ(script->nInjected, 1);
        // A zero result must hold for all 30 frames. VD_ERR_NOMEM must come exactly once.
        EXPECT_EQ(std::count(results.begin(), results.end(), c.result), c.result ? 1 : kFrames) << c.status;
        EXPECT_EQ(notices >= 1, c.reset);
        EXPECT_EQ(script->nDecodeInits >= 2, c.reset);
        // Decoding goes on: from the next key frame (12) on, every picture is ffmpeg's.
        ASSERT_GE(got.size(), want.size() - 12);
        const std::vector<std::string> tail(want.begin() + 12, want.end());
        // Only the last 18 pictures are compared, packets 12 to 29. Pictures lost or repeated
        // around the error do not count.
        EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(tail.size()), got.end()), tail);
    }
}

TEST_F(X86Script, H265WithoutItsPluginIsAHardwareFailure) {
    // The script refuses the plugin that H.265 needs.
    script->bRefusePlugin = true;
    pkts = vdclip::Cut(ClipPath("hevc"));
    tagRawData f = vdclip::Record(pkts[0], 0, 111, kW, kH, 25);
    EXPECT_EQ(codec->VideoDecodeProcess(&f, 0), VD_ERR_HW);
    EXPECT_EQ(script->nDecodeInits, 0);
    // H.264 needs none.
    pkts = vdclip::Cut(ClipPath("h264"));
    tagRawData g = vdclip::Record(pkts[0], 0, 106, kW, kH, 25);
    // The same codec then starts H.264, so the refusal does not block a later stream.
    EXPECT_EQ(codec->VideoDecodeProcess(&g, 0), 0);
    EXPECT_EQ(script->nDecodeInits, 1);
}

TEST_F(X86Script, A4KStreamAsksTheMemoryTestFor23Blocks) {
    // Each row is a header size and the log line it must produce. Capturing needs the log on
    // stdout at level 3, and the log is switched off afterwards.
    struct {
        u16 w, h;
        const char* need;
    } const rows[] = {{3840, 2160, "nDecodeNeedVirtual: 299"}, {1920, 1080, "nDecodeNeedVirtual: 104"}};
    for (const auto& r : rows) {
        Make();
        script->wHeaderWidth = r.w;
        script->wHeaderHeight = r.h;
        std::vector<u8> a;
        tagRawData f = Blob(a, 100, 1, 0, r.w, r.h);
        ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
        testing::internal::CaptureStdout();
        codec->VideoDecodeProcess(&f, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        NexoConfigLog(NEXO_LOG_OFF, 0, nullptr, 0, 0);
        EXPECT_NE(out.find(r.need), std::string::npos) << out;
    }
}

struct ScreenText {
    // The log task writes from its own thread, so the text is appended and read under the mutex.
    std::mutex mx;
    std::string text;
    static void Sink(const char* p, u32 n, void* ctx) {
        auto* s = static_cast<ScreenText*>(ctx);
        std::lock_guard<std::mutex> g(s->mx);
        s->text.append(p, n);
    }
    // Lines of one surface each so far (the platform prints its own too).
    size_t SurfaceLines() {
        std::lock_guard<std::mutex> g(mx);
        size_t lines = 0;
        // at is advanced by one after each match so the same match is not counted twice. Surface
        // lines are told apart only by their "\t surface[" prefix.
        for (size_t at = 0; (at = text.find("\t surface[", at)) != std::string::npos; ++at) ++lines;
        return lines;
    }
};

TEST_F(X86Script, SurfaceStatisPrintsOneLinePerSurface) {
    ASSERT_TRUE(ZepInit(FALSE, 2520, "vdhost", 512, 1024));
    ScreenText screen;
    ZepSetScreenSink(&ScreenText::Sink, &screen);
    pkts = vdclip::Cut(ClipPath("h264"));
    for (size_t i = 0; i < 4; ++i) {
        tagRawData f = vdclip::Record(pkts[i], i, 106, kW, kH, 25);
        Feed(f);
    }
    // After four frames, the surfaces are the library's suggestion plus one.
    const u32 n = VDX86CodecProbe::OutSurfaces(*codec);
    ASSERT_EQ(n, script->wSuggested + 1u);
    EXPECT_EQ(codec->ShowSurfaceStatis(), 0);
    // The log task prints on its own thread: generous time on a loaded machine.
    for (int i = 0; i < 2000 && screen.SurfaceLines() < n; ++i) usleep(10000);
    ZepSetScreenSink(nullptr, nullptr);
    ZepQuit();
    EXPECT_EQ(screen.SurfaceLines(), n) << screen.text;
    std::lock_guard<std::mutex> g(screen.mx);
    EXPECT_NE(screen.text.find("all surface num " + std::to_string(n) + ";"), std::string::npos) << screen.text;
}

// ------------------------------------------------------------------ post-processing

TEST(X86VppValues, AdjustmentFormulas) {
    // The values are compared exactly as doubles. Inputs run from -256 to 255, giving brightness
    // -100..100, hue -180..180 and contrast/saturation 0..18. Zero or less gives 0 contrast,
    // except that 0 itself gives 1.
    struct {
        i32 v;
        double brightness, contrast, hue;
    } const rows[] = {
        {255, 100, 18, 180}, {128, 50, 13, 90}, {1, 0, 9, 0},    {0, 0, 1, 0},
        {-1, -1, 0, -1},     {-128, -50, 0, -90}, {-256, -100, 0, -180},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(CMfxProcessVpp::Brightness(r.v), r.brightness) << r.v;
        EXPECT_EQ(CMfxProcessVpp::ContrastOrSaturation(r.v), r.contrast) << r.v;
        EXPECT_EQ(CMfxProcessVpp::Hue(r.v), r.hue) << r.v;
    }
}

class X86Vpp : public X86Script {
protected:
    // Post-processing as a stream hands it over before every frame.
    void Select(const TModuConfig& m, u32 flags) {
        // The block points at the configuration's nDenoise field. The flags choose which of its
        // adjustments are applied.
        const TVxCodecOutParam p{0, nullptr, 4, &m.nDenoise, flags};
        ASSERT_EQ(codec->SetParam(0, &p), 0);
    }
};

TEST_F(X86Vpp, SelectionBecomesTheSdkParameters) {
    // 51 and 102 come out as the denoise factor 20 and the detail factor 40, both 100/255 of the
    // input. 128, -128, 255 and -256 match the formula table's 50, 0, 18 and -180.
    const TModuConfig m{51, 102, 1, 2, 128, -128, 255, -256};
    Select(m, VD_MODU_DENOISE | VD_MODU_SHARPEN | VD_MODU_ADJUST | VD_MODU_FRC);
    pkts = vdclip::Cut(ClipPath("h264"));
    tagRawData f = vdclip::Record(pkts[0], 0, 106, kW, kH, 30);
    // 30 fps in, 60 fps out under frame-rate conversion.
    f.video.m_byFrameRate = 30;
    ASSERT_EQ(codec->VideoDecodeProcess(&f, 0), 0);
    const CMfxProcessVpp* vpp = VDX86CodecProbe::Vpp(*codec);
    ASSERT_TRUE(vpp && vpp->Initialised());
    const mfxVideoParam& p = vpp->Param();
    EXPECT_EQ(p.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    EXPECT_EQ(p.vpp.In.FrameRateExtN, 30u);
    EXPECT_EQ(p.vpp.In.FrameRateExtD, 1u);
    EXPECT_EQ(p.vpp.Out.FrameRateExtN, 60u);
    EXPECT_EQ(p.vpp.In.Width, 320);
    EXPECT_EQ(p.vpp.In.Height, 240);
    EXPECT_EQ(p.vpp.In.CropW, kW);
    EXPECT_EQ(p.vpp.Out.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
    // Five extension buffers: the do-not-use list first, then one per selected algorithm, in the
    // same order as the list.
    ASSERT_EQ(p.NumExtParam, 5);
    const auto* dnu = reinterpret_cast<const mfxExtVPPDoNotUse*>(p.ExtParam[0]);
    ASSERT_EQ(dnu->Header.BufferId, static_cast<mfxU32>(MFX_EXTBUFF_VPP_DONOTUSE));
    ASSERT_EQ(dnu->NumAlg, 4u);
    EXPECT_EQ(dnu->AlgList[0], MFX_MAKEFOURCC('D', 'N', 'I', 'S'));
    EXPECT_EQ(dnu->AlgList[1], static_cast<mfxU32>(MFX_EXTBUFF_VPP_FRAME_RATE_CONVERSION));
    EXPECT_EQ(dnu->AlgList[2], static_cast<mfxU32>(MFX_EXTBUFF_VPP_DETAIL));
    EXPECT_EQ(dnu->AlgList[3], static_cast<mfxU32>(MFX_EXTBUFF_VPP_PROCAMP));
    EXPECT_EQ(reinterpret_cast<const TMfxExtDenoise*>(p.ExtParam[1])->DenoiseFactor, 20);
    EXPECT_EQ(reinterpret_cast<const mfxExtVPPFrameRateConversion*>(p.ExtParam[2])->Algorithm, 4);
    EXPECT_EQ(reinterpret_cast<const mfxExtVPPDetail*>(p.ExtParam[3])->DetailFactor, 40);
    const auto* amp = reinterpret_cast<const mfxExtVPPProcAmp*>(p.ExtParam[4]);
    EXPECT_EQ(amp->Brightness, 50);
    EXPECT_EQ(amp->Saturation, 0);
    EXPECT_EQ(amp->Contrast, 18);
    EXPECT_EQ(amp->Hue, -180);
    // Output surfaces doubled for the conversion.
    EXPECT_EQ(vpp->SurfaceCount(), 2u * script->wVppSuggested);
}

TEST_F(X86Vpp, FrameRateConversionShowsTwiceThePictures) {
    const TModuConfig m{0, 0, 1, 0, 0, 0, 0, 0};
    Select(m, VD_MODU_FRC);
    // The first three post-processing calls report the device busy. The count read back shows that
    // each was retried.
    script->nVppBusy = 3;  // the device is busy at first
    const std::vector<std::string> want = vdclip::FrameMd5(ClipPath("h264"), "yuv420p");
    Play("h264", 106);
    EXPECT_EQ(script->nVppBusySeen, 3);
    std::string seq;
    for (u32 id : ids) seq += std::to_string(id) + " ";
    // seq puts the picture ids into the failure message.
    ASSERT_EQ(got.size(), 2 * want.size()) << seq;
    // Conversion shows each ffmpeg picture twice in a row, so picture i is at 2i and 2i + 1.
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[2 * i], want[i]) << i;
        EXPECT_EQ(got[2 * i + 1], want[i]) << i;
    }
}

TEST_F(X86Vpp, VppCloseDrainsAndResets) {
    const TModuConfig m{0, 0, 1, 0, 0, 0, 0, 0};
    Select(m, VD_MODU_FRC);
    pkts = vdclip::Cut(ClipPath("h264"));
    // Six frames are enough to start the post-processor, which Initialised checks.
    for (size_t i = 0; i < 6; ++i) {
        tagRawData f = vdclip::Record(pkts[i], i, 106, kW, kH, 25);
        Feed(f);
    }
    const CMfxProcessVpp* vpp = VDX86CodecProbe::Vpp(*codec);
    ASSERT_TRUE(vpp->Initialised());
    // The same post-processor object is inspected after closing. It is kept, with no surfaces and
    // cleared parameters, and the library sees one close.
    EXPECT_EQ(codec->VppClose(), 0);
    EXPECT_FALSE(vpp->Initialised());
    EXPECT_EQ(vpp->SurfaceCount(), 0u);
    EXPECT_EQ(vpp->Param().IOPattern, 0);
    EXPECT_EQ(script->nVppCloses, 1);
}

}  // namespace
