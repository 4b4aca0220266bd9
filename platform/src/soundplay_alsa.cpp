// ALSA playback: a non-blocking device, with writes that wait in snd_pcm_wait.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/soundplay.h"
#include "soundalsa.h"

namespace plat {

namespace {
snd_pcm_t* Pcm(void* p) { return static_cast<snd_pcm_t*>(p); }
}  // namespace

std::unique_ptr<AlsaPlayback> AlsaPlayback::Open(const char* device, std::uint32_t rate, std::uint32_t channels,
                                                 std::uint32_t bits, std::uint32_t periodFrames,
                                                 std::uint32_t periods, int* err) {
    *err = 0;
    snd_pcm_format_t fmt;
    if (!snd::AlsaFormatOf(bits, &fmt)) {
        *err = -EINVAL;
        return nullptr;
    }
    if (periodFrames == 0 || periods == 0 || channels == 0) {
        *err = -EINVAL;
        return nullptr;
    }
    std::unique_ptr<AlsaPlayback> p(new AlsaPlayback);
    snd_pcm_t* pcm = nullptr;
    int r = snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (r < 0) {
        *err = r;
        return nullptr;
    }
    p->m_pcm = pcm;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = periodFrames;
    snd_pcm_uframes_t buffer = snd_pcm_uframes_t{periodFrames} * periods;
    if ((r = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (r = snd_pcm_hw_params_set_format(pcm, hw, fmt)) < 0 ||
        (r = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0 ||
        (r = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0 ||
        (r = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0 ||
        (r = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
        (r = snd_pcm_hw_params(pcm, hw)) < 0) {
        *err = r;
        return nullptr;
    }
    // Starts once the ring is full, which the silence below makes it.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((r = snd_pcm_sw_params_current(pcm, sw)) < 0 || (r = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer)) < 0 ||
        (r = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0 || (r = snd_pcm_sw_params(pcm, sw)) < 0) {
        *err = r;
        return nullptr;
    }
    p->m_dwPeriod = static_cast<std::uint32_t>(period);
    p->m_dwPeriods = static_cast<std::uint32_t>((buffer + period - 1) / period);
    p->m_dwBuffer = static_cast<std::uint32_t>(buffer);
    p->m_dwFrameBytes = channels * bits / 8;
    p->m_quiet.assign(std::size_t{p->m_dwPeriod} * p->m_dwFrameBytes, bits == 8 ? 0x80 : 0);
    if ((r = p->FillSilence(nullptr)) < 0) {
        *err = r;
        return nullptr;
    }
    return p;
}

AlsaPlayback::~AlsaPlayback() {
    if (m_pcm) {
        snd_pcm_drop(Pcm(m_pcm));
        snd_pcm_close(Pcm(m_pcm));
    }
}

void AlsaPlayback::StartIfPrepared() {
    // A ring that was not filled to its start threshold (after a recovery, or
    // a device that rounds its room) would wait for ever: it starts with what
    // it holds.
    snd_pcm_t* pcm = Pcm(m_pcm);
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && snd_pcm_avail_update(pcm) < m_dwBuffer) snd_pcm_start(pcm);
}

int AlsaPlayback::FillSilence(std::uint32_t* heldFrames) {
    snd_pcm_t* pcm = Pcm(m_pcm);
    if (heldFrames) *heldFrames = 0;
    // A period at a time, as many as there is room for.
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    if (avail < 0) {
        // An underrun (or a suspend): the ring starts again, empty.
        if (const int r = snd_pcm_recover(pcm, static_cast<int>(avail), 1); r < 0) return r;
        avail = m_dwBuffer;
    }
    std::uint32_t written = 0;
    for (; written < avail / m_dwPeriod; ++written) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, m_quiet.data(), m_dwPeriod);
        if (n == -EAGAIN || n == 0) break;
        if (n < 0) return static_cast<int>(n);
    }
    if (avail >= m_dwBuffer) StartIfPrepared();
    if (heldFrames) {
        // The device's delay, and at least what the ring was seen to hold.
        const snd_pcm_sframes_t queued = m_dwBuffer - (avail - snd_pcm_sframes_t{written} * m_dwPeriod);
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm, &delay) < 0 || delay < queued) delay = queued;
        *heldFrames = delay > 0 ? static_cast<std::uint32_t>(delay) : 0;
    }
    return written > 0 ? 0 : kNoRoom;
}

int AlsaPlayback::Write(const void* data, std::uint32_t frames, std::uint32_t waitMs) {
    snd_pcm_t* pcm = Pcm(m_pcm);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (int recovered = 0;;) {
        snd_pcm_sframes_t n = snd_pcm_avail_update(pcm);
        if (n >= 0 && static_cast<std::uint32_t>(n) >= frames) {
            std::uint32_t done = 0;
            while (done < frames &&
                   (n = snd_pcm_writei(pcm, p + std::size_t{done} * m_dwFrameBytes, frames - done)) > 0)
                done += static_cast<std::uint32_t>(n);
            StartIfPrepared();
            if (done > 0) return 0;  // room was there for all of it: a short write is the device's loss
            if (n == -EAGAIN || n == 0) return kNoRoom;
        } else if (n >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return kNoRoom;
            // Sleeps until the device has room for a period (its avail_min).
            n = snd_pcm_wait(pcm, static_cast<int>(left.count()));
            if (n == 0) return kNoRoom;
            if (n > 0) continue;
        }
        // An underrun (or a suspend): start again from a ring of silence.
        if (recovered++ > 0) return kNoRoom;
        int r = snd_pcm_recover(pcm, static_cast<int>(n), 1);
        if (r < 0) return r;
        if ((r = FillSilence(nullptr)) < 0) return r;
    }
}

}  // namespace plat
