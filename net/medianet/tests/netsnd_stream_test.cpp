// Streams sent by the RTP sender and taken by real receivers: ffmpeg decodes
// them from an SDP file (its frame hashes against the source's decode) and
// GStreamer depacketises and parses them. The 1080p H.264 sender is made and
// addressed through this process's own debug shell, as qepush exports the
// commands.
#include <arpa/inet.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "medianet/mediasnd.h"
#include "medianet/mediatype.h"
#include "medianet/netsettings.h"
#include "netinternal.h"
#include "netsock_helpers.h"
#include "rtp_helpers.h"
#include "testing/child.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "testing/telnetpty.h"
#include "zep/zepos.h"
#include "zep/zeptelnet.h"

namespace {

using Frames = std::vector<std::vector<u8>>;

// The hash column of ffmpeg's framemd5 output.
std::vector<std::string> Hashes(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

std::vector<std::string> SourceHashes(const std::string& args) {
    return Hashes(rig::Run("ffmpeg -nostdin -v error " + args + " -f framemd5 - 2>/dev/null"));
}

// Waits until something is bound to the UDP port.
bool WaitBound(u16 port) {
    return nettest::WaitFor(
        [port] {
            return rig::Run("ss -Hunl 'sport = :" + std::to_string(port) + "' 2>/dev/null").find(':') !=
                   std::string::npos;
        },
        20000);
}

std::string Sdp(const std::string& media, u16 port, int pt, const std::string& rtpmap, const std::string& fmtp = "") {
    std::string s = "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=sender\nc=IN IP4 127.0.0.1\nt=0 0\nm=" + media + " " +
                    std::to_string(port) + " RTP/AVP " + std::to_string(pt) + "\na=rtpmap:" + std::to_string(pt) +
                    " " + rtpmap + "\n";
    if (!fmtp.empty()) s += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\n";
    return s;
}

// ffmpeg reading an SDP file into framemd5 lines.
class CFfmpegRtp {
public:
    CFfmpegRtp(const std::string& dir, const std::string& sdp, u16 port, const std::string& outArgs = "",
               const std::string& format = "framemd5", const std::string& decoder = "") {
        m_out = dir + "/recv." + format;
        std::ofstream(dir + "/in.sdp") << sdp;
        rig::TChildSpec spec;
        // A receive buffer for the bursts of whole frames, one decoding thread
        // (no frames held back at the end), and every decoded frame written
        // whatever its time stamp.
        spec.argv = {"ffmpeg", "-nostdin", "-v", "warning", "-protocol_whitelist", "file,udp,rtp",
                     "-buffer_size", "4000000", "-threads", "1"};
        if (!decoder.empty()) spec.argv.insert(spec.argv.end(), {"-c:v", decoder});
        spec.argv.insert(spec.argv.end(), {"-i", dir + "/in.sdp"});
        std::istringstream extra(outArgs);
        for (std::string a; extra >> a;) spec.argv.push_back(a);
        if (format == "framemd5") spec.argv.insert(spec.argv.end(), {"-fps_mode", "passthrough"});
        spec.argv.insert(spec.argv.end(), {"-f", format, "-y", m_out});
        m_log = dir + "/ffmpeg.log";
        spec.outFile = m_log;
        spec.stopSignal = SIGINT;  // lets it flush its last frames
        m_ok = m_proc.Start(spec) && WaitBound(port);
    }
    bool Ready() const { return m_ok; }
    // Waits for dwBytes of output (or 15 s), then ends ffmpeg: the output.
    std::vector<u8> Raw(std::size_t dwBytes) {
        nettest::WaitFor([&] { return rig::ReadFile(m_out).size() >= dwBytes; }, 15000);
        m_proc.Stop(SIGINT, 10000);
        auto out = rig::ReadFile(m_out);
        if (out.size() < dwBytes) Tell();
        return out;
    }
    // Waits for n frames (or 15 s), then ends ffmpeg: the hashes.
    std::vector<std::string> Result(std::size_t n) {
        nettest::WaitFor([&] { return Hashes(rig::Run("cat " + m_out + " 2>/dev/null")).size() >= n; }, 15000);
        m_proc.Stop(SIGINT, 10000);
        auto hashes = Hashes(rig::Run("cat " + m_out + " 2>/dev/null"));
        if (hashes.size() < n) Tell();
        return hashes;
    }

private:
    // What ffmpeg said, for a short result.
    void Tell() const {
        std::printf("ffmpeg's log:\n%s\n", rig::Run("cat " + m_log + " 2>/dev/null").c_str());
    }

    std::string m_out;
    std::string m_log;
    rig::Child m_proc;
    bool m_ok = false;
};

class NetSndStream : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::StartLibrary();
        MedianetSettings().nSendPackSize = 1392;
        m_dir = rig::MakeTempDir("rtpstream");
    }
    void TearDown() override {
        if (!std::getenv("RTPTEST_KEEP")) rig::Run("rm -rf " + m_dir);
    }
    // Sends the frames without time stamps at their real rate (ffmpeg reads
    // and decodes on one thread: a faster source overruns its socket); the
    // packets sent.
    static u32 SendAll(CVxvMediaSnd& s, u8 type, const Frames& frames, u32 pauseMs = 40) {
        u32 packets0 = 0, packets = 0;
        s.GetStatistics(&packets0, nullptr, nullptr);
        for (const auto& d : frames) {
            FRAMEHDR f{};
            f.m_byMediaType = type;
            f.m_pData = const_cast<u8*>(d.data());
            f.m_dwDataSize = static_cast<u32>(d.size());
            f.m_byFrameRate = 25;
            EXPECT_EQ(s.SendFrame(f), 0);
            ZepDelay(pauseMs);
        }
        s.GetStatistics(&packets, nullptr, nullptr);
        return packets - packets0;
    }
    static void Address(CVxvMediaSnd& s, u16 port) {
        TNetSndParam p;
        p.m_byNum = 1;
        p.m_tRemoteNet[0].m_dwRTPAddr = nettest::LOOPBACK;
        p.m_tRemoteNet[0].m_wRTPPort = port;
        ASSERT_EQ(s.SetNetSndParam(p), 0);
    }
    static u16 Configure(CVxvMediaSnd& s, u8 type) {
        return s.Do([type](CVxvNetSnd& n) {
            n.SetMediaType(type);
            n.SetMaxFrameSize(4 << 20);
            return n.SetLoopBuf(TRUE);
        });
    }
    // GStreamer takes the stream: the exit code of gst-launch.
    int Gst(CVxvMediaSnd& s, u8 type, const Frames& frames, u32 packets, const std::string& enc,
            const std::string& chain) {
        const u16 port = rtptest::FreePortPair();
        Address(s, port);
        rig::TChildSpec spec;
        spec.argv = {"gst-launch-1.0", "-q", "udpsrc", "port=" + std::to_string(port),
                     "num-buffers=" + std::to_string(packets), "buffer-size=8000000",
                     "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=" + enc +
                         ",payload=" + std::to_string(type),
                     "!", "rtpjitterbuffer", "!"};
        std::istringstream c(chain);
        for (std::string a; c >> a;) spec.argv.push_back(a);
        spec.argv.insert(spec.argv.end(), {"!", "fakesink"});
        spec.outFile = m_dir + "/gst.log";
        rig::Child gst;
        if (!gst.Start(spec) || !WaitBound(port)) return -2;
        SendAll(s, type, frames);
        const int code = gst.Wait(30000);
        m_gstLog = rig::Run("cat " + m_dir + "/gst.log");
        return code;
    }
    std::string m_dir, m_gstLog;
};

}  // namespace

// The 1080p H.264 stream: the sender made and addressed through the shell,
// media type, loop buffer and payload type set in process; no frame carries
// a time stamp, so the clock steps 3600 a frame.
TEST_F(NetSndStream, H264ThroughTheShellDecodesInFfmpegAndGstreamer) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    rig::TMediaParams mp;
    mp.width = 1920;
    mp.height = 1080;
    mp.fps = 25;
    mp.gop = 25;
    mp.seconds = 2;
    ASSERT_TRUE(rig::MakeMedia(m_dir, mp));
    const Frames frames = rig::SplitAccessUnits(rig::ReadFile(m_dir + "/in.h264"), false);
    ASSERT_EQ(frames.size(), 50u);
    const auto want = SourceHashes("-i " + m_dir + "/in.h264");
    ASSERT_EQ(want.size(), frames.size());

    const u16 port = rtptest::FreePortPair();
    ZepSetTelePrompt("sndtest");
    ASSERT_NE(ZepTelGetPort(), 0);
    std::size_t before;
    {
        medianet::TMedianet& n = medianet::Net();
        ZepSemTake(n.g_hMediaSndSem.get());
        before = n.mediaSndList.size();
        ZepSemGive(n.g_hMediaSndSem.get());
    }
    const int index = static_cast<int>(before) + 1;
    rtptest::CTshark tshark("udp and port " + std::to_string(port));
    ASSERT_TRUE(tshark.Ready());
    {
        rig::CTelnetPty t(ZepTelGetPort());
        ASSERT_TRUE(t.Login("", "", "sndtest"));
        t.Type("medianetsndtest");
        ASSERT_TRUE(t.WaitFor("value=0"));
        t.Type("mediasendadd(" + std::to_string(index) + ", \"127.0.0.1\", " + std::to_string(port) + ")");
        ASSERT_TRUE(t.WaitFor("After Add, Send info of Object:" + std::to_string(index)));
        ASSERT_TRUE(t.WaitFor("Remote: RTP:127.0.0.1(" + std::to_string(port) + ")"));
    }
    medianet::TMedianet& n = medianet::Net();
    ZepSemTake(n.g_hMediaSndSem.get());
    ASSERT_EQ(n.mediaSndList.size(), before + 1);
    auto* s = static_cast<CVxvMediaSnd*>(n.mediaSndList[before].pFacade);
    ZepSemGive(n.g_hMediaSndSem.get());
    ASSERT_EQ(Configure(*s, MEDIA_TYPE_H264), 0);
    // ffmpeg gives up when no packet comes within 10 s of its start, which
    // the packet capture's and the shell's set-up above can take on a loaded
    // machine: it starts right before the sending.
    CFfmpegRtp ff(m_dir, Sdp("video", port, 106, "H264/90000", "packetization-mode=1"), port);
    ASSERT_TRUE(ff.Ready());
    const u32 packets = SendAll(*s, MEDIA_TYPE_H264, frames);
    EXPECT_EQ(ff.Result(frames.size()), want);
    const auto rows = tshark.Fields(rtptest::DecodeAs(port), "rtp", {"rtp.timestamp", "rtp.marker"});
    ASSERT_EQ(rows.size(), packets);
    u32 frame = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(std::stoul(r.at("rtp.timestamp")), 3600u * frame);
        if (r.at("rtp.marker") == "1") ++frame;
    }
    EXPECT_EQ(frame, frames.size());

    EXPECT_EQ(Gst(*s, MEDIA_TYPE_H264, frames, packets, "H264", "rtph264depay ! h264parse"), 0) << m_gstLog;
}

TEST_F(NetSndStream, H265DecodesInFfmpegAndGstreamer) {
    const std::string src = m_dir + "/in.h265";
    int st = -1;
    rig::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 2 -c:v libx265 -preset ultrafast "
             "-x265-params repeat-headers=1:aud=1:bframes=0:log-level=error -g 25 -f hevc " + src,
             &st);
    ASSERT_EQ(st, 0);
    const Frames frames = rig::SplitAccessUnits(rig::ReadFile(src), true);
    ASSERT_EQ(frames.size(), 50u);
    const auto want = SourceHashes("-i " + src);
    CVxvMediaSnd s;
    ASSERT_EQ(s.Create(), 0);
    ASSERT_EQ(Configure(s, MEDIA_TYPE_H265), 0);
    const u16 port = rtptest::FreePortPair();
    Address(s, port);
    CFfmpegRtp ff(m_dir, Sdp("video", port, 111, "H265/90000"), port);
    ASSERT_TRUE(ff.Ready());
    const u32 packets = SendAll(s, MEDIA_TYPE_H265, frames);
    EXPECT_EQ(ff.Result(frames.size()), want);
    EXPECT_EQ(Gst(s, MEDIA_TYPE_H265, frames, packets, "H265", "rtph265depay ! h265parse"), 0) << m_gstLog;
}

namespace {

// MPEG-2 video cut into frames: a frame begins at a sequence, GOP or picture
// header once the frame so far holds a picture.
Frames SplitMpeg2(const std::vector<u8>& d) {
    Frames out;
    std::size_t start = 0;
    bool picture = false;
    for (std::size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
        const u8 code = d[i + 3];
        if (code == 0xB3 || code == 0xB8 || code == 0x00) {
            if (picture) {
                out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(start), d.begin() + static_cast<std::ptrdiff_t>(i));
                start = i;
                picture = false;
            }
            if (code == 0x00) picture = true;
        }
    }
    out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(start), d.end());
    return out;
}

}  // namespace

// MPEG-2 with the zero RFC 2250 header: ffmpeg's pictures equal the source's.
TEST_F(NetSndStream, Mpeg2WithTheVideoHeaderDecodesInFfmpeg) {
    const std::string src = m_dir + "/in.m2v";
    int st = -1;
    rig::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=352x288:rate=25 -t 2 -c:v mpeg2video -g 12 -bf 0 "
             "-f mpeg2video " + src,
             &st);
    ASSERT_EQ(st, 0);
    const Frames frames = SplitMpeg2(rig::ReadFile(src));
    ASSERT_EQ(frames.size(), 50u);
    const auto want = SourceHashes("-i " + src);
    CVxvMediaSnd s;
    ASSERT_EQ(s.Create(), 0);
    ASSERT_EQ(Configure(s, MEDIA_TYPE_MPEG2), 0);
    // ffmpeg takes the MPEG video header off only for MPV's static payload
    // type 32: the local active payload type puts it on the packets.
    ASSERT_EQ(s.Do([](CVxvNetSnd& n) {
        n.SetLocalActivePT(32);
        return u16{0};
    }), 0);
    const u16 port = rtptest::FreePortPair();
    Address(s, port);
    // MPV names MPEG-1 and MPEG-2 video alike; the decoder is chosen here.
    CFfmpegRtp ff(m_dir, Sdp("video", port, 32, "MPV/90000"), port, "", "framemd5", "mpeg2video");
    ASSERT_TRUE(ff.Ready());
    SendAll(s, MEDIA_TYPE_MPEG2, frames);
    const auto got = ff.Result(frames.size());
    ASSERT_GE(got.size(), 12u) << "at least the first GOP";
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 12),
              std::vector<std::string>(want.begin(), want.begin() + 12));
}

// A-law frames decode in ffmpeg to the source's samples.
TEST_F(NetSndStream, PcmaDecodesToTheSourceSamples) {
    const std::string src = m_dir + "/in.al";
    int st = -1;
    rig::Run("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -ac 1 -c:a pcm_alaw "
             "-f alaw " + src,
             &st);
    ASSERT_EQ(st, 0);
    const std::vector<u8> al = rig::ReadFile(src);
    ASSERT_EQ(al.size(), 8000u);
    Frames frames;
    for (std::size_t i = 0; i < al.size(); i += 160)
        frames.emplace_back(al.begin() + static_cast<std::ptrdiff_t>(i), al.begin() + static_cast<std::ptrdiff_t>(i + 160));
    CVxvMediaSnd s;
    ASSERT_EQ(s.Create(), 0);
    ASSERT_EQ(s.Do([](CVxvNetSnd& n) {
        n.SetMediaType(MEDIA_TYPE_PCMA);
        return u16{0};
    }), 0);
    const u16 port = rtptest::FreePortPair();
    Address(s, port);
    CFfmpegRtp ff(m_dir, Sdp("audio", port, 8, "PCMA/8000"), port, "-c:a pcm_s16le", "s16le");
    ASSERT_TRUE(ff.Ready());
    SendAll(s, MEDIA_TYPE_PCMA, frames, 20);
    const std::vector<u8> want =
        rig::ReadFile((rig::Run("ffmpeg -nostdin -v error -f alaw -ar 8000 -ac 1 -i " + src + " -f s16le -y " + m_dir +
                                "/want.raw"),
                       m_dir + "/want.raw"));
    ASSERT_EQ(want.size(), 16000u);
    EXPECT_TRUE(ff.Raw(want.size()) == want) << "the decoded samples differ";
}
