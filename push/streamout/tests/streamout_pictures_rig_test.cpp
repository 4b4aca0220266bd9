// Pictures of several NAL units and pictures sent out of presentation order,
// published to the rig's nginx-rtmp and read back from its recording.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "flv.h"
#include "platform/clock.h"
#include "publish_helpers.h"
#include "testing/rigenv.h"
#include "testing/wait.h"

namespace {

// x264 streams of 50 pictures at 25 fps, each with a delimiter in front and its
// parameter sets on every key frame.
struct TCase {
    const char* name;
    const char* x264;  // encoder options
};
const TCase kCases[] = {
    {"slices", "-bf 0 -x264-params slices=4:aud=1:repeat-headers=1"},          // 4 slices a picture
    {"sei", "-bf 0 -x264-params pic-struct=1:aud=1:repeat-headers=1"},         // a timing SEI on every picture
    {"bframes", "-bf 3 -x264-params b-pyramid=normal:aud=1:repeat-headers=1"},  // decode order is not presentation order
};
constexpr int kFps = 25;
constexpr size_t kPictures = 50;

struct TVideoTag {
    u32 dts;
    i32 cts;
};

// Pictures of an Annex B file, cut in front of each delimiter; what comes
// before the first delimiter belongs to the first picture.
std::vector<rig::TMediaFrame> SplitPictures(const std::string& file) {
    const auto d = rig::ReadFile(file);
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == sio::NAL_AUD)
            starts.push_back(starts.empty() ? 0 : i > 0 && d[i - 1] == 0 ? i - 1 : i);
    std::vector<rig::TMediaFrame> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        rig::TMediaFrame f;
        f.video = true;
        f.data.assign(d.begin() + starts[k], d.begin() + (k + 1 < starts.size() ? starts[k + 1] : d.size()));
        sio::WalkNalus(f.data.data(), static_cast<u32>(f.data.size()), [&](const sio::TNalu& n) {
            f.key = f.key || n.type == sio::NAL_SLICE_IDR;
            return true;
        });
        out.push_back(std::move(f));
    }
    return out;
}

// The video tags (AVC pictures, not the sequence header) of an FLV file.
std::vector<TVideoTag> PictureTags(const std::string& file) {
    const auto d = rig::ReadFile(file);
    std::vector<TVideoTag> out;
    if (d.size() < 13) return out;
    for (size_t at = 13; at + 11 <= d.size();) {
        const u32 size = sio::GetBE24(&d[at + 1]);
        if (at + 11 + size > d.size()) break;
        const u32 ts = sio::GetBE24(&d[at + 4]) | u32(d[at + 7]) << 24;
        if (d[at] == 9 && size >= 5 && d[at + 12] == 1)
            out.push_back({ts, static_cast<i32>(sio::GetBE24(&d[at + 13]) << 8) >> 8});
        at += 11 + size + 4;
    }
    return out;
}

// The md5 of each decoded picture, in output order; *pErrors gets what the
// decoder complained of (through errFile).
std::vector<std::string> PictureMd5s(const std::string& file, const std::string& errFile, std::string* pErrors) {
    int st = -1;
    std::istringstream in(rig::Run("ffmpeg -nostdin -v error -i " + file + " -map 0:v -f framemd5 - 2>" + errFile, &st));
    *pErrors = rig::Run("cat " + errFile);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    if (st != 0) out.clear();
    return out;
}

class StreamOutPictures : public ::testing::TestWithParam<TCase> {
protected:
    static void SetUpTestSuite() {
        SIO_Init();
        s_dir = rig::MakeTempDir("streamout-pic");
    }
    static void TearDownTestSuite() { rig::Run("rm -rf " + s_dir); }
    static std::string s_dir;
};
std::string StreamOutPictures::s_dir;

// Each picture is one video message whatever its NAL units; tag times are
// decode times, the composition time carries presentation minus decode; the
// recording decodes without an error into the source's pictures.
TEST_P(StreamOutPictures, EveryPictureIsOneTagAndDecodesAsTheSource) {
    const TCase& c = GetParam();
    const std::string url = rig::Var("ZORB_RTMP_URL");
    if (url.empty()) GTEST_SKIP() << "no RTMP server in the rig";
    const std::string src = s_dir + "/" + c.name;
    ASSERT_EQ(rig::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=" +
                         std::to_string(kFps) + " -frames:v " + std::to_string(kPictures) +
                         " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 " + c.x264 + " " + src +
                         ".mkv && ffmpeg -nostdin -v error -y -i " + src +
                         ".mkv -c copy -bsf:v h264_mp4toannexb -f h264 " + src + ".h264"),
              0);
    auto pictures = SplitPictures(src + ".h264");
    // Presentation times (ms) of the pictures in decode order.
    std::istringstream pts(
        rig::Run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + src + ".mkv"));
    for (auto& p : pictures) {
        std::string line;
        ASSERT_TRUE(std::getline(pts, line));
        p.ptsMs = static_cast<u32>(std::stoul(line));
    }
    ASSERT_EQ(pictures.size(), kPictures);

    const std::string name = std::string(c.name) + std::to_string(::getpid()) + "x" +
                             std::to_string(plat::MonotonicMs());
    static std::atomic<u32> s_handled;
    s_handled = 0;
    u32 id = 0;
    ASSERT_EQ(SIO_CreatePushObj((url + "/" + name).c_str(), &id, nullptr,
                                [](const FRAMEHDR*, void*) { ++s_handled; }),
              SIO_OK);
    const u32 base = plat::TickCount32();
    for (size_t i = 0; i < pictures.size(); ++i) {
        FRAMEHDR h = pubtest::HeaderOf(pictures[i], static_cast<u32>(i), 0, base + pictures[i].ptsMs);
        h.m_byFrameRate = kFps;
        ASSERT_EQ(SIO_InputFrame(id, &h), SIO_OK);
    }
    ASSERT_TRUE(rig::WaitUntil([&] { return s_handled == kPictures; }));
    const auto rec = rig::FilesWithPrefix(rig::Var("ZORB_RTMP_REC_DIR"), name);
    ASSERT_EQ(rec.size(), 1u);
    // nginx writes each message as it takes it: wait for the last.
    EXPECT_TRUE(rig::WaitUntil([&] { return PictureTags(rec[0]).size() >= kPictures; }, 5000));
    SIO_DestroyObj(id);

    const auto tags = PictureTags(rec[0]);
    ASSERT_EQ(tags.size(), kPictures) << "one tag per picture";
    for (size_t i = 0; i < tags.size(); ++i) {
        if (i) {
            EXPECT_GT(tags[i].dts, tags[i - 1].dts) << "decode times increase, tag " << i;
        }
        // Presentation times keep the source's spacing.
        EXPECT_EQ(static_cast<long long>(tags[i].dts) + tags[i].cts - (static_cast<long long>(tags[0].dts) + tags[0].cts),
                  static_cast<long long>(pictures[i].ptsMs) - pictures[0].ptsMs)
            << "tag " << i;
        EXPECT_GE(tags[i].cts, 0) << "tag " << i;
    }
    std::string errors;
    const auto want = PictureMd5s(src + ".mkv", src + ".err", &errors);
    ASSERT_EQ(want.size(), kPictures);
    EXPECT_EQ(PictureMd5s(rec[0], src + ".err", &errors), want);
    EXPECT_EQ(errors, "") << "the decoder's complaints";
}

INSTANTIATE_TEST_SUITE_P(X264, StreamOutPictures, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TCase>& i) { return std::string(i.param.name); });

}  // namespace
