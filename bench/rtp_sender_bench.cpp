// The RTP sender's CPU per media second sending a 1080p30 8 Mbit/s H.264
// stream held in memory, paced in real time, beside ffmpeg's RTP sender
// (-re, -c copy) on the same stream; and the AES payload encryption rate
// (EncryptRtpData on 1440-byte payloads, VxvAES on 1456-byte blocks) beside
// `openssl speed -evp aes-128-cbc` at 1456-byte blocks.
//   rtp_sender_bench [media seconds, default 60; 0: the encryption rate only]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "medianet/medianet.h"
#include "medianet/mediasnd.h"
#include "medianet/mediatype.h"
#include "medianet/rtpcrypt.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "testing/child.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "tsps/tsps.h"
#include "zep/zepnode.h"

namespace {

// Two bound ports whose datagrams a thread reads and drops.
struct TSink {
    // Only this socket is read; the thread below drains it. The socket on the next port up is
    // bound but never read.
    plat::Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    plat::Fd fd2{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    // Stays 0 if no even port from 31000 to 39998 could be bound to fd.
    u16 port = 0;
    std::atomic<bool> stop{false};
    // Datagrams read by the thread; nothing in this file reads the count.
    std::atomic<u64> got{0};
    std::thread th;
    TSink() {
        // Tries even ports upward and stops once port is set. If 31000 is taken, the bind fails
        // and 31002 is tried next.
        for (u16 p = 31000; p < 40000 && !port; p += 2) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(p);
            if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
            sa.sin_port = htons(static_cast<u16>(p + 1));
            ::bind(fd2.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            port = p;
        }
        // A 100 ms receive timeout makes recv return even when nothing arrives, so the thread
        // rechecks stop. Without it, the join in the destructor could block forever on a quiet
        // socket.
        timeval tv{0, 100000};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        th = std::thread([this] {
            u8 buf[2048];
            while (!stop)
                if (::recv(fd.Get(), buf, sizeof buf, 0) > 0) ++got;
        });
    }
    // Stop is set before the join, so the thread leaves within about one 100 ms timeout.
    ~TSink() {
        stop = true;
        th.join();
    }
};

// Returns AES-128-CBC throughput in bytes per second as reported by openssl, or 0 when no figure
// is found.
double OpensslRate() {
    const std::string out =
        rig::Run("openssl speed -evp aes-128-cbc -bytes 1456 -seconds 3 2>/dev/null | grep -i '^aes-128-cbc'");
    std::smatch m;
    // Openssl prints the rate in thousands of bytes per second with a "k" suffix at the end of the
    // line. For example, "1234567.89k" becomes 1.23456789e9 B/s.
    const std::regex re("([0-9.]+)k\\s*$");
    return std::regex_search(out, m, re) ? std::stod(m[1]) * 1000.0 : 0.0;  // bytes per second
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 through atoi, which runs only the encryption part.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string dir = rig::MakeTempDir("rtpsndbench");
    ZepInit(FALSE);
    VxvSocketStartup();
    if (seconds > 0) {
    const std::string h264 = dir + "/v.h264";
    // Clip length is clamped to 1..10 s. For example, 60 gives 10 and 3 gives 3.
    const int clip = std::max(1, std::min(seconds, 10));
    int st = -1;
    // No B-frames and a 30-frame GOP keep frames in decode order. repeat-headers puts the
    // parameter sets before every key frame, so restarting the loop at frame 0 finds them again.
    rig::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " + std::to_string(clip) +
                 " -c:v libx264 -preset ultrafast -bf 0 -g 30 -b:v 8M -maxrate 8M -bufsize 8M "
                 "-x264-params repeat-headers=1:aud=1 -f h264 " + h264,
             &st);
    if (st != 0) {
        std::fprintf(stderr, "ffmpeg could not make the stream\n");
        return 1;
    }
    const auto frames = rig::SplitAccessUnits(rig::ReadFile(h264), false);
    std::printf("stream: %zu frames of 1080p30 H.264, %.2f Mbit/s, looped to %d media seconds\n", frames.size(),
                static_cast<double>(rig::ReadFile(h264).size()) * 8 / clip / 1e6, seconds);

    // Declared outside the sender's block, so the sink stays open for the ffmpeg run too.
    TSink sink;
    double ours = 0;
    {
        CVxvMediaSnd s;
        s.Create();
        s.Do([](CVxvNetSnd& n) {
            n.SetMediaType(MEDIA_TYPE_H264);
            // 4 << 20 is 4,194,304 bytes.
            n.SetMaxFrameSize(4 << 20);
            return n.SetLoopBuf(TRUE);
        });
        TNetSndParam p;
        p.m_byNum = 1;
        p.m_tRemoteNet[0].m_dwRTPAddr = htonl(INADDR_LOOPBACK);
        p.m_tRemoteNet[0].m_wRTPPort = sink.port;
        s.SetNetSndParam(p);
        // CPU and wall clocks start after setup, so only sending and pacing are measured.
        const double c0 = CpuSelf();
        const u64 t0 = plat::MonotonicMs();
        // For example, 60 s gives 1800 frames, reusing the clip's frames modulo its length.
        const std::size_t total = static_cast<std::size_t>(seconds) * 30;
        for (std::size_t i = 0; i < total; ++i) {
            const auto& d = frames[i % frames.size()];
            FRAMEHDR f{};
            f.m_byMediaType = MEDIA_TYPE_H264;
            f.m_pData = const_cast<u8*>(d.data());
            f.m_dwDataSize = static_cast<u32>(d.size());
            // Millisecond timestamps: frame 0 gives 1, frame 1 gives 34, frame 2 gives 67.
            f.m_dwTimeStamp = static_cast<u32>(i * 1000 / 30) + 1;
            f.m_byFrameRate = 30;
            s.SendFrame(f);
            // Each deadline counts from t0, not from the last wake-up, so sleep overshoot does not
            // accumulate. When the sender is behind, it does not sleep at all.
            const u64 due = t0 + (i + 1) * 1000 / 30;
            const u64 now = plat::MonotonicMs();
            if (due > now) plat::SleepMs(static_cast<u32>(due - now));
        }
        // CPU seconds per media second.
        ours = (CpuSelf() - c0) / seconds;
        u32 packets = 0;
        s.GetStatistics(&packets, nullptr, nullptr);
        std::printf("sender: %u packets in %.1f s\n", packets, (plat::MonotonicMs() - t0) / 1000.0);
    }
    // ffmpeg's RTP sender on the same stream (-re paces it in real time); the
    // raw stream cannot be looped by seeking, so the clip is repeated in a file.
    const std::string looped = dir + "/v-all.h264";
    // Writes seconds/clip copies of the clip. For 25 s and a 10 s clip, that is 2 copies, or 20
    // media seconds.
    rig::Run("for i in $(seq " + std::to_string(seconds / clip) + "); do cat " + h264 + "; done > " + looped);
    // Read before the start and after Wait, so the difference spans ffmpeg's whole run.
    const double cc0 = CpuChildren();
    rig::Child ff;
    ff.Start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "h264", "-framerate", "30", "-i", looped, "-c",
              "copy", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(sink.port)});
    ff.Wait(-1);
    // Divides by the media length actually played (seconds/clip*clip, 20 in the example above)
    // rather than by seconds.
    const double peer = (CpuChildren() - cc0) / (seconds / clip * clip);
    std::printf("CPU per media second: sender %.2f ms, ffmpeg -re -c copy -f rtp %.2f ms\n", ours * 1000,
                peer * 1000);
    }

    // Encryption rate.
    TRtpEncryptor enc;
    enc.Create();
    // Sixteen key bytes select AES-128.
    enc.m_tKey.m_abyKey.assign(16, 0x5A);
    std::vector<u8> payload(1440, 0x11);
    // At 1440 bytes per round, 200,000 rounds encrypt 288,000,000 bytes.
    const int rounds = 200000;
    double t = WallSeconds();
    for (int i = 0; i < rounds; ++i) {
        TRtpPack pk;
        pk.m_pRealData = payload.data();
        pk.m_nRealSize = 1440;
        // Timestamp and the sequence argument change on each round.
        pk.m_dwTimeStamp = static_cast<u32>(i);
        EncryptRtpData(enc, &pk, static_cast<u16>(i));
    }
    const double encRate = 1440.0 * rounds / (WallSeconds() - t);
    std::vector<u8> in(1456, 1), out(1456);
    const u8 iv[16] = {};
    t = WallSeconds();
    // Same key and 1456-byte blocks as the openssl -bytes 1456 run, so the two rates compare
    // directly.
    for (int i = 0; i < rounds; ++i) VxvAES(out.data(), 0, enc.m_tKey.m_abyKey.data(), 16, 2, iv, in.data(), 1456);
    const double aesRate = 1456.0 * rounds / (WallSeconds() - t);
    const double ssl = OpensslRate();
    std::printf("AES-128-CBC: EncryptRtpData (1440 B) %.0f MB/s, VxvAES (1456 B) %.0f MB/s, openssl speed (1456 B) "
                "%.0f MB/s\n",
                encRate / 1e6, aesRate / 1e6, ssl / 1e6);
    rig::Run("rm -rf " + dir);
    // Pairs with ZepInit at the start of main.
    ZepQuit();
    return 0;
}
