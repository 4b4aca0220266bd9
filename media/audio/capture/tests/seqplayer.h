// A player for the rig's sound server that hands one prepared sequence
// (48000 Hz mono s16) over whole before it plays, and tells when its first
// sample played by the server's own timing reports. A player that feeds a
// small buffer as it goes runs dry when the machine is loaded, and the sink
// then plays its sound later than the server had said (seen: clicks 60 to
// 240 ms late). Used by the capture's stamp test and the push's A/V bench.
#pragma once

#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace seqplay {

class Player {
public:
    static constexpr std::uint32_t kRate = 48000;

    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player() {
        if (m_s) {
            pa_stream_disconnect(m_s);
            pa_stream_unref(m_s);
        }
        if (m_ctx) {
            pa_context_disconnect(m_ctx);
            pa_context_unref(m_ctx);
        }
        if (m_ml) pa_mainloop_free(m_ml);
    }

    // Hands the sequence over; it starts once its first `needed` samples
    // are in the server. False on a server error.
    bool Start(const char* sink, const std::vector<std::int16_t>& v, std::size_t needed) {
        m_ml = pa_mainloop_new();
        m_ctx = pa_context_new(pa_mainloop_get_api(m_ml), "seqplayer");
        if (!m_ctx || pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
        if (!Until([&] { return pa_context_get_state(m_ctx) == PA_CONTEXT_READY; })) return false;
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
        m_s = pa_stream_new(m_ctx, "sequence", &spec, nullptr);
        if (!m_s) return false;
        pa_stream_set_underflow_callback(
            m_s, [](pa_stream*, void* u) { static_cast<Player*>(u)->m_bUnderflow = true; }, this);
        const auto bytes = static_cast<std::uint32_t>(v.size() * 2);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = bytes;
        attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        // No latency of its own asked: the sink's stays the one the capture asked.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(m_s, sink, &attr, flags, nullptr, nullptr) < 0) return false;
        if (!Until([&] { return pa_stream_get_state(m_s) == PA_STREAM_READY; })) return false;
        // The server takes a block off the start threshold: the first
        // `needed` samples must be in before it starts.
        if (pa_stream_get_buffer_attr(m_s)->prebuf < needed * 2) return false;
        m_needed = needed;
        return pa_stream_write(m_s, v.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
    }

    // Serves the connection once; true once the first `needed` samples have
    // been played. Each timing report while the stream plays gives an
    // estimate of the start: the sample at the read index plays once the
    // sink's own latency has passed.
    bool Poll() {
        pa_mainloop_iterate(m_ml, 0, nullptr);
        const pa_timing_info* ti = pa_stream_get_timing_info(m_s);
        if (!ti || !ti->playing ||
            (ti->timestamp.tv_sec == m_tLast.tv_sec && ti->timestamp.tv_usec == m_tLast.tv_usec))
            return m_bDone;
        m_tLast = ti->timestamp;
        // The report's time is on the wall clock (gettimeofday).
        struct timeval wall{};
        const double monoLessWall = double(plat::MonotonicUs()) - double(pa_timeval_load(pa_gettimeofday(&wall)));
        const double readUs = double(ti->read_index) / 2 * 1e6 / kRate;
        m_starts.push_back(double(pa_timeval_load(&ti->timestamp)) + monoLessWall + double(ti->sink_usec) - readUs);
        if (ti->read_index >= static_cast<std::int64_t>(m_needed * 2)) m_bDone = true;
        return m_bDone;
    }

    // Start and Poll until played (bounded).
    bool Play(const char* sink, const std::vector<std::int16_t>& v, std::size_t needed) {
        if (!Start(sink, v, needed)) return false;
        const std::uint64_t giveUp = plat::MonotonicUs() + std::uint64_t{needed} * 1000000u / kRate + 10000000u;
        while (!Poll()) {
            if (plat::MonotonicUs() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // When the first sample played (MonotonicUs): the median of the
    // estimates so far, 0 before any; their spread is the rig's own.
    double StartUs() const {
        std::vector<double> v = m_starts;
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }
    double SpreadMs() const {
        if (m_starts.empty()) return 0;
        const auto [lo, hi] = std::minmax_element(m_starts.begin(), m_starts.end());
        return (*hi - *lo) / 1000.0;
    }
    bool Underflowed() const { return m_bUnderflow; }

private:
    template <typename F>
    bool Until(F ready) {
        for (int i = 0; i < 5000; ++i) {
            if (ready()) return true;
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_ctx))) return false;
            if (m_s && !PA_STREAM_IS_GOOD(pa_stream_get_state(m_s))) return false;
            pa_mainloop_iterate(m_ml, 0, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    pa_mainloop* m_ml = nullptr;
    pa_context* m_ctx = nullptr;
    pa_stream* m_s = nullptr;
    std::size_t m_needed = 0;
    bool m_bUnderflow = false;
    bool m_bDone = false;
    struct timeval m_tLast{};
    std::vector<double> m_starts;  // MonotonicUs
};

}  // namespace seqplay
