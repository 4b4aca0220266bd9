// Record streams on the sound-server connection.
#include <vector>

#include "platform/clock.h"
#include "platform/soundcap.h"
#include "soundserver.h"

namespace plat {

namespace {

// When the oldest byte waiting in the stream was captured: the server hands
// each fragment over as soon as it is complete, so the newest byte waiting is
// about as old as the hand-over, and the older ones lie before it at the
// stream's byte rate. The server's own timing reports are not used: they come
// seldom, and a monitor's source latency read anywhere from 0 to 620 ms on
// the rig while the sound passed in a few milliseconds.
std::uint64_t CaptureTimeOfOldest(std::size_t waiting, std::uint64_t bytesPerSec) {
    const std::uint64_t now = MonotonicUs();
    const std::uint64_t back = bytesPerSec ? waiting * 1000000u / bytesPerSec : 0;
    return now > back ? now - back : 0;
}

struct Stream {
    SoundRecorder::DataFn onData;
    SoundRecorder::GapFn onGap;
    std::uint64_t bytesPerSec = 0;
    pa_stream* s = nullptr;
    snd::Connection* conn = nullptr;

    // Under the loop lock: no callback reaches this stream afterwards.
    void Stop() {
        if (!s) return;
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_overflow_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
    }
};
}  // namespace

struct SoundRecorder::Impl {
    std::unique_ptr<snd::Connection> conn;
    std::vector<std::unique_ptr<Stream>> streams;  // touched under the loop lock

    ~Impl() {
        if (!conn) return;
        snd::Connection::Lock lk(*conn);
        for (auto& st : streams) st->Stop();
    }
};

SoundRecorder::SoundRecorder(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}
SoundRecorder::~SoundRecorder() = default;

std::unique_ptr<SoundRecorder> SoundRecorder::Connect(const char* appName, int* err) {
    auto p = std::make_unique<Impl>();
    p->conn = snd::Connection::Open(appName, err);
    if (!p->conn) return nullptr;
    return std::unique_ptr<SoundRecorder>(new SoundRecorder(std::move(p)));
}

int SoundRecorder::SourceFormat(const char* source, SoundFormat* f) {
    snd::Connection& c = *m_p->conn;
    struct Answer {
        snd::Connection* conn;
        bool found = false;
        pa_sample_spec spec{};
    } a{&c};
    int r = 0;
    {
        snd::Connection::Lock lk(c);
        pa_operation* op = pa_context_get_source_info_by_name(
            c.Context(), source,
            [](pa_context*, const pa_source_info* i, int, void* u) {
                auto* a = static_cast<Answer*>(u);
                if (i) {
                    a->found = true;
                    a->spec = i->sample_spec;
                }
                a->conn->Signal();
            },
            &a);
        if (!op) {
            r = c.Error();
        } else {
            c.Wait(op);
            if (!a.found) r = pa_context_errno(c.Context()) > 0 ? c.Error() : kSoundErrNoEntity;
        }
    }
    if (r == 0) *f = SoundFormat{a.spec.rate, a.spec.channels};
    return r;
}

int SoundRecorder::StartRecord(const char* source, const SoundFormat& f, std::uint32_t fragBytes, DataFn onData,
                               GapFn onGap) {
    snd::Connection& c = *m_p->conn;
    auto st = std::make_unique<Stream>();
    st->onData = std::move(onData);
    st->onGap = std::move(onGap);
    st->conn = &c;
    st->bytesPerSec = std::uint64_t{f.rate} * f.channels * 2;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, f.rate, static_cast<std::uint8_t>(f.channels)};
    if (!pa_sample_spec_valid(&spec)) return -PA_ERR_INVALID;

    snd::Connection::Lock lk(c);
    st->s = pa_stream_new(c.Context(), "capture", &spec, nullptr);
    if (!st->s) return c.Error();
    pa_stream_set_state_callback(
        st->s, [](pa_stream*, void* u) { static_cast<Stream*>(u)->conn->Signal(); }, st.get());
    pa_stream_set_read_callback(
        st->s,
        [](pa_stream* s, size_t, void* u) {
            auto* st = static_cast<Stream*>(u);
            const void* data = nullptr;
            size_t n = 0;
            for (std::size_t waiting; (waiting = pa_stream_readable_size(s)) > 0 && waiting != std::size_t(-1);) {
                // Taken before the peek: the block peeked is the oldest waiting.
                const std::uint64_t captured = CaptureTimeOfOldest(waiting, st->bytesPerSec);
                if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
                if (data)
                    st->onData(data, n, captured);
                else if (st->onGap)
                    st->onGap();  // a hole: the server dropped this much
                pa_stream_drop(s);
            }
        },
        st.get());
    pa_stream_set_overflow_callback(
        st->s,
        [](pa_stream*, void* u) {
            auto* st = static_cast<Stream*>(u);
            if (st->onGap) st->onGap();
        },
        st.get());
    // A small fragment: without it the server hands out about two seconds at a time.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = fragBytes;
    const int r = pa_stream_connect_record(st->s, source, &attr, PA_STREAM_ADJUST_LATENCY) < 0
                      ? c.Error()
                      : snd::WaitReady(c, st->s);
    if (r != 0) {
        st->Stop();
    } else {
        m_p->streams.push_back(std::move(st));
    }
    return r;
}

bool SoundRecorder::Good() const {
    snd::Connection& c = *m_p->conn;
    snd::Connection::Lock lk(c);
    if (pa_context_get_state(c.Context()) != PA_CONTEXT_READY) return false;
    for (const auto& st : m_p->streams)
        if (!st->s || pa_stream_get_state(st->s) != PA_STREAM_READY) return false;
    return true;
}

}  // namespace plat
