// ALSA playback with non-blocking writes.
#include <alsa/asoundlib.h>

#include <cerrno>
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
    p->m_dwFrameBytes = channels * bits / 8;
    p->m_bUnsigned = bits == 8;
    if ((r = p->FillSilence()) < 0) {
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

int AlsaPlayback::FillSilence() {
    snd_pcm_t* pcm = Pcm(m_pcm);
    std::vector<std::uint8_t> quiet(std::size_t{m_dwPeriod} * m_dwFrameBytes, m_bUnsigned ? 0x80 : 0);
    for (std::uint32_t i = 0; i < m_dwPeriods; ++i) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, quiet.data(), m_dwPeriod);
        if (n == -EAGAIN) break;  // the ring is full already
        if (n < 0) return static_cast<int>(n);
    }
    return 0;
}

int AlsaPlayback::Write(const void* data, std::uint32_t frames) {
    snd_pcm_t* pcm = Pcm(m_pcm);
    for (int attempt = 0; attempt < 2; ++attempt) {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail >= 0 && static_cast<std::uint32_t>(avail) < frames) return kNoRoom;
        snd_pcm_sframes_t n = avail < 0 ? avail : snd_pcm_writei(pcm, data, frames);
        if (n == -EAGAIN) return kNoRoom;
        if (n >= 0) return 0;
        // An underrun (or a suspend): start again from a ring of silence.
        int r = snd_pcm_recover(pcm, static_cast<int>(n), 1);
        if (r < 0) return r;
        if ((r = FillSilence()) < 0) return r;
    }
    return kNoRoom;
}

}  // namespace plat
