// The library's own C++ processing module, driven 10 ms at a time at 16 kHz
// mono, as the peer our figures are compared with.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace dsptest {

class ApmPeer {
public:
    ApmPeer()
    {
        webrtc::Config config;
        // The adaptive "new AGC" would take over the gain settings.
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        m_apm.reset(webrtc::AudioProcessing::Create(config));
    }
    void FixedDigitalAgc(int nTarget, int nGain)
    {
        auto* gc = m_apm->gain_control();
        gc->set_mode(webrtc::GainControl::kFixedDigital);
        gc->set_target_level_dbfs(nTarget);
        gc->set_compression_gain_db(nGain);
        gc->enable_limiter(true);
        gc->Enable(true);
    }
    // Our levels 0, 1, 3, 4 are the module's 0..3.
    void Ns(int nPolicy)
    {
        m_apm->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(nPolicy));
        m_apm->noise_suppression()->Enable(true);
    }
    void Aecm()
    {
        m_apm->echo_control_mobile()->Enable(true);
    }
    webrtc::AudioProcessing* Get() { return m_apm.get(); }

    // One 10 ms block in place; far may be null.
    int Block(int16_t* pNear, const int16_t* pFar = nullptr, int nDelayMs = 0)
    {
        if (pFar) {
            Fill(m_far, pFar);
            m_apm->AnalyzeReverseStream(&m_far);
            m_apm->set_stream_delay_ms(nDelayMs);
        }
        Fill(m_near, pNear);
        int rc = m_apm->ProcessStream(&m_near);
        std::memcpy(pNear, m_near.data_, 320);
        return rc;
    }
    std::vector<int16_t> Run(std::vector<int16_t> v)
    {
        for (size_t i = 0; i + 160 <= v.size(); i += 160) Block(&v[i]);
        v.resize(v.size() / 160 * 160);
        return v;
    }

private:
    static void Fill(webrtc::AudioFrame& f, const int16_t* p)
    {
        f.sample_rate_hz_ = 16000;
        f.samples_per_channel_ = 160;
        f.num_channels_ = 1;
        std::memcpy(f.data_, p, 320);
    }
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    webrtc::AudioFrame m_near, m_far;
};

}  // namespace dsptest
