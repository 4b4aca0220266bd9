#pragma once
// One connection to the PulseAudio server over libpulse's threaded main loop,
// shared by the record and playback layers. Private to the platform library.
#include <pulse/pulseaudio.h>

#include <memory>

namespace plat::snd {

class Connection {
public:
    // nullptr and *err (a negated server error) when no server answers; no
    // server is ever spawned.
    static std::unique_ptr<Connection> Open(const char* appName, int* err);
    // Disconnects and stops the loop thread. Every stream of the connection
    // is to be stopped before (under the loop lock).
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* Loop() const { return m_loop; }
    pa_context* Context() const { return m_ctx; }
    // The context's last error, negated; never 0.
    int Error() const;
    // True while the connection to the server stands.
    bool Good() const;
    // Waits, with the loop lock held, until the operation is done.
    void Wait(pa_operation* op);
    // Wakes every Wait and every waiting stream; for callbacks on the loop thread.
    void Signal() { pa_threaded_mainloop_signal(m_loop, 0); }

    // Holds the loop lock: no callback of the connection runs meanwhile.
    class Lock {
    public:
        explicit Lock(const Connection& c) : m_loop(c.m_loop) { pa_threaded_mainloop_lock(m_loop); }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

private:
    Connection() = default;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_ctx = nullptr;
};

// Waits, with the loop lock held, until the stream is ready (0) or has
// failed (its error).
int WaitReady(Connection& c, pa_stream* s);

}  // namespace plat::snd
