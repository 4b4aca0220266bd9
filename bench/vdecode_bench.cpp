// Video decoder streams through a codec that decodes nothing: frames per
// second from input through the decode thread to the callback (one stream
// and 32 streams), the delay the stream adds per frame (median, 99th
// percentile), and the CPU that 256 idle started streams cost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every frame becomes one picture carrying its id, handed out at once.
class NoOpCodec : public CVxBaseCodec {
public:
    // The kind is set to 0 here and never changed; the codec always reports the same kind.
    NoOpCodec() { m_nKind = 0; }
    // Only calls whose flags have bit 0x10 clear store a picture. Calls with that bit set leave
    // the pending picture as it was. Every call returns 0 and the frame's data is never read.
    int VideoDecodeProcess(tagRawData* f, u32 flags) override {
        if (!(flags & 0x10)) {
            m_id = f->m_dwFrameId;
            m_has = true;
        }
        return 0;
    }
    // Types 1 and 4 drop the pending picture and return 0 without filling out. Other types return
    // VD_ERR_NO_PICTURE when nothing is pending. Only type 3 consumes the picture, so any other
    // type hands out the same picture again.
    int GetOutputFrame(int type, __tVXFrameInfo* out) override {
        if (type == 1 || type == 4) {
            m_has = false;
            return 0;
        }
        if (!m_has) return VD_ERR_NO_PICTURE;
        *out = {};
        out->m_pData = m_pic;
        out->m_dwLength = sizeof(m_pic);
        out->m_dwFrameId = m_id;
        if (type == 3) m_has = false;
        return 0;
    }

private:
    u32 m_id = 0;
    bool m_has = false;
    // The same 16 bytes back every picture; Display never reads them.
    u8 m_pic[16] = {};
};

// Per stream: pictures seen, and when each frame went in and came out.
struct Sink {
    // Display increments this after it writes the out stamp, with release ordering. WaitPictures
    // reads it with acquire ordering, so once it returns, the stamps of the counted frames are
    // visible to the waiting thread.
    std::atomic<u32> pictures{0};
    // Both are indexed by frame id, and slot 0 is unused. Only AddedDelay sizes them, to frames +
    // 1. In the Throughput runs they stay empty, so Display records no times.
    std::vector<Clock::time_point> in, out;
};

int Display(int port, __tVXFrameInfo* f, void* user) {
    if (port < 0 || !f) return 0;
    auto* s = static_cast<Sink*>(user);
    // Ids at or past the end are not stamped. With AddedDelay(5000) the vectors hold 5001 slots,
    // so ids 1 to 5000 all fit.
    if (!s->out.empty() && f->m_dwFrameId < s->out.size()) s->out[f->m_dwFrameId] = Clock::now();
    s->pictures.fetch_add(1, std::memory_order_release);
    return 0;
}

// Returns -1 only when VXVD_Create fails. The later calls run in this order and their results are
// not checked. The ring is 8 MiB unless given; IdleCost passes 1 MiB.
int StartStream(Sink* sink, u32 ringBytes = 8 * 1024 * 1024) {
    int port = -1;
    if (VXVD_Create(&port, 0) != 0) return -1;
    CVDStream* s = nullptr;
    VXVD_GetStream(port, &s);
    VXVD_SetRenderMode(port, 0);
    // Display casts its user argument to Sink*, so the sink given here must outlive the stream.
    VXVD_SetPDecCallBack(port, sink);
    s->Open(ringBytes);
    VXVD_StartVideoDec(port);
    return port;
}

void StopStream(int port) {
    CVDStream* s = nullptr;
    // A port with no stream, such as the -1 returned by a failed StartStream, is skipped.
    if (VXVD_GetStream(port, &s) != 0) return;
    VXVD_StopVideoDec(port);
    VXVD_Close(port);
    // The stream object is deleted last, after its port is stopped and closed.
    s->Delete();
}

// Feeds n frames of the given size; a full ring is offered again.
void Feed(int port, u32 n, u32 bytes, Sink* sink, bool stamp) {
    // The payload's bytes do not matter, since NoOpCodec never reads frame data.
    std::vector<u8> payload(bytes, 0x5a);
    tagRawData f{};
    f.m_pbyData = payload.data();
    f.m_dwMediaType = 106;
    f.m_dwDataLen = bytes;
    f.m_dwSSRC = 1;
    VDFrameRate(f) = 25;
    f.video.m_wWidth = 1920;
    f.video.m_wHeight = 1080;
    for (u32 id = 1; id <= n; ++id) {
        f.m_dwFrameId = id;
        // Kind 0 goes to ids 1, 51, 101 and so on, one frame in 50; every other frame gets kind 1.
        VDKind(f) = id % 50 == 1 ? 0 : 1;
        // Times are recorded only when the caller has sized sink->in past n.
        if (stamp) sink->in[id] = Clock::now();
        while (VXVD_InputAFrame(port, &f) == VD_ERR_FULL) std::this_thread::yield();
        // The data pointer is set again before the next frame, so each input starts from the
        // payload whatever the last call left in f.
        f.m_pbyData = payload.data();
    }
}

// Polls every 50 us, with no time limit, until at least n pictures have reached Display.
void WaitPictures(Sink* s, u32 n) {
    while (s->pictures.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Each stream gets its own feeder thread. Timing starts after every stream is running and ends
// when every sink has all its pictures. For example, Throughput(32, 100000, 1024) moves 3,200,000
// frames in all.
void Throughput(int streams, u32 framesEach, u32 bytes) {
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<int> ports;
    for (int i = 0; i < streams; ++i) {
        sinks.push_back(std::make_unique<Sink>());
        ports.push_back(StartStream(sinks.back().get()));
    }
    const double cpu0 = CpuSelf();
    const auto t0 = Clock::now();
    std::vector<std::thread> feeders;
    for (int i = 0; i < streams; ++i)
        feeders.emplace_back([&, i] { Feed(ports[i], framesEach, bytes, sinks[i].get(), false); });
    for (auto& t : feeders) t.join();
    // Joining the feeders only means every frame was accepted; this wait covers the decode thread
    // and callback as well.
    for (auto& s : sinks) WaitPictures(s.get(), framesEach);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSelf() - cpu0;
    // If 1,000,000 frames take 2 s, this prints 500000 frames/s in total and per stream. With 32
    // streams, the total is 32 times the per-stream figure.
    std::printf("%2d stream(s), %6u-byte frames: %10.0f frames/s in total (%8.0f per stream), CPU %.2f s for %.2f s\n",
                streams, bytes, streams * framesEach / secs, framesEach / secs, cpu, secs);
    for (int p : ports) StopStream(p);
}

void AddedDelay(u32 frames, std::chrono::microseconds gap) {
    Sink sink;
    sink.in.resize(frames + 1);
    sink.out.resize(frames + 1);
    const int port = StartStream(&sink);
    std::vector<u8> payload(1024, 0x5a);
    tagRawData f{};
    f.m_dwMediaType = 106;
    f.m_dwDataLen = static_cast<u32>(payload.size());
    f.m_dwSSRC = 1;
    f.video.m_wWidth = 1920;
    f.video.m_wHeight = 1080;
    // The deadlines are absolute, at next plus gap each time, so a late wake-up does not push back
    // the later frames.
    auto next = Clock::now();
    for (u32 id = 1; id <= frames; ++id) {
        next += gap;
        std::this_thread::sleep_until(next);
        f.m_pbyData = payload.data();
        f.m_dwFrameId = id;
        VDKind(f) = id % 50 == 1 ? 0 : 1;
        VDFrameRate(f) = 25;
        // Stamped just before input, so each delay runs from input to Display and includes the
        // wake-up of the decode thread.
        sink.in[id] = Clock::now();
        VXVD_InputAFrame(port, &f);
        WaitPictures(&sink, id);  // one frame in flight: the idle thread wakes for each
    }
    std::vector<double> us;
    for (u32 id = 1; id <= frames; ++id)
        us.push_back(std::chrono::duration<double, std::micro>(sink.out[id] - sink.in[id]).count());
    std::sort(us.begin(), us.end());
    // With 5000 sorted samples, the median is us[2500] and the 99th percentile is us[4950].
    std::printf("added delay per frame, %u frames %lld us apart: median %.1f us, 99th %.1f us, max %.1f us\n", frames,
                static_cast<long long>(gap.count()), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
    StopStream(port);
}

// Started streams are given 200 ms to settle, so their start-up cost stays out of the figure. The
// result is CPU over wall time: 0.05 s of CPU over 5 s prints 1 % of one core.
void IdleCost(int streams, double seconds, const char* what) {
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<int> ports;
    for (int i = 0; i < streams; ++i) {
        sinks.push_back(std::make_unique<Sink>());
        ports.push_back(StartStream(sinks.back().get(), 1024 * 1024));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = CpuSelf();
    const double w0 = WallSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = CpuSelf() - cpu0, wall = WallSeconds() - w0;
    std::printf("%d idle started streams %s: %.3f %% of one core over %.1f s\n", streams, what, 100.0 * cpu / wall,
                wall);
    for (int p : ports) StopStream(p);
}

}  // namespace

int main(int argc, char** argv) {
    // "idle" runs only the idle-stream figure.
    const bool idleOnly = argc > 1 && std::string(argv[1]) == "idle";
    // Line buffering makes each result line appear as soon as it is printed, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Installed before any stream exists, so every codec made in the runs that follow is a
    // NoOpCodec; the maker's arguments are ignored.
    SetVideoCodecMaker([](int, int, std::unique_ptr<CVxBaseCodec>* out) {
        out->reset(new NoOpCodec);
        return 0;
    });
    VXVD_SetFrontCallbacks(Display, nullptr, nullptr);
    if (!idleOnly) {
        Throughput(1, 1000000, 1024);
        Throughput(1, 20000, 256 * 1024);
        Throughput(32, 100000, 1024);
        AddedDelay(5000, std::chrono::microseconds(500));
    }
    // IdleCost runs in both modes; the argument "idle" skips only the throughput and delay
    // figures.
    IdleCost(256, 5.0, "with a codec");
    // The module's own factory: no back end serves yet, so no codec.
    SetVideoCodecMaker({});
    IdleCost(256, 5.0, "without a codec");
    // Called after every stream has been stopped by its own run.
    VXVD_Cleanup();
    return 0;
}
