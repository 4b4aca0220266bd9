// ALSA capture with blocking reads.
#include <alsa/asoundlib.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/soundcap.h"
#include "soundalsa.h"

namespace plat {

namespace {
snd_pcm_t* Pcm(void* p) { return static_cast<snd_pcm_t*>(p); }
}  // namespace

// Opens the device for interleaved capture and starts it, so reads can begin at once. Rate, period
// and buffer become the nearest values the hardware allows, and only the granted rate is kept. On
// failure this returns null with a negative code in *err, which is -EINVAL for an unsupported
// sample width.
std::unique_ptr<AlsaCapture> AlsaCapture::Open(const char* device, std::uint32_t rate, std::uint32_t channels,
                                               std::uint32_t bits, std::uint32_t periodFrames, int* err) {
    *err = 0;
    snd_pcm_format_t fmt;
    if (!snd::AlsaFormatOf(bits, &fmt)) {
        *err = -EINVAL;
        return nullptr;
    }
    std::unique_ptr<AlsaCapture> c(new AlsaCapture);
    snd_pcm_t* pcm = nullptr;
    int r = snd_pcm_open(&pcm, device, SND_PCM_STREAM_CAPTURE, 0);
    if (r < 0) {
        *err = r;
        return nullptr;
    }
    // From here the object owns the handle, so each early return below closes the device through
    // the destructor.
    c->m_pcm = pcm;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned int got = rate;
    snd_pcm_uframes_t period = periodFrames;
    // Asks for four periods: a periodFrames of 480 requests a 1920-frame buffer.
    snd_pcm_uframes_t buffer = periodFrames * 4;
    if ((r = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (r = snd_pcm_hw_params_set_format(pcm, hw, fmt)) < 0 ||
        (r = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0 ||
        (r = snd_pcm_hw_params_set_rate_near(pcm, hw, &got, nullptr)) < 0 ||
        (r = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0 ||
        (r = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 || (r = snd_pcm_hw_params(pcm, hw)) < 0 ||
        (r = snd_pcm_prepare(pcm)) < 0 || (r = snd_pcm_start(pcm)) < 0) {
        *err = r;
        return nullptr;
    }
    c->m_dwRate = got;
    return c;
}

AlsaCapture::~AlsaCapture() {
    if (m_pcm) {
        snd_pcm_drop(Pcm(m_pcm));
        snd_pcm_close(Pcm(m_pcm));
    }
}

// Reads until frames frames are in buf and returns that count. After an overrun or other failure
// it returns the negative ALSA code instead, and frames already placed in buf go unreported.
long AlsaCapture::Read(void* buf, std::uint32_t frames, std::uint64_t* captureUs) {
    snd_pcm_t* pcm = Pcm(m_pcm);
    // With two 16-bit channels a frame is 4 bytes, so each further read lands done*4 bytes in.
    const ssize_t frameBytes = snd_pcm_frames_to_bytes(pcm, 1);
    std::uint32_t done = 0;
    while (done < frames) {
        const snd_pcm_sframes_t n =
            snd_pcm_readi(pcm, static_cast<char*>(buf) + done * frameBytes, frames - done);
        if (n == -EAGAIN || n == -EINTR) continue;
        if (n < 0) {
            // An overrun is recovered here; the caller learns of the gap once.
            const int r = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            // Recovery leaves the stream prepared, so starting it again keeps capture running for
            // the next Read.
            if (r == 0) snd_pcm_start(pcm);
            return n;
        }
        // A read of zero ends early, and the shorter count is returned.
        if (n == 0) break;
        done += static_cast<std::uint32_t>(n);
    }
    if (captureUs) {
        // The frames read and those captured since wait behind "now".
        const std::uint64_t now = MonotonicUs();
        snd_pcm_sframes_t behind = 0;
        if (snd_pcm_delay(pcm, &behind) < 0 || behind < 0) behind = 0;
        // With behind 960 and done 480 at 48000 Hz, the age is 1440*1000000/48000 = 30000 µs, so
        // the first frame read is stamped 30 ms before now.
        const std::uint64_t age =
            m_dwRate ? (static_cast<std::uint64_t>(behind) + done) * 1000000u / m_dwRate : 0;
        *captureUs = now > age ? now - age : 0;
    }
    return done;
}

}  // namespace plat
