// The GPU decoder's bitstream parser against ffmpeg: for streams libx264
// makes, every SPS, PPS and slice-header syntax element the parser reads
// equals what ffmpeg's trace_headers prints, and the order of the computed
// picture order counts is ffprobe's display order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/h264gpuctx.h"
#include "h264cqm.h"
#include "testing/media.h"
#include "testing/rigenv.h"

namespace {

struct TElem {
    std::string name;
    i64 value;
};
struct TUnit {
    u32 type = 0;
    std::vector<TElem> elems;
};

// The parser's own reads, unit by unit, and its pictures.
class CRecorder final : public IH264SyntaxTrace, public IH264PicTrace {
public:
    void OnNal(u32 dwType) override { units.push_back(TUnit{dwType, {}}); }
    void OnSyntax(const char* szName, i64 nValue) override {
        if (!units.empty()) units.back().elems.push_back(TElem{szName, nValue});
    }
    void OnPicture(const TH264PicInfo& pic) override { pictures.push_back(pic); }
    std::vector<TUnit> units;
    std::vector<TH264PicInfo> pictures;
};

// ffmpeg's trace of one stream: the packets' sizes and, per packet, its
// units with their elements (names without array indices).
struct TTrace {
    std::vector<u32> packetSizes;
    std::vector<std::vector<TUnit>> packets;
};

TTrace ReadTrace(const std::string& path) {
    const std::string text =
        rig::Run("ffmpeg -nostats -hide_banner -v trace -i " + path + " -c copy -bsf:v trace_headers -f null - 2>&1");
    TTrace t;
    std::istringstream in(text);
    std::string line;
    bool started = false, newUnit = false;
    while (std::getline(in, line)) {
        const auto at = line.find("[trace_headers @");
        if (at == std::string::npos) continue;
        const auto close = line.find("] ", at);
        if (close == std::string::npos) continue;
        const std::string body = line.substr(close + 2);
        if (body.rfind("Packet: ", 0) == 0) {
            started = true;
            t.packetSizes.push_back(static_cast<u32>(std::stoul(body.substr(8))));
            t.packets.emplace_back();
            continue;
        }
        if (!started) continue;  // the extradata's copy of the parameter sets
        // "<bit position> <name> <bits> = <value>"
        std::istringstream words(body);
        std::string pos, name, bits, eq;
        long long value = 0;
        const bool elem = static_cast<bool>(words >> pos >> name >> bits >> eq >> value) && eq == "=" &&
                          std::isdigit(static_cast<unsigned char>(pos[0])) &&
                          bits.find_first_not_of("01") == std::string::npos;
        if (elem) {
            name = name.substr(0, name.find('['));
            if (newUnit || t.packets.back().empty()) {
                t.packets.back().emplace_back();
                newUnit = false;
            }
            if (name == "nal_unit_type") t.packets.back().back().type = static_cast<u32>(value);
            t.packets.back().back().elems.push_back(TElem{name, value});
        } else if (body.find("nal_unit_type:") == std::string::npos) {
            newUnit = true;  // a unit's title ("Slice Header", ...)
        }
    }
    return t;
}

bool Compared(u32 type) { return type == 1 || type == 5 || type == 7 || type == 8; }

// ffmpeg reads these where the parser does not.
bool Skippable(const std::string& name) {
    return name == "rbsp_stop_one_bit" || name == "rbsp_alignment_zero_bit" || name == "cabac_alignment_one_bit";
}

// Every element of ours appears in ffmpeg's unit in the same order with the
// same value; ffmpeg's others are only trailing bits and the VUI.
void ExpectSameSyntax(const TUnit& ours, const TUnit& theirs, const std::string& where) {
    size_t i = 0;
    bool inVui = false;
    for (const TElem& e : theirs.elems) {
        if (i < ours.elems.size() && ours.elems[i].name == e.name) {
            ASSERT_EQ(ours.elems[i].value, e.value) << where << " element " << e.name;
            if (e.name == "vui_parameters_present_flag") inVui = true;
            ++i;
            continue;
        }
        ASSERT_TRUE(inVui || Skippable(e.name)) << where << ": ffmpeg read " << e.name << ", the parser "
                                                << (i < ours.elems.size() ? ours.elems[i].name : "nothing");
    }
    ASSERT_EQ(i, ours.elems.size()) << where << ": the parser read " << ours.elems[i].name << " beyond ffmpeg";
}

struct TStream {
    const char* name;
    const char* args;  // the encoder's options
    const char* size;
    int frames;
};

class GpuParseStreams : public ::testing::TestWithParam<TStream> {
protected:
    static void SetUpTestSuite() {
        s_dir = rig::MakeTempDir("h264gpu");
        // A custom matrix: every intra 4x4 and inter 8x8 list.
        WriteCustomCqm(s_dir + "/custom.cqm");
    }
    static void TearDownTestSuite() { rig::Shell("rm -rf " + s_dir); }
    static std::string s_dir;
};
std::string GpuParseStreams::s_dir;

TEST_P(GpuParseStreams, SyntaxAndPictureOrderMatchFfmpeg) {
    const TStream& st = GetParam();
    const std::string path = s_dir + "/" + st.name + ".h264";
    std::string args = st.args;
    const auto cqmAt = args.find("@CQM@");
    if (cqmAt != std::string::npos) args.replace(cqmAt, 5, s_dir + "/custom.cqm");
    ASSERT_EQ(0, rig::Shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + std::string(st.size) +
                            ":rate=25 -frames:v " + std::to_string(st.frames) + " -c:v libx264 " + args +
                            " -pix_fmt yuv420p -f h264 " + path));
    const std::vector<std::uint8_t> file = rig::ReadFile(path);
    const TTrace trace = ReadTrace(path);
    ASSERT_EQ(static_cast<int>(trace.packetSizes.size()), st.frames);
    u64 sum = 0;
    for (u32 n : trace.packetSizes) sum += n;
    ASSERT_EQ(sum, file.size()) << "ffmpeg's packets are the file's access units";

    int w = 0, h = 0;
    ASSERT_EQ(2, std::sscanf(st.size, "%dx%d", &w, &h));
    TH264GPUDecParam p{3, 0, w, h, nullptr};
    std::unique_ptr<TH264GPUContext> ctx;
    ASSERT_EQ(0, H264GPUNewContext(p, &ctx));
    CRecorder rec;
    ctx->pSyntaxTrace = &rec;
    ctx->pPicTrace = &rec;

    // Access unit by access unit, as ffmpeg split them; the position of
    // each in the file names its picture.
    std::vector<u64> picPos;  // per picture of ours: its access unit's file position
    u64 pos = 0;
    size_t compared = 0;
    for (size_t k = 0; k < trace.packetSizes.size(); ++k) {
        rec.units.clear();
        const size_t before = rec.pictures.size();
        TH264GPUInput in{file.data() + pos, trace.packetSizes[k]};
        TH264GPUOutput out{};
        const int r = H264GPUDecoderProcess(ctx.get(), &in, &out);
        ASSERT_TRUE(r == H264GPU_OUT || r == H264GPU_NO_OUT) << "access unit " << k << ": " << r;
        for (size_t n = before; n < rec.pictures.size(); ++n) picPos.push_back(pos);
        std::vector<TUnit> ours, theirs;
        for (const TUnit& u : rec.units)
            if (Compared(u.type)) ours.push_back(u);
        for (const TUnit& u : trace.packets[k])
            if (Compared(u.type)) theirs.push_back(u);
        ASSERT_EQ(ours.size(), theirs.size()) << "access unit " << k;
        for (size_t u = 0; u < ours.size(); ++u) {
            ExpectSameSyntax(ours[u], theirs[u], "access unit " + std::to_string(k) + " unit " + std::to_string(u));
            if (HasFatalFailure()) return;
            ++compared;
        }
        pos += trace.packetSizes[k];
    }
    EXPECT_GE(compared, static_cast<size_t>(st.frames));
    ASSERT_EQ(rec.pictures.size(), static_cast<size_t>(st.frames));
    EXPECT_EQ(ctx->dwOutWidth, static_cast<u32>(w));
    EXPECT_EQ(ctx->dwOutHeight, static_cast<u32>(h));

    // Display order: ours by (IDR period, PicOrderCnt), ffprobe's by the
    // position of each frame's packet.
    std::vector<std::pair<std::pair<int, i32>, u64>> order;
    int period = -1;
    for (size_t n = 0; n < rec.pictures.size(); ++n) {
        if (rec.pictures[n].idr) ++period;
        order.push_back({{period, rec.pictures[n].PicOrderCnt}, picPos[n]});
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<u64> ourDisplay;
    for (const auto& o : order) ourDisplay.push_back(o.second);
    std::vector<u64> probeDisplay;
    std::istringstream probe(
        rig::Run("ffprobe -v error -show_frames -show_entries frame=pkt_pos -of csv=p=0 " + path));
    std::string line;
    while (std::getline(probe, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) probeDisplay.push_back(std::stoull(line));
    EXPECT_EQ(ourDisplay, probeDisplay);
}

const TStream kStreams[] = {
    {"baseline", "-profile:v baseline", "320x240", 12},
    {"main_cabac_b", "-profile:v main -bf 2 -coder cabac", "320x240", 12},
    {"high_jvt", "-profile:v high -x264-params cqm=jvt", "320x240", 8},
    {"high_cqmfile", "-profile:v high -x264-params cqmfile=@CQM@", "320x240", 8},
    {"b_pyramid", "-profile:v high -bf 3 -x264-params b-pyramid=normal", "320x240", 16},
    {"weightp", "-profile:v main -bf 0 -x264-params weightp=2", "320x240", 10},
    {"three_slices", "-profile:v high -bf 2 -x264-params slices=3", "320x240", 8},
    {"mbaff", "-profile:v high -flags +ildct+ilme -x264-params tff=1", "320x256", 8},
    {"poc_type2", "-profile:v main -bf 0", "320x240", 10},
    {"hd_cropped", "-profile:v high -preset veryfast -bf 2", "1920x1080", 4},
};
INSTANTIATE_TEST_SUITE_P(Libx264, GpuParseStreams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<TStream>& i) { return std::string(i.param.name); });

}  // namespace
