// Record streams over libpulse's threaded main loop.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <vector>

#include "platform/soundcap.h"

namespace plat {

namespace {
std::atomic<bool> g_bRefused{false};

struct Stream {
    SoundRecorder::DataFn onData;
    SoundRecorder::GapFn onGap;
    pa_stream* s = nullptr;
    pa_threaded_mainloop* loop = nullptr;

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

void SetSoundServerRefused(bool refused) { g_bRefused.store(refused); }

struct SoundRecorder::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    std::vector<std::unique_ptr<Stream>> streams;  // touched under the loop lock

    ~Impl() {
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        for (auto& st : streams) st->Stop();
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
            ctx = nullptr;
        }
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // The context's last error, negated; never 0.
    int Error() const {
        const int e = ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN;
        return e > 0 ? -e : -PA_ERR_UNKNOWN;
    }

    // Waits, with the loop lock held, until the operation is done.
    void Wait(pa_operation* op) {
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }
};

SoundRecorder::SoundRecorder(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}
SoundRecorder::~SoundRecorder() = default;

std::unique_ptr<SoundRecorder> SoundRecorder::Connect(const char* appName, int* err) {
    *err = 0;
    if (g_bRefused.load()) {
        *err = -PA_ERR_CONNECTIONREFUSED;
        return nullptr;
    }
    auto p = std::make_unique<Impl>();
    p->loop = pa_threaded_mainloop_new();
    if (!p->loop) {
        *err = -PA_ERR_INTERNAL;
        return nullptr;
    }
    p->ctx = pa_context_new(pa_threaded_mainloop_get_api(p->loop), appName);
    if (!p->ctx) {
        *err = -PA_ERR_INTERNAL;
        return nullptr;
    }
    pa_context_set_state_callback(
        p->ctx, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        p->loop);
    if (pa_context_connect(p->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *err = p->Error();
        return nullptr;
    }
    pa_threaded_mainloop_lock(p->loop);
    if (pa_threaded_mainloop_start(p->loop) < 0) {
        pa_threaded_mainloop_unlock(p->loop);
        *err = -PA_ERR_INTERNAL;
        return nullptr;
    }
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(p->ctx);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
            *err = p->Error();
            pa_threaded_mainloop_unlock(p->loop);
            return nullptr;
        }
        pa_threaded_mainloop_wait(p->loop);
    }
    pa_threaded_mainloop_unlock(p->loop);
    return std::unique_ptr<SoundRecorder>(new SoundRecorder(std::move(p)));
}

int SoundRecorder::SourceFormat(const char* source, SoundFormat* f) {
    struct Answer {
        pa_threaded_mainloop* loop;
        bool found = false;
        pa_sample_spec spec{};
    } a{m_p->loop};
    pa_threaded_mainloop_lock(m_p->loop);
    pa_operation* op = pa_context_get_source_info_by_name(
        m_p->ctx, source,
        [](pa_context*, const pa_source_info* i, int, void* u) {
            auto* a = static_cast<Answer*>(u);
            if (i) {
                a->found = true;
                a->spec = i->sample_spec;
            }
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &a);
    int r = 0;
    if (!op) {
        r = m_p->Error();
    } else {
        m_p->Wait(op);
        if (!a.found) r = pa_context_errno(m_p->ctx) > 0 ? m_p->Error() : -PA_ERR_NOENTITY;
    }
    pa_threaded_mainloop_unlock(m_p->loop);
    if (r == 0) *f = SoundFormat{a.spec.rate, a.spec.channels};
    return r;
}

int SoundRecorder::StartRecord(const char* source, const SoundFormat& f, std::uint32_t fragBytes, DataFn onData,
                               GapFn onGap) {
    auto st = std::make_unique<Stream>();
    st->onData = std::move(onData);
    st->onGap = std::move(onGap);
    st->loop = m_p->loop;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, f.rate, static_cast<std::uint8_t>(f.channels)};
    if (!pa_sample_spec_valid(&spec)) return -PA_ERR_INVALID;

    pa_threaded_mainloop_lock(m_p->loop);
    st->s = pa_stream_new(m_p->ctx, "capture", &spec, nullptr);
    if (!st->s) {
        const int r = m_p->Error();
        pa_threaded_mainloop_unlock(m_p->loop);
        return r;
    }
    pa_stream_set_state_callback(
        st->s, [](pa_stream*, void* u) { pa_threaded_mainloop_signal(static_cast<Stream*>(u)->loop, 0); },
        st.get());
    pa_stream_set_read_callback(
        st->s,
        [](pa_stream* s, size_t, void* u) {
            auto* st = static_cast<Stream*>(u);
            const void* data = nullptr;
            size_t n = 0;
            while (pa_stream_readable_size(s) > 0) {
                if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
                if (data)
                    st->onData(data, n);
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
    int r = 0;
    if (pa_stream_connect_record(st->s, source, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        r = m_p->Error();
    } else {
        for (;;) {
            const pa_stream_state_t s = pa_stream_get_state(st->s);
            if (s == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(s)) {
                r = m_p->Error();
                break;
            }
            pa_threaded_mainloop_wait(m_p->loop);
        }
    }
    if (r != 0) {
        st->Stop();
    } else {
        m_p->streams.push_back(std::move(st));
    }
    pa_threaded_mainloop_unlock(m_p->loop);
    return r;
}

}  // namespace plat
