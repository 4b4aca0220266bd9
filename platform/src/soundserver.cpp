// The sound-server connection both sound layers run on.
#include "soundserver.h"

#include <atomic>

#include "platform/sound.h"

namespace plat {

// The public sound error codes equal the negated server errors, so a server error can be returned
// to callers unchanged.
static_assert(kSoundErrNoEntity == -PA_ERR_NOENTITY);
static_assert(kSoundErrConnectionRefused == -PA_ERR_CONNECTIONREFUSED);

namespace {
// While set, Connection::Open fails at once with kSoundErrConnectionRefused and never contacts the
// server.
std::atomic<bool> g_bRefused{false};
}  // namespace

void SetSoundServerRefused(bool refused) { g_bRefused.store(refused); }

namespace snd {

std::unique_ptr<Connection> Connection::Open(const char* appName, int* err) {
    *err = 0;
    if (g_bRefused.load()) {
        *err = kSoundErrConnectionRefused;
        return nullptr;
    }
    std::unique_ptr<Connection> c(new Connection);
    c->m_loop = pa_threaded_mainloop_new();
    if (!c->m_loop) {
        *err = -PA_ERR_INTERNAL;
        return nullptr;
    }
    c->m_ctx = pa_context_new(pa_threaded_mainloop_get_api(c->m_loop), appName);
    if (!c->m_ctx) {
        *err = -PA_ERR_INTERNAL;
        return nullptr;
    }
    // The state callback only signals the loop, which wakes the wait loop below after each context
    // state change.
    pa_context_set_state_callback(
        c->m_ctx, [](pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); },
        c->m_loop);
    if (pa_context_connect(c->m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *err = c->Error();
        return nullptr;
    }
    // The lock is taken before the loop thread starts, so no callback runs until
    // pa_threaded_mainloop_wait releases it. On an early return, lk is destroyed before c, so the
    // destructor can take the lock again.
    Lock lk(*c);
    if (pa_threaded_mainloop_start(c->m_loop) < 0) {
        *err = -PA_ERR_INTERNAL;
        return nullptr;
    }
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(c->m_ctx);
        if (st == PA_CONTEXT_READY) break;
        // A state such as FAILED or TERMINATED ends the wait with the context's error instead of
        // waiting for ever.
        if (!PA_CONTEXT_IS_GOOD(st)) {
            *err = c->Error();
            return nullptr;
        }
        pa_threaded_mainloop_wait(c->m_loop);
    }
    return c;
}

// Clears the state callback before disconnecting, so no callback reaches a loop being freed. The
// lock is released before pa_threaded_mainloop_stop, because stop waits for the loop thread, and
// that thread needs the lock.
Connection::~Connection() {
    if (!m_loop) return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_ctx) {
        pa_context_set_state_callback(m_ctx, nullptr, nullptr);
        pa_context_disconnect(m_ctx);
        pa_context_unref(m_ctx);
        m_ctx = nullptr;
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

int Connection::Error() const {
    const int e = m_ctx ? pa_context_errno(m_ctx) : PA_ERR_UNKNOWN;
    // A zero errno (PA_OK) also becomes -PA_ERR_UNKNOWN, so callers can treat any return as a
    // failure.
    return e > 0 ? -e : -PA_ERR_UNKNOWN;
}

bool Connection::Good() const {
    Lock lk(*this);
    return pa_context_get_state(m_ctx) == PA_CONTEXT_READY;
}

// The caller holds the loop lock; each wait releases it until an operation callback calls Signal.
// The caller's reference to op is consumed here.
void Connection::Wait(pa_operation* op) {
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(m_loop);
    pa_operation_unref(op);
}

// Relies on the stream's state callback calling Signal, as the playback streams' callback does, to
// wake each wait.
int WaitReady(Connection& c, pa_stream* s) {
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY) return 0;
        if (!PA_STREAM_IS_GOOD(st)) return c.Error();
        pa_threaded_mainloop_wait(c.Loop());
    }
}

}  // namespace snd
}  // namespace plat
