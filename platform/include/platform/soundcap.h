#pragma once
// Sound capture: record streams on the PulseAudio server (the default source
// is the microphone, the default sink's monitor the speakers' loopback), and
// ALSA's "default" capture device as the fall-back. 16-bit little-endian
// interleaved PCM unless stated.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sound.h"

namespace plat {

// Source names the server resolves itself.
inline constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
inline constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

// One connection to the sound server with its own event thread. Errors are
// the sound server's (see sound.h).
class SoundRecorder {
public:
    // Called on the connection's thread with each block as it arrives, with
    // the time its first sample was captured (MonotonicUs): the hand-over
    // less the sound waiting in the stream up to and including the block.
    using DataFn = std::function<void(const void* data, std::size_t bytes, std::uint64_t captureUs)>;
    // Called on the connection's thread when the server lost data of the stream.
    using GapFn = std::function<void()>;

    // nullptr and *err < 0 when no server answers (no server is ever spawned).
    static std::unique_ptr<SoundRecorder> Connect(const char* appName, int* err);
    // Stops every stream and the thread: no callback runs after it returns.
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    // The rate and channels a source runs at; 0 or a negative error.
    int SourceFormat(const char* source, SoundFormat* f);
    // Starts a 16-bit record stream of the source in the given format, with
    // blocks of about fragBytes. 0 or a negative error.
    int StartRecord(const char* source, const SoundFormat& f, std::uint32_t fragBytes, DataFn onData, GapFn onGap);
    // True while the server connection and every started stream stand; false
    // once the server went away (its streams then deliver nothing more).
    bool Good() const;

    struct Impl;

private:
    explicit SoundRecorder(std::unique_ptr<Impl> p);
    std::unique_ptr<Impl> m_p;
};

// ALSA capture device, read with blocking reads on the caller's thread.
class AlsaCapture {
public:
    // bits: 8 (unsigned), 16 or 32 (signed). nullptr and *err (negative errno) on failure.
    static std::unique_ptr<AlsaCapture> Open(const char* device, std::uint32_t rate, std::uint32_t channels,
                                             std::uint32_t bits, std::uint32_t periodFrames, int* err);
    ~AlsaCapture();
    AlsaCapture(const AlsaCapture&) = delete;
    AlsaCapture& operator=(const AlsaCapture&) = delete;

    // Blocks until `frames` frames are read; returns the frames read (fewer
    // only when the device stopped), or a negative errno (an overrun is
    // recovered and reported once as -EPIPE). *captureUs, when given, receives
    // the time the first frame read was captured (MonotonicUs).
    long Read(void* buf, std::uint32_t frames, std::uint64_t* captureUs = nullptr);
    std::uint32_t Rate() const { return m_dwRate; }

private:
    AlsaCapture() = default;
    void* m_pcm = nullptr;  // snd_pcm_t
    std::uint32_t m_dwRate = 0;
};

}  // namespace plat
