#pragma once
// Sound playback: a playback stream on a named sink of the PulseAudio server
// (empty name: the default sink), and ALSA's "default" playback device.
// Interleaved little-endian PCM: 8-bit unsigned, 16- or 32-bit signed.
#include <cstdint>
#include <memory>

#include "platform/sound.h"

namespace plat {

// One playback stream. All streams of the process share one connection to the
// sound server and its event thread. Errors are the sound server's (see
// sound.h). Not for use by two threads at once.
class SoundPlayer {
public:
    // Connects and starts a stream on the sink in the given format, keeping
    // about bufferBytes queued (the sink's own delay included) and starting to
    // play once one block is queued. hundredthsDb: the start volume (see
    // SetVolume). nullptr and *err < 0 on failure; kSoundErrNoEntity when no
    // sink has that name.
    static std::unique_ptr<SoundPlayer> Open(const char* appName, const char* sink, const SoundFormat& f,
                                             std::uint32_t bits, std::uint32_t bufferBytes, std::uint32_t blockBytes,
                                             int hundredthsDb, int* err);
    // Stops the stream and the thread; what is still queued is dropped.
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Waits at most waitMs for room for `bytes` and queues them (nullptr:
    // silence). 0 queued, kNoRoom when no room came in time, a negative error
    // when the stream has failed (the server went away).
    static constexpr int kNoRoom = 1;
    int Write(const void* data, std::uint32_t bytes, std::uint32_t waitMs);
    // Stream volume in hundredths of a dB: 0 full, -10000 or below silent.
    int SetVolume(int hundredthsDb);
    // 1 while sound queued so far is still to be played, 0 once all of it has
    // played (a drain of the stream, started by the first call after a write),
    // a negative error when the stream has failed.
    int Playing();
    // False once the stream has failed.
    bool Good();

    struct Impl;

private:
    explicit SoundPlayer(std::unique_ptr<Impl> p);
    std::unique_ptr<Impl> m_p;
};

// ALSA playback device, written without blocking on the caller's thread.
class AlsaPlayback {
public:
    // bits: 8, 16 or 32. A ring of `periods` blocks of periodFrames, started
    // with every block queued as silence. nullptr and *err (negative errno).
    static std::unique_ptr<AlsaPlayback> Open(const char* device, std::uint32_t rate, std::uint32_t channels,
                                              std::uint32_t bits, std::uint32_t periodFrames, std::uint32_t periods,
                                              int* err);
    ~AlsaPlayback();
    AlsaPlayback(const AlsaPlayback&) = delete;
    AlsaPlayback& operator=(const AlsaPlayback&) = delete;

    // Queues `frames` frames when there is room for all of them: 0 queued,
    // kNoRoom when there is not, a negative errno on failure. An underrun is
    // recovered here, with the ring refilled with silence first.
    static constexpr int kNoRoom = 1;
    int Write(const void* data, std::uint32_t frames);

private:
    AlsaPlayback() = default;
    int FillSilence();
    void* m_pcm = nullptr;  // snd_pcm_t
    std::uint32_t m_dwPeriod = 0;
    std::uint32_t m_dwPeriods = 0;
    std::uint32_t m_dwFrameBytes = 0;
    bool m_bUnsigned = false;
};

}  // namespace plat
