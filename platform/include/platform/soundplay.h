#pragma once
// Sound playback: a playback stream on a named sink of the PulseAudio server
// (empty name: the default sink), and ALSA's "default" playback device.
// Interleaved little-endian PCM: 8-bit unsigned, 16- or 32-bit signed.
#include <cstdint>
#include <memory>
#include <vector>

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
    // Fills the room the stream has now with silence, in whole blocks: 0,
    // kNoRoom when there is no room for a block, a negative error. *heldBytes
    // (when given): HeldBytes() after it.
    int FillSilence(std::uint32_t blockBytes, std::uint32_t* heldBytes = nullptr);
    // Bytes to be heard before those of a write made now: what the stream
    // holds and the sink's share of the queue asked for (0: cannot tell).
    std::uint32_t HeldBytes();

    struct Impl;

private:
    explicit SoundPlayer(std::unique_ptr<Impl> p);
    std::unique_ptr<Impl> m_p;
};

// ALSA playback device. Writes wait for room on the device (snd_pcm_wait),
// for a bounded time, on the caller's thread.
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

    // Waits at most waitMs for room for `frames` frames and queues them: 0 queued, kNoRoom when no room came in time, a
    // negative errno on failure. An underrun is recovered here, with the ring
    // refilled with silence first.
    static constexpr int kNoRoom = 1;
    int Write(const void* data, std::uint32_t frames, std::uint32_t waitMs);
    // Fills the room the ring has now with silence, a period at a time: 0,
    // kNoRoom when there was no room, a negative errno. An underrun is
    // recovered. *heldFrames (when given): the device's delay after it.
    int FillSilence(std::uint32_t* heldFrames);

private:
    AlsaPlayback() = default;
    void StartIfPrepared();
    void* m_pcm = nullptr;  // snd_pcm_t
    std::uint32_t m_dwPeriod = 0;
    std::uint32_t m_dwPeriods = 0;
    std::uint32_t m_dwBuffer = 0;  // frames in the ring
    std::uint32_t m_dwFrameBytes = 0;
    std::vector<std::uint8_t> m_quiet;  // a period of silence
};

}  // namespace plat
