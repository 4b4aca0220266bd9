// Real senders (ffmpeg, GStreamer) into a started receiver on loop-back:
// the delivered frames, written one after another, decode to the source's
// frame hashes with the source's frame count.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "medianet/mediasnd.h"
#include "medianet/netrcv.h"
#include "medianet/netsettings.h"
#include "netrcv_helpers.h"
#include "testing/child.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"

namespace {

using rcvtest::CCollector;
using rcvtest::TGotFrame;

struct TVideoCase {
    const char* name;
    const char* make;   // makes src (the source elementary stream) in $D
    const char* send;   // sends it to port $P
    const char* fmt;    // ffmpeg's format of the joined frames
    u8 type;
    u8 rmtPt, realPt;   // active payload types, 0: none
    u32 gap;            // time stamp step of 25 frames a second
    bool sized = true;  // the receiver knows the first frame as key and its size
};

void PrintTo(const TVideoCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string s, const std::string& dir, u16 port) {
    for (std::size_t at; (at = s.find("$D")) != std::string::npos;) s.replace(at, 2, dir);
    for (std::size_t at; (at = s.find("$P")) != std::string::npos;) s.replace(at, 2, std::to_string(port));
    return s;
}

// A started library and a directory for the stream's files.
template <typename TCase>
class CStreamTest : public ::testing::TestWithParam<TCase> {
protected:
    void SetUp() override {
        nettest::StartLibrary();
        m_dir = rig::MakeTempDir("rcvstream");
    }
    void TearDown() override {
        if (!std::getenv("RTPTEST_KEEP")) rig::Run("rm -rf " + m_dir);
    }
    // A free port pair with the case's source made for it: the port, 0 on failure.
    u16 PortAndSource(const char* make) {
        const u16 port = rtptest::FreePortPair();
        int st = -1;
        if (port) rig::Run(Expand(make, m_dir, port), &st);
        EXPECT_NE(port, 0);
        EXPECT_EQ(st, 0) << make;
        return st == 0 ? port : 0;
    }
    std::string m_dir;
};

using NetRcvVideo = CStreamTest<TVideoCase>;

TEST_P(NetRcvVideo, FramesDecodeToTheSourceHashes) {
    const TVideoCase& c = GetParam();
    const u16 port = PortAndSource(c.make);
    ASSERT_NE(port, 0);
    int st = 0;
    const auto want = rcvtest::FileHashes("-f " + std::string(c.fmt) + " -i " + m_dir + "/src");
    ASSERT_GT(want.size(), 10u);

    CCollector got;
    auto r = rcvtest::MakeReceiver(port, got);
    ASSERT_TRUE(r);
    if (c.rmtPt) r->SetActivePT(c.rmtPt, c.realPt);
    rig::Run(Expand(c.send, m_dir, port) + " >" + m_dir + "/send.log 2>&1", &st);
    ASSERT_EQ(st, 0) << rig::Run("cat " + m_dir + "/send.log");
    const auto frames = got.Wait(want.size(), 10000);
    r.reset();
    ASSERT_EQ(frames.size(), want.size());
    for (const auto& f : frames) EXPECT_EQ(f.type, c.type);
    rcvtest::WriteFrames(m_dir + "/out", frames);
    EXPECT_EQ(rcvtest::FileHashes("-f " + std::string(c.fmt) + " -i " + m_dir + "/out"), want);
    if (c.sized) {
        EXPECT_TRUE(frames[0].key);
        EXPECT_EQ(frames[0].width, 320);
        EXPECT_EQ(frames[0].height, 240);
    }
    // 25 frames a second in milliseconds.
    std::vector<u32> gaps;
    for (std::size_t i = 1; i < frames.size(); ++i) gaps.push_back(frames[i].ts - frames[i - 1].ts);
    EXPECT_EQ(gaps, std::vector<u32>(frames.size() - 1, c.gap));
}

// The source in MP4 (GStreamer takes its time stamps from there) and as a
// bare elementary stream.
#define SRC264 "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 " \
               "-preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p $D/src.mp4 && " \
               "ffmpeg -nostdin -v error -y -i $D/src.mp4 -c copy -f h264 $D/src"
#define SRC265 "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx265 " \
               "-preset ultrafast -x265-params bframes=0:keyint=25:log-level=error -pix_fmt yuv420p $D/src.mp4 && " \
               "ffmpeg -nostdin -v error -y -i $D/src.mp4 -c copy -f hevc $D/src"

#define SRCJPEG(pix) "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v mjpeg " \
                    "-huffman default -pix_fmt " pix " -f mjpeg $D/src"


const TVideoCase kVideo[] = {
    {"FfmpegH264", SRC264,
     "ffmpeg -nostdin -v error -re -f h264 -framerate 25 -i $D/src -c copy -f rtp -payload_type 106 "
     "rtp://127.0.0.1:$P",
     "h264", MEDIA_TYPE_H264, 0, 0, 40},
    {"GstH264", SRC264,
     "gst-launch-1.0 -q filesrc location=$D/src.mp4 ! qtdemux ! h264parse ! rtph264pay pt=96 mtu=1200 "
     "aggregate-mode=none config-interval=-1 "
     "! identity sync=true ! udpsink host=127.0.0.1 port=$P",
     "h264", MEDIA_TYPE_H264, 96, MEDIA_TYPE_H264, 40},
    {"GstH264ZeroLatency", SRC264,
     "gst-launch-1.0 -q filesrc location=$D/src.mp4 ! qtdemux ! h264parse ! rtph264pay pt=96 "
     "aggregate-mode=zero-latency config-interval=-1 ! identity sync=true ! udpsink host=127.0.0.1 port=$P",
     "h264", MEDIA_TYPE_H264, 96, MEDIA_TYPE_H264, 40},
    {"FfmpegH265", SRC265,
     "ffmpeg -nostdin -v error -re -f hevc -framerate 25 -i $D/src -c copy -f rtp -payload_type 111 "
     "rtp://127.0.0.1:$P",
     "hevc", MEDIA_TYPE_H265, 0, 0, 40},
    {"GstH265", SRC265,
     "gst-launch-1.0 -q filesrc location=$D/src.mp4 ! qtdemux ! h265parse ! rtph265pay pt=97 mtu=1200 "
     "config-interval=-1 ! identity sync=true ! udpsink host=127.0.0.1 port=$P",
     "hevc", MEDIA_TYPE_H265, 97, MEDIA_TYPE_H265, 40},
    // RFC 2435 with in-band tables (Q 255); JPEG time stamps stay in 90 kHz units.
    {"FfmpegJpeg420", SRCJPEG("yuvj420p"),
     "ffmpeg -nostdin -v error -re -f mjpeg -framerate 25 -i $D/src -c copy -f rtp rtp://127.0.0.1:$P", "mjpeg",
     MEDIA_TYPE_MJPEG, 0, 0, 3600},
    // RFC 2250 (payload type 32, taken as 95): the 4-byte MPEG video header
    // dropped, size and key from the sequence and picture headers. From a
    // transport stream: ffmpeg stamps every packet of a bare stream alike.
    {"FfmpegMpeg2",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg2video -bf 0 -g 25 "
     "-q:v 4 -pix_fmt yuv420p $D/src.ts && ffmpeg -nostdin -v error -y -i $D/src.ts -c copy -f mpeg2video $D/src",
     "ffmpeg -nostdin -v error -re -i $D/src.ts -c copy -f rtp rtp://127.0.0.1:$P", "mpegvideo", MEDIA_TYPE_MPEG2,
     32, MEDIA_TYPE_MPEG2, 40},
    // RFC 6416 MPEG-4 visual: joined as sent; key and size come only with our
    // sender's extension, time stamps stay in 90 kHz units.
    {"FfmpegMpeg4",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -bf 0 -g 25 -q:v 4 "
     "-pix_fmt yuv420p -f m4v $D/src",
     "ffmpeg -nostdin -v error -re -f m4v -framerate 25 -i $D/src -c copy -f rtp -payload_type 96 "
     "rtp://127.0.0.1:$P",
     "m4v", MEDIA_TYPE_MPEG4, 96, MEDIA_TYPE_MPEG4, 3600, false},
};

INSTANTIATE_TEST_SUITE_P(Senders, NetRcvVideo, ::testing::ValuesIn(kVideo),
                         [](const auto& info) { return std::string(info.param.name); });

struct TAudioCase {
    const char* name;
    // Makes the source: $D/want holds the expected joined frames, except for
    // AAC (its ADTS frames without headers) and Opus (the Ogg file's packets).
    const char* make;
    const char* send;
    u8 type;
    u8 rmtPt, realPt;
    u8 mode;
};

void PrintTo(const TAudioCase& c, std::ostream* os) { *os << c.name; }


const TAudioCase kAudio[] = {
    {"GstAac",
     "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 -c:a aac -b:a 128k "
     "-f adts $D/src",
     "gst-launch-1.0 -q filesrc location=$D/src ! aacparse ! rtpmp4gpay pt=96 ! identity sync=true ! "
     "udpsink host=127.0.0.1 port=$P",
     MEDIA_TYPE_AACLC, 96, MEDIA_TYPE_AACLC, 0},
    {"FfmpegOpus",
     "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 2 -ac 1 -c:a libopus "
     "-application voip -b:a 16k $D/src.ogg",
     "ffmpeg -nostdin -v error -re -i $D/src.ogg -c copy -f rtp -payload_type 117 rtp://127.0.0.1:$P",
     MEDIA_TYPE_OPUS, 0, 0, 2},
    {"FfmpegPcma",
     "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -ac 1 -c:a pcm_alaw "
     "-f alaw $D/want",
     "ffmpeg -nostdin -v error -re -f alaw -ar 8000 -ac 1 -i $D/want -c copy -f rtp rtp://127.0.0.1:$P",
     MEDIA_TYPE_PCMA, 0, 0, 5},
};

using NetRcvAudioP = CStreamTest<TAudioCase>;

// The frames joined equal the encoded source. A sender that marks no
// packet leaves its last frame in the table (nothing follows it), so at
// most that one is missing.
TEST_P(NetRcvAudioP, JoinedFramesEqualTheEncodedSource) {
    const TAudioCase& c = GetParam();
    const u16 port = PortAndSource(c.make);
    ASSERT_NE(port, 0);
    int st = 0;
    std::vector<u8> want;
    if (c.type == MEDIA_TYPE_AACLC) {
        for (const auto& f : rig::LoadAac(m_dir + "/src", 48000)) want.insert(want.end(), f.data.begin(), f.data.end());
    } else if (c.type == MEDIA_TYPE_OPUS) {
        want = rcvtest::ProbeAudioPackets(m_dir + "/src.ogg");
    } else {
        want = rig::ReadFile(m_dir + "/want");
    }
    ASSERT_GT(want.size(), 1000u);

    CCollector got;
    auto r = rcvtest::MakeReceiver(port, got);
    ASSERT_TRUE(r);
    if (c.rmtPt) r->SetActivePT(c.rmtPt, c.realPt);
    rig::Run(Expand(c.send, m_dir, port) + " >" + m_dir + "/send.log 2>&1", &st);
    ASSERT_EQ(st, 0) << rig::Run("cat " + m_dir + "/send.log");
    nettest::WaitFor([&] {
        std::size_t n = 0;
        for (const auto& f : got.Frames()) n += f.data.size();
        return n >= want.size();
    }, 2000);
    const auto frames = got.Frames();
    r.reset();
    std::vector<u8> joined;
    for (const auto& f : frames) {
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.mode, c.mode);
        joined.insert(joined.end(), f.data.begin(), f.data.end());
    }
    ASSERT_LE(joined.size(), want.size());
    EXPECT_LE(want.size() - joined.size(), 1460u);
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), want.begin()));
}

INSTANTIATE_TEST_SUITE_P(Senders, NetRcvAudioP, ::testing::ValuesIn(kAudio),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- loss and resend -----------------------------------------------------------

namespace {

struct TResendRun {
    std::vector<TGotFrame> frames;
    std::map<u16, int> asked;  // resend requests per sequence number
    u32 requests = 0;
    TNetRcvStatus status;
    u32 packets = 0;
};

// Our sender drops every seventh packet; the receiver asks for them again
// (when bRepeat) through its RTCP session to the sender's RTCP port, which a
// capture watches.
TResendRun RunWithHoles(const std::vector<std::vector<u8>>& src, bool bRepeat) {
    TResendRun out;
    const u16 rcvPort = rtptest::FreePortPair();
    const u16 sndPort = rtptest::FreePortPair();
    CCollector got;
    auto r = rcvtest::MakeReceiver(rcvPort, got);
    if (!r) return out;
    r->SetRtcpRemote(nettest::LOOPBACK, static_cast<u16>(sndPort + 1));
    r->SetRtcpBack(nettest::LOOPBACK, static_cast<u16>(rcvPort + 1));
    TRSParam rs;
    rs.m_wFirstTimeSpan = 40;
    rs.m_wSecondTimeSpan = 80;
    rs.m_wThirdTimeSpan = 120;
    rs.m_wRejectTimeSpan = 400;
    r->ResetRSFlag(rs, bRepeat ? TRUE : FALSE);

    rtptest::CTshark tshark("udp and dst port " + std::to_string(sndPort + 1));
    if (!tshark.Ready()) return out;
    CVxvMediaSnd snd;
    snd.Create();
    TNetSndParam p;
    p.m_tLocalNet.m_dwRTPAddr = nettest::LOOPBACK;
    p.m_tLocalNet.m_wRTPPort = sndPort;
    p.m_tLocalNet.m_dwRTCPAddr = nettest::LOOPBACK;
    p.m_tLocalNet.m_wRTCPPort = static_cast<u16>(sndPort + 1);
    p.m_byNum = 1;
    p.m_tRemoteNet[0].m_dwRTPAddr = nettest::LOOPBACK;
    p.m_tRemoteNet[0].m_wRTPPort = rcvPort;
    p.m_tRemoteNet[0].m_dwRTCPAddr = nettest::LOOPBACK;
    p.m_tRemoteNet[0].m_wRTCPPort = static_cast<u16>(rcvPort + 1);
    snd.SetNetSndParam(p);
    snd.Do([](CVxvNetSnd& s) {
        s.SetMediaType(MEDIA_TYPE_H264);
        s.SetMaxFrameSize(1 << 20);
        s.SetFrameRate(25);
        s.SetLoopBuf(TRUE);
        return s.ResetRSFlag(2000);
    });
    MedianetSettings().nSndDiscardSpan = 7;
    for (const auto& d : src) {
        FRAMEHDR f{};
        f.m_byMediaType = MEDIA_TYPE_H264;
        f.m_pData = const_cast<u8*>(d.data());
        f.m_dwDataSize = static_cast<u32>(d.size());
        f.m_byFrameRate = 25;
        f.m_wVideoWidth = 320;
        f.m_wVideoHeight = 240;
        EXPECT_EQ(snd.SendFrame(f), 0);
        ZepDelay(40);
    }
    MedianetSettings().nSndDiscardSpan = 0;
    got.Wait(src.size(), 2000);
    out.frames = got.Frames();
    r->GetStatus(&out.status);
    snd.GetStatistics(&out.packets, nullptr, nullptr);
    for (const auto& row : tshark.Fields("", "udp", {"udp.payload"})) {
        const auto b = rcvtest::FromHex(row.at("udp.payload"));
        if (b.size() != RSQ_PACK_LEN || RtpGet32(b.data()) != RSQ_PACK_HEADER) continue;
        const TRsqRequest q = TRsqRequest::Decode(b.data() + 8);
        EXPECT_EQ(b[8 + RSQ_OFF_ITEM_TYPE], RSQ_ITEM_TYPE);
        EXPECT_EQ(b[8 + RSQ_OFF_ITEM_LEN], 30);
        EXPECT_EQ(q.m_byType, SEQNUM_RSQ_TYPE);
        EXPECT_EQ(q.m_byCount, 1);
        EXPECT_EQ(q.m_adwBitmap[0], 1u);
        EXPECT_EQ(q.m_wPort, rcvPort + 1);
        ++out.asked[q.m_wFirstSeq];
        ++out.requests;
    }
    return out;
}

}  // namespace

TEST(NetRcvResend, HolesAreAskedForAtMostThriceAndFramesComplete) {
    nettest::StartLibrary();
    const std::string dir = rig::MakeTempDir("rcvresend");
    int st = 0;
    // Access unit delimiters cut the stream into the frames the sender takes.
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -preset "
             "ultrafast -bf 0 -g 25 -pix_fmt yuv420p -x264-params aud=1 -f h264 " + dir + "/src", &st);
    ASSERT_EQ(st, 0);
    const auto src = rig::SplitAccessUnits(rig::ReadFile(dir + "/src"), false);
    ASSERT_EQ(src.size(), 50u);

    const auto want = rcvtest::FileHashes("-f h264 -i " + dir + "/src");
    ASSERT_EQ(want.size(), src.size());
    const TResendRun on = RunWithHoles(src, true);
    // A hole in the last frame is never asked for: no packet follows it.
    EXPECT_GE(on.frames.size() + 1, src.size()) << "sent " << on.packets << " received " << on.status.m_dwPackNum
                                                << " lost " << on.status.m_dwPackLose << " requests " << on.requests;
    rcvtest::WriteFrames(dir + "/out", on.frames);
    const auto hashes = rcvtest::FileHashes("-f h264 -i " + dir + "/out");
    EXPECT_EQ(hashes, std::vector<std::string>(want.begin(), want.begin() + std::min(hashes.size(), want.size())));
    EXPECT_EQ(hashes.size(), on.frames.size());
    EXPECT_GE(on.asked.size() + 2, on.packets / 7);
    for (const auto& a : on.asked) EXPECT_LE(a.second, 3) << a.first;

    const TResendRun off = RunWithHoles(src, false);
    EXPECT_EQ(off.requests, 0u);
    EXPECT_LT(off.frames.size(), src.size());
    // Holes in the last frames stay in the table: nothing after them flushes it.
    EXPECT_GE(off.status.m_dwPackLose + 3, off.packets / 7);
    if (!std::getenv("RTPTEST_KEEP")) rig::Run("rm -rf " + dir);
}

// A GStreamer program stream sent by our sender as MPEG-4 pieces under the
// active payload type 96, taken as a program stream (96 standing for 96)
// through the TS/PS reader: the video frames joined equal ffmpeg's H.264 of
// the source.
TEST(NetRcvPs, MpegpsmuxStreamThroughTheReader) {
    nettest::StartLibrary();
    const std::string dir = rig::MakeTempDir("rcvps");
    int st = 0;
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
             "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p "
             "-c:a aac -b:a 64k " + dir + "/src.mp4 && gst-launch-1.0 -q filesrc location=" + dir +
                 "/src.mp4 ! qtdemux name=d d.video_0 ! queue ! h264parse ! mux. d.audio_0 ! queue ! aacparse ! "
                 "mux. mpegpsmux name=mux ! filesink location=" + dir + "/src.ps",
             &st);
    ASSERT_EQ(st, 0);
    const auto ps = rig::ReadFile(dir + "/src.ps");
    ASSERT_GT(ps.size(), 10000u);

    const u16 port = rtptest::FreePortPair();
    CCollector got;
    auto r = rcvtest::MakeReceiver(port, got);
    ASSERT_TRUE(r);
    r->SetActivePT(96, MEDIA_TYPE_PS);
    CVxvMediaSnd snd;
    ASSERT_EQ(rcvtest::AimSender(snd, port), 0);
    const u16 set = snd.Do([](CVxvNetSnd& s) {
        s.SetMediaType(MEDIA_TYPE_MPEG4);
        s.SetMaxFrameSize(1 << 20);
        s.SetLocalActivePT(96);
        return s.SetLoopBuf(TRUE);
    });
    ASSERT_EQ(set, 0);
    constexpr std::size_t kPiece = 6000;
    for (std::size_t at = 0; at < ps.size(); at += kPiece) {
        FRAMEHDR f{};
        f.m_byMediaType = MEDIA_TYPE_MPEG4;
        f.m_pData = const_cast<u8*>(ps.data() + at);
        f.m_dwDataSize = static_cast<u32>(std::min(kPiece, ps.size() - at));
        f.m_dwTimeStamp = static_cast<u32>(at / kPiece * 40);
        ASSERT_EQ(snd.SendFrame(f), 0);
        ZepDelay(5);
    }
    ZepDelay(500);
    const auto frames = got.Frames();
    r.reset();
    std::string joined;
    std::size_t videoFrames = 0;
    for (const auto& f : frames)
        if (f.type == MEDIA_TYPE_H264) {
            joined.append(f.data.begin(), f.data.end());
            ++videoFrames;
            EXPECT_EQ(f.width, 320);
            EXPECT_EQ(f.height, 240);
        }
    // The reader gives a frame when the next one starts: the last may wait.
    // (GStreamer's parser adds its own units: compared decoded.)
    EXPECT_GE(videoFrames, 49u);
    {
        FILE* f = std::fopen((dir + "/out.h264").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(joined.data(), 1, joined.size(), f);
        std::fclose(f);
    }
    const auto want = rcvtest::FileHashes("-i " + dir + "/src.mp4 -map 0:v");
    const auto hashes = rcvtest::FileHashes("-f h264 -i " + dir + "/out.h264");
    EXPECT_EQ(hashes.size(), videoFrames);
    ASSERT_LE(hashes.size(), want.size());
    EXPECT_EQ(hashes, std::vector<std::string>(want.begin(), want.begin() + hashes.size()));
    if (!std::getenv("RTPTEST_KEEP")) rig::Run("rm -rf " + dir);
}

// ---- our sender's own forms ------------------------------------------------------

namespace {

// The packets of a file's first stream as ffprobe cuts them (position and
// size in the file), each one frame.
std::vector<std::vector<u8>> ProbeFrames(const std::string& file) {
    const auto bytes = rig::ReadFile(file);
    std::vector<std::vector<u8>> out;
    std::istringstream in(rig::Run("ffprobe -v error -select_streams 0 -show_entries packet=pos,size -of default=nw=1 " +
                                   file));
    long size = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("size=", 0) == 0) size = std::stol(line.substr(5));
        if (line.rfind("pos=", 0) != 0 || size < 0) continue;
        const long pos = std::stol(line.substr(4));
        if (pos < 0 || static_cast<std::size_t>(pos + size) > bytes.size()) return {};
        out.emplace_back(bytes.begin() + pos, bytes.begin() + pos + size);
        size = -1;
    }
    return out;
}

struct TOwnCase {
    const char* name;
    const char* make;  // makes $D/src, one frame per ffprobe packet
    u8 type;
    const char* fmt;   // ffmpeg's format of the joined video frames; nullptr: audio, compared as bytes
};

void PrintTo(const TOwnCase& c, std::ostream* os) { *os << c.name; }

const TOwnCase kOwn[] = {
    // Start-code MPEG-2: each frame in one whole-frame block, pieces placed
    // by their index.
    {"H262",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg2video -bf 0 -g 25 "
     "-q:v 2 -pix_fmt yuv420p -f mpeg2video $D/src",
     MEDIA_TYPE_H262, "mpegvideo"},
    // MPEG-2 behind an all-zero RFC 2250 header: size and key from the header parser.
    {"Mpeg2",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg2video -bf 0 -g 25 "
     "-q:v 2 -pix_fmt yuv420p -f mpeg2video $D/src",
     MEDIA_TYPE_MPEG2, "mpegvideo"},
    {"Mpeg4",
     "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -bf 0 -g 25 -q:v 2 "
     "-pix_fmt yuv420p -f m4v $D/src",
     MEDIA_TYPE_MPEG4, "m4v"},
    // MP3 frames without a Xing frame in front.
    {"Mp3",
     "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 2 -c:a libmp3lame "
     "-b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 $D/src",
     MEDIA_TYPE_MP3, nullptr},
};

using NetRcvOwn = CStreamTest<TOwnCase>;

// Our sender's frames of each form come out of the receiver whole: video
// decodes to the source's hashes with its size and key from the sender's
// extension; MP3 frames equal the source's, with the sender's audio mode.
TEST_P(NetRcvOwn, FramesComeOutAsSent) {
    const TOwnCase& c = GetParam();
    const u16 port = PortAndSource(c.make);
    ASSERT_NE(port, 0);
    const auto src = ProbeFrames(m_dir + "/src");
    ASSERT_GT(src.size(), 40u);

    CCollector got;
    auto r = rcvtest::MakeReceiver(port, got, 1 << 20);
    ASSERT_TRUE(r);
    CVxvMediaSnd snd;
    ASSERT_EQ(rcvtest::AimSender(snd, port), 0);
    const u16 set = snd.Do([&](CVxvNetSnd& s) {
        s.SetMediaType(c.type);
        s.SetMaxFrameSize(1 << 20);
        s.SetFrameRate(25);
        return s.SetLoopBuf(TRUE);
    });
    ASSERT_EQ(set, 0);
    for (std::size_t i = 0; i < src.size(); ++i) {
        FRAMEHDR f{};
        f.m_byMediaType = c.type;
        f.m_pData = const_cast<u8*>(src[i].data());
        f.m_dwDataSize = static_cast<u32>(src[i].size());
        f.m_dwTimeStamp = static_cast<u32>(i * 40);
        f.m_byFrameRate = 25;
        if (c.fmt) {  // video and audio fields share their room
            f.m_bKeyFrame = i % 25 == 0 ? TRUE : FALSE;
            f.m_wVideoWidth = 320;
            f.m_wVideoHeight = 240;
        } else {
            f.m_byAudioMode = 7;
        }
        ASSERT_EQ(snd.SendFrame(f), 0) << i;
        ZepDelay(5);
    }
    // The last frame waits in the table for a packet after it.
    const auto frames = got.Wait(src.size() - 1, 3000);
    r.reset();
    ASSERT_GE(frames.size() + 1, src.size());
    ASSERT_LE(frames.size(), src.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, c.type) << i;
        EXPECT_EQ(frames[i].data, src[i]) << i;
        if (c.fmt) {
            EXPECT_EQ(frames[i].key, i % 25 == 0) << i;
            EXPECT_EQ(frames[i].width, 320) << i;
            EXPECT_EQ(frames[i].height, 240) << i;
        } else {
            EXPECT_EQ(frames[i].mode, 7) << i;
        }
    }
    if (c.fmt) {
        rcvtest::WriteFrames(m_dir + "/out", frames);
        const auto want = rcvtest::FileHashes("-f " + std::string(c.fmt) + " -i " + m_dir + "/src");
        const auto hashes = rcvtest::FileHashes("-f " + std::string(c.fmt) + " -i " + m_dir + "/out");
        ASSERT_LE(hashes.size(), want.size());
        EXPECT_GE(hashes.size() + 1, want.size());
        EXPECT_EQ(hashes, std::vector<std::string>(want.begin(), want.begin() + hashes.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, NetRcvOwn, ::testing::ValuesIn(kOwn),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
