// The RTP receiver on a 1080p30 8 Mbit/s H.264 stream, beside
// `ffmpeg -i h264.sdp -c copy -f null -` and a bare recv loop (the floor) on
// copies of the same packets in the same run: CPU per media second, and the
// receiver's delay from sending a frame's last packet to its frame callback
// (median, 99th percentile) at its threshold of two whole frames.
// The stream is ffmpeg's own RTP packetisation of a 10 s clip, captured once
// and replayed in real time (each frame's packets at its time, as `-re`
// sends them), looped with running sequence numbers and time stamps.
//   rtp_receiver_bench [media seconds, default 60]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchclip.h"
#include "benchclock.h"
#include "medianet/medianet.h"
#include "medianet/netrcv.h"
#include "platform/pipe.h"
#include "testing/child.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"
#include "zep/zepnode.h"

namespace {

constexpr u8 kPt = 106;          // the receiver's static H.264 type; dynamic in the SDP
constexpr u32 kTsStep = 3000;    // 90 kHz at 30 frames a second
constexpr u32 kTsBase = 0x10000; // first frame's time stamp
constexpr int kWarmFrames = 30;  // the first second is left out of the delay figures

u64 NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

sockaddr_in Loopback(u16 port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// A bound pair of loop-back ports (RTP, RTCP) from a start port on.
struct TPortPair {
    plat::Fd rtp, rtcp;
    u16 port = 0;
    explicit TPortPair(u16 from) {
        for (u16 p = from; p < from + 4000 && !port; p += 2) {
            plat::Fd a(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), b(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in sa = Loopback(p);
            if (::bind(a.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
            sa = Loopback(static_cast<u16>(p + 1));
            if (::bind(b.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
            rtp = std::move(a);
            rtcp = std::move(b);
            port = p;
        }
    }
};

// Datagrams read from a bound socket by a thread until stopped: kept, or only
// counted (the floor), with the thread's CPU time at the end.
struct TReader {
    TPortPair ports;
    bool keep;
    std::atomic<bool> stop{false};
    std::atomic<u64> got{0};
    std::vector<std::vector<u8>> packets;  // read after the thread ended
    double cpu = 0;
    std::thread th;
    TReader(u16 from, bool bKeep) : ports(from), keep(bKeep) {
        const int buf = 4 << 20;
        ::setsockopt(ports.rtp.Get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        timeval tv{0, 100000};
        ::setsockopt(ports.rtp.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        th = std::thread([this] {
            u8 b[2048];
            while (!stop.load(std::memory_order_relaxed)) {
                const ssize_t n = ::recv(ports.rtp.Get(), b, sizeof b, 0);
                if (n <= 0) continue;
                got.fetch_add(1, std::memory_order_relaxed);
                if (keep) packets.emplace_back(b, b + n);
            }
            cpu = ThreadCpu();
        });
    }
    void Stop() {
        stop = true;
        if (th.joinable()) th.join();
    }
    ~TReader() { Stop(); }
};

// One frame of the captured stream: its packets in order, the last marked.
using TFrame = std::vector<std::vector<u8>>;

// ffmpeg's RTP packets of the clip (at four times real time), cut into
// frames by time stamp; empty when a sequence number is missing.
std::vector<TFrame> CaptureStream(const std::string& h264) {
    TReader cap(33000, true);
    int st = -1;
    rig::Run("ffmpeg -nostdin -v error -readrate 4 -f h264 -framerate 30 -i " + h264 + " -c copy -f rtp -payload_type " +
                 std::to_string(kPt) + " 'rtp://127.0.0.1:" + std::to_string(cap.ports.port) + "?pkt_size=1400'",
             &st);
    const u64 until = NowNs() + 2000000000ull;
    u64 last = cap.got.load();
    while (NowNs() < until) {  // until the queue is drained
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (cap.got.load() == last) break;
        last = cap.got.load();
    }
    cap.Stop();
    std::vector<TFrame> frames;
    if (st != 0 || cap.packets.empty()) return frames;
    u16 seq = static_cast<u16>(cap.packets[0][2] << 8 | cap.packets[0][3]);
    u32 ts = 0;
    for (std::size_t i = 0; i < cap.packets.size(); ++i) {
        const auto& p = cap.packets[i];
        const u16 s = static_cast<u16>(p[2] << 8 | p[3]);
        const u32 t = static_cast<u32>(p[4]) << 24 | static_cast<u32>(p[5]) << 16 | static_cast<u32>(p[6]) << 8 | p[7];
        if (s != seq) return {};
        seq = static_cast<u16>(s + 1);
        if (frames.empty() || t != ts) frames.emplace_back();
        ts = t;
        frames.back().push_back(p);
    }
    return frames;
}

// Whether a UDP port on 127.0.0.1 is bound by some process.
bool PortBound(u16 port) {
    std::ifstream in("/proc/net/udp");
    char want[16];
    std::snprintf(want, sizeof want, ":%04X ", port);
    for (std::string line; std::getline(in, line);)
        if (line.find(want) != std::string::npos && line.find(want) < 30) return true;
    return false;
}

// The frame callback's side: when each frame's last packet went out, and
// the delays seen (receive thread only while the receiver lives).
struct TDelays {
    std::vector<std::atomic<u64>> sentNs;
    std::vector<double> ms;
    u32 frames = 0, unmatched = 0;
    explicit TDelays(std::size_t n) : sentNs(n) {}
    static void Cb(FRAMEHDR* f, ZepParam ctx) {
        const u64 now = NowNs();
        auto* d = reinterpret_cast<TDelays*>(ctx);
        ++d->frames;
        const u32 rel = f->m_dwTimeStamp - kTsBase;
        const std::size_t k = rel / kTsStep;
        if (rel % kTsStep != 0 || k >= d->sentNs.size()) {
            ++d->unmatched;
            return;
        }
        const u64 sent = d->sentNs[k].load(std::memory_order_acquire);
        if (k >= kWarmFrames && sent) d->ms.push_back(static_cast<double>(now - sent) / 1e6);
    }
};

// ffmpeg reading the SDP until stopped: its CPU seconds, and the last frame
// count it printed.
struct TFfmpegRun {
    double cpu = 0;
    long frames = -1;
};

TFfmpegRun RunFfmpeg(const std::string& sdp, const std::string& log, u16 port, const std::function<void()>& feed) {
    TFfmpegRun out;
    const double c0 = CpuChildren();
    {
        rig::TChildSpec spec;
        spec.argv = {"ffmpeg", "-nostdin", "-v",  "error", "-stats", "-protocol_whitelist", "file,udp,rtp",
                     "-i",     sdp,        "-c",  "copy",  "-f",     "null",                "-"};
        spec.outFile = log;
        spec.stopSignal = SIGINT;
        rig::Child ff;
        if (!ff.Start(spec)) return out;
        for (int i = 0; i < 100 && !PortBound(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed();
        ff.Stop(SIGINT);
    }
    out.cpu = CpuChildren() - c0;
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::regex re("frame=\\s*([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.frames = std::stol((*it)[1]);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
    const std::string dir = rig::MakeTempDir("rtprcvbench");
    ZepInit(FALSE);
    if (VxvSocketStartup() != MEDIANET_OK) {
        std::fprintf(stderr, "start-up failed\n");
        return 1;
    }
    const std::string h264 = dir + "/clip.h264";
    constexpr int kClip = 10;
    if (!MakeBenchClip(dir, kClip, "8M", "a.aac")) {
        std::fprintf(stderr, "ffmpeg could not make the stream\n");
        return 1;
    }
    std::vector<TFrame> clip = CaptureStream(h264);
    if (clip.size() != kClip * 30) clip = CaptureStream(h264);
    if (clip.size() != kClip * 30) {
        std::fprintf(stderr, "the captured stream has %zu frames, not %d (or a packet was missing)\n", clip.size(),
                     kClip * 30);
        return 1;
    }
    std::size_t clipPackets = 0, clipBytes = 0;
    for (const auto& f : clip)
        for (const auto& p : f) {
            ++clipPackets;
            clipBytes += p.size();
        }
    std::printf("stream: ffmpeg's RTP packets of %d s of 1080p30 H.264 (%zu packets, %.2f Mbit/s with RTP headers), "
                "replayed for %d media seconds\n",
                kClip, clipPackets, static_cast<double>(clipBytes) * 8 / kClip / 1e6, seconds);

    // The receiver.
    const std::size_t total = static_cast<std::size_t>(seconds) * 30;
    TDelays delays(total);
    TPortPair rcvPorts(35000);
    const u16 rcvPort = rcvPorts.port;
    rcvPorts.rtp.Reset();
    rcvPorts.rtcp.Reset();
    auto rcv = std::make_unique<CVxvNetRcv>();
    if (rcv->Create() != 0 || rcv->SetMaxFrameSize(2 << 20, FALSE) != 0) return 1;
    rcv->SetFrameCallBack(&TDelays::Cb, reinterpret_cast<ZepParam>(&delays));
    rcv->StartRcv();
    if (rcv->SetLocalAddr(htonl(INADDR_LOOPBACK), rcvPort, 0) != 0) {
        std::fprintf(stderr, "the receiver could not take port %u\n", rcvPort);
        return 1;
    }
    // The floor.
    TReader floor(37000, false);
    // ffmpeg's port: found free, then let go for ffmpeg to take.
    TPortPair ffPorts(39000);
    const u16 ffPort = ffPorts.port;
    ffPorts.rtp.Reset();
    ffPorts.rtcp.Reset();
    const std::string sdp = dir + "/h264.sdp";
    {
        std::ofstream o(sdp);
        o << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << ffPort
          << " RTP/AVP " << int{kPt} << "\r\na=rtpmap:" << int{kPt} << " H264/90000\r\na=fmtp:" << int{kPt}
          << " packetization-mode=1\r\n";
    }

    // ffmpeg's start alone (waiting, no packets) to take off its figure.
    const TFfmpegRun idle = RunFfmpeg(sdp, dir + "/ffidle.log", ffPort, [] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });

    double selfCpu = 0, senderCpu = 0;
    std::size_t sentPackets = 0;
    const TFfmpegRun ff = RunFfmpeg(sdp, dir + "/ff.log", ffPort, [&] {
        plat::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in toRcv = Loopback(rcvPort), toFf = Loopback(ffPort), toFloor = Loopback(floor.ports.port);
        const double c0 = CpuSelf();
        std::thread sender([&] {
            std::vector<u8> pk;
            u16 seq = 1000;
            const u64 t0 = NowNs();
            for (std::size_t k = 0; k < total; ++k) {
                const u64 due = t0 + k * 1000000000ull / 30;
                const timespec ts{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                const TFrame& f = clip[k % clip.size()];
                const u32 stamp = kTsBase + static_cast<u32>(k) * kTsStep;
                for (std::size_t i = 0; i < f.size(); ++i) {
                    pk = f[i];
                    pk[2] = static_cast<u8>(seq >> 8);
                    pk[3] = static_cast<u8>(seq);
                    ++seq;
                    ++sentPackets;
                    pk[4] = static_cast<u8>(stamp >> 24);
                    pk[5] = static_cast<u8>(stamp >> 16);
                    pk[6] = static_cast<u8>(stamp >> 8);
                    pk[7] = static_cast<u8>(stamp);
                    if (i + 1 == f.size()) delays.sentNs[k].store(NowNs(), std::memory_order_release);
                    ::sendto(fd.Get(), pk.data(), pk.size(), 0, reinterpret_cast<const sockaddr*>(&toRcv), sizeof toRcv);
                    ::sendto(fd.Get(), pk.data(), pk.size(), 0, reinterpret_cast<const sockaddr*>(&toFf), sizeof toFf);
                    ::sendto(fd.Get(), pk.data(), pk.size(), 0, reinterpret_cast<const sockaddr*>(&toFloor),
                             sizeof toFloor);
                }
            }
            senderCpu = ThreadCpu();
        });
        sender.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        floor.Stop();
        selfCpu = CpuSelf() - c0;
    });

    TNetRcvStatus status;
    rcv->GetStatus(&status);
    const u32 threshold = rcv->BuffNumTH();
    rcv.reset();
    // The library's threads: the process less the sender and floor threads.
    const double oursCpu = selfCpu - senderCpu - floor.cpu;
    const double ffCpu = ff.cpu - idle.cpu;
    std::printf("packets sent to each: %zu; receiver: %u packets, %u lost, %u frames to the callback (%zu sent, "
                "%u unmatched), threshold %u\n",
                sentPackets, status.m_dwPackNum,
                status.m_dwPackLose, delays.frames, total, delays.unmatched, threshold);
    std::printf("ffmpeg: %ld frames copied; floor: %llu datagrams read\n", ff.frames,
                static_cast<unsigned long long>(floor.got.load()));
    std::printf("CPU per media second: receiver %.2f ms, ffmpeg -i h264.sdp -c copy -f null - %.2f ms "
                "(its start, %.0f ms alone, taken off), bare recv loop %.2f ms\n",
                oursCpu / seconds * 1000, ffCpu / seconds * 1000, idle.cpu * 1000, floor.cpu / seconds * 1000);
    if (!delays.ms.empty()) {
        const SampleFigures d = SampleStats(delays.ms);
        std::printf("delay from a frame's last packet to its callback: median %.2f ms, p99 %.2f ms, mean %.2f ms "
                    "(%zu frames; one frame interval is 33.33 ms)\n",
                    d.median, d.p99, d.mean, delays.ms.size());
    }
    if (!std::getenv("BENCH_KEEP")) rig::Run("rm -rf " + dir);
    ZepQuit();
    return 0;
}
