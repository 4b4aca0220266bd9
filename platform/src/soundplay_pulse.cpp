// Playback streams, one per player, on the process's playback connection.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/soundplay.h"
#include "soundserver.h"

namespace plat {

namespace {
// The process's playback connection: every playback stream runs on it, so the
// server's requests for data, which come for all streams of a sink at once,
// wake one event thread instead of one per stream. Made by the first stream,
// ended with the last; made anew when the server has gone.
std::shared_ptr<snd::Connection> PlaybackConnection(const char* appName, int* err) {
    static std::mutex s_cs;
    static std::weak_ptr<snd::Connection> s_conn;
    std::lock_guard lk(s_cs);
    if (auto c = s_conn.lock(); c && c->Good()) return c;
    std::shared_ptr<snd::Connection> c = snd::Connection::Open(appName, err);
    if (c) s_conn = c;
    return c;
}

pa_volume_t VolumeOf(int hundredthsDb) {
    if (hundredthsDb <= -10000) return PA_VOLUME_MUTED;
    if (hundredthsDb >= 0) return PA_VOLUME_NORM;
    return pa_sw_volume_from_dB(hundredthsDb / 100.0);
}
}  // namespace

struct SoundPlayer::Impl {
    std::shared_ptr<snd::Connection> conn;
    pa_stream* s = nullptr;           // under the loop lock
    pa_operation* drain = nullptr;    // under the loop lock: the running drain
    std::uint8_t silence = 0;         // the silent byte of the format
    std::uint8_t channels = 0;
    std::uint32_t bufferBytes = 0;   // the whole queue asked for, the sink's delay included

    // A leaf lock, taken on the loop thread too: the server asked for data or
    // the stream changed state since the writer last looked.
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    bool waiting = false;  // a writer waits on cv

    void Wake() {
        std::lock_guard lk(mu);
        woken = true;
        if (waiting) cv.notify_all();
    }

    ~Impl() {
        if (!conn) return;
        snd::Connection::Lock lk(*conn);
        if (drain) {
            pa_operation_cancel(drain);
            pa_operation_unref(drain);
            drain = nullptr;
        }
        if (s) {
            pa_stream_set_write_callback(s, nullptr, nullptr);
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_disconnect(s);
            pa_stream_unref(s);
            s = nullptr;
        }
    }

    // Under the loop lock: 0 while the stream plays, else its error.
    int State() const {
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY) return 0;
        const int e = pa_context_errno(conn->Context());
        return e > 0 ? -e : -PA_ERR_BADSTATE;
    }

    // Under the loop lock: the stream's queue and the sink's share of the
    // queue asked for (the server gives the sink what it takes off it).
    std::uint32_t Held() const {
        const pa_buffer_attr* a = pa_stream_get_buffer_attr(s);
        const std::size_t room = pa_stream_writable_size(s);
        if (!a || room == static_cast<std::size_t>(-1) || room >= a->tlength) return 0;
        const std::uint32_t sink = bufferBytes > a->tlength ? bufferBytes - a->tlength : 0;
        return static_cast<std::uint32_t>(a->tlength - room) + sink;
    }

    // Under the loop lock, with room known: queues n bytes of silence.
    int WriteSilence(std::size_t n) {
        while (n > 0) {
            void* buf = nullptr;
            std::size_t got = n;
            if (pa_stream_begin_write(s, &buf, &got) < 0 || !buf || got == 0) return conn->Error();
            if (got > n) got = n;
            std::memset(buf, silence, got);
            if (pa_stream_write(s, buf, got, nullptr, 0, PA_SEEK_RELATIVE) < 0) return conn->Error();
            n -= got;
        }
        return 0;
    }
};

SoundPlayer::SoundPlayer(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}
SoundPlayer::~SoundPlayer() = default;

std::unique_ptr<SoundPlayer> SoundPlayer::Open(const char* appName, const char* sink, const SoundFormat& f,
                                               std::uint32_t bits, std::uint32_t bufferBytes,
                                               std::uint32_t blockBytes, int hundredthsDb, int* err) {
    *err = 0;
    pa_sample_spec spec{PA_SAMPLE_INVALID, f.rate, static_cast<std::uint8_t>(f.channels)};
    switch (bits) {
    case 8: spec.format = PA_SAMPLE_U8; break;
    case 16: spec.format = PA_SAMPLE_S16LE; break;
    case 32: spec.format = PA_SAMPLE_S32LE; break;
    default: break;
    }
    if (f.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec) || blockBytes == 0) {
        *err = -PA_ERR_INVALID;
        return nullptr;
    }
    auto p = std::make_unique<Impl>();
    p->silence = bits == 8 ? 0x80 : 0;
    p->channels = spec.channels;
    p->bufferBytes = bufferBytes;
    p->conn = PlaybackConnection(appName, err);
    if (!p->conn) return nullptr;

    snd::Connection::Lock lk(*p->conn);
    p->s = pa_stream_new(p->conn->Context(), "playback", &spec, nullptr);
    if (!p->s) {
        *err = p->conn->Error();
        return nullptr;
    }
    pa_stream_set_state_callback(
        p->s,
        [](pa_stream*, void* u) {
            auto* i = static_cast<Impl*>(u);
            i->conn->Signal();
            i->Wake();
        },
        p.get());
    pa_stream_set_write_callback(
        p->s, [](pa_stream*, size_t, void* u) { static_cast<Impl*>(u)->Wake(); }, p.get());
    // The whole queue, the sink's own delay included, is about bufferBytes;
    // play starts as soon as one block is there.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bufferBytes;
    attr.prebuf = blockBytes;
    attr.minreq = blockBytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    pa_cvolume vol;
    pa_cvolume_set(&vol, spec.channels, VolumeOf(hundredthsDb));
    if (pa_stream_connect_playback(p->s, sink && *sink ? sink : nullptr, &attr, PA_STREAM_ADJUST_LATENCY, &vol,
                                   nullptr) < 0) {
        *err = p->conn->Error();
        return nullptr;
    }
    if ((*err = snd::WaitReady(*p->conn, p->s)) != 0) return nullptr;
    return std::unique_ptr<SoundPlayer>(new SoundPlayer(std::move(p)));
}

int SoundPlayer::Write(const void* data, std::uint32_t bytes, std::uint32_t waitMs) {
    Impl& i = *m_p;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        {
            snd::Connection::Lock lk(*i.conn);
            if (const int r = i.State(); r != 0) return r;
            const std::size_t room = pa_stream_writable_size(i.s);
            if (room != static_cast<std::size_t>(-1) && room >= bytes) {
                if (!data) return i.WriteSilence(bytes);
                return pa_stream_write(i.s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0 ? i.conn->Error() : 0;
            }
        }
        std::unique_lock lk(i.mu);
        i.waiting = true;
        const bool woken = i.cv.wait_until(lk, deadline, [&] { return i.woken; });
        i.waiting = false;
        if (!woken) return kNoRoom;
        i.woken = false;
    }
}

int SoundPlayer::SetVolume(int hundredthsDb) {
    Impl& i = *m_p;
    snd::Connection::Lock lk(*i.conn);
    if (const int r = i.State(); r != 0) return r;
    pa_cvolume vol;
    pa_cvolume_set(&vol, i.channels, VolumeOf(hundredthsDb));
    struct Answer {
        snd::Connection* conn;
        int ok = 0;
    } a{i.conn.get()};
    pa_operation* op = pa_context_set_sink_input_volume(
        i.conn->Context(), pa_stream_get_index(i.s), &vol,
        [](pa_context*, int ok, void* u) {
            auto* a = static_cast<Answer*>(u);
            a->ok = ok;
            a->conn->Signal();
        },
        &a);
    if (!op) return i.conn->Error();
    i.conn->Wait(op);
    return a.ok ? 0 : i.conn->Error();
}

int SoundPlayer::Playing() {
    Impl& i = *m_p;
    snd::Connection::Lock lk(*i.conn);
    if (const int r = i.State(); r != 0) return r;
    if (!i.drain) {
        // The drain ends once everything queued until now has played.
        i.drain = pa_stream_drain(
            i.s, [](pa_stream*, int, void* u) { static_cast<Impl*>(u)->conn->Signal(); }, &i);
        return i.drain ? 1 : i.conn->Error();
    }
    if (pa_operation_get_state(i.drain) == PA_OPERATION_RUNNING) return 1;
    pa_operation_unref(i.drain);
    i.drain = nullptr;
    return 0;
}

bool SoundPlayer::Good() {
    snd::Connection::Lock lk(*m_p->conn);
    return m_p->State() == 0;
}

int SoundPlayer::FillSilence(std::uint32_t blockBytes, std::uint32_t* heldBytes) {
    Impl& i = *m_p;
    snd::Connection::Lock lk(*i.conn);
    if (heldBytes) *heldBytes = 0;
    if (const int r = i.State(); r != 0) return r;
    const std::size_t room = pa_stream_writable_size(i.s);
    int r = kNoRoom;
    if (blockBytes != 0 && room != static_cast<std::size_t>(-1) && room >= blockBytes)
        r = i.WriteSilence(room / blockBytes * blockBytes);
    if (heldBytes) *heldBytes = i.Held();
    return r;
}

std::uint32_t SoundPlayer::HeldBytes() {
    snd::Connection::Lock lk(*m_p->conn);
    return m_p->State() == 0 ? m_p->Held() : 0;
}

}  // namespace plat
