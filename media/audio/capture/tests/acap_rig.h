// Helpers of the capture port's tests against the rig's sound server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audcap/vxaudiocapture.h"
#include "audenc/vxaudioencode.h"
#include "nexort/nexoapi.h"
#include "testing/rigenv.h"
#include "vxmedia/vxmediarec.h"

namespace {

// The rig's sound server for this process and the modules the capture needs.
inline void UseRigSoundServer() {
    for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE"}) {
        const std::string s = rig::Var(v);
        if (!s.empty()) ::setenv(v, s.c_str(), 1);
    }
    VXAE_Startup(0);
    VXAC_Startup();
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline int SourceOutputs() { return std::atoi(rig::Run("pactl list short source-outputs 2>/dev/null | wc -l").c_str()); }

// Playing only starts once the capture's streams are attached, or the first
// sound is lost.
inline bool WaitSourceOutputs(int n) {
    for (int i = 0; i < 500; ++i) {
        if (SourceOutputs() >= n) return true;
        SleepMs(10);
    }
    return false;
}

// Frames a callback received, copied.
struct Received {
    __tVXFrameInfo info;
    std::vector<u8> data;
};

class Collector {
public:
    static void Cb(const __tVXFrameInfo* f, void* u) { static_cast<Collector*>(u)->Add(f); }
    void Add(const __tVXFrameInfo* f) {
        std::lock_guard lk(m_cs);
        Received r{*f, {}};
        if (f->m_pData) r.data.assign(f->m_pData, f->m_pData + f->m_dwLength);
        r.info.m_pData = nullptr;
        m_frames.push_back(std::move(r));
        m_cv.notify_all();
    }
    // Waits for at least n frames (bounded); returns a copy of all.
    std::vector<Received> Wait(size_t n, int maxMs = 8000) {
        std::unique_lock lk(m_cs);
        m_cv.wait_for(lk, std::chrono::milliseconds(maxMs), [&] { return m_frames.size() >= n; });
        return m_frames;
    }
    void Clear() {
        std::lock_guard lk(m_cs);
        m_frames.clear();
    }
    size_t Count() {
        std::lock_guard lk(m_cs);
        return m_frames.size();
    }

private:
    std::mutex m_cs;
    std::condition_variable m_cv;
    std::vector<Received> m_frames;
};

inline std::vector<int16_t> Samples(const std::vector<Received>& frames, size_t from = 0) {
    std::vector<int16_t> v;
    for (size_t i = from; i < frames.size(); ++i) {
        const auto* p = reinterpret_cast<const int16_t*>(frames[i].data.data());
        v.insert(v.end(), p, p + frames[i].data.size() / 2);
    }
    return v;
}

// ADTS header of one AAC-LC frame at 48000 Hz mono.
inline void WriteAdts(std::ofstream& o, const std::vector<u8>& aac) {
    const u32 len = u32(aac.size()) + 7;
    const u8 h[7] = {0xFF, 0xF1, u8((1 << 6) | (3 << 2) | (1 >> 2)), u8(((1 & 3) << 6) | (len >> 11)),
                     u8((len >> 3) & 0xFF), u8(((len & 7) << 5) | 0x1F), 0xFC};
    o.write(reinterpret_cast<const char*>(h), 7);
    o.write(reinterpret_cast<const char*>(aac.data()), std::streamsize(aac.size()));
}

inline std::string WriteAacFile(const std::string& path, const std::vector<Received>& frames) {
    std::ofstream o(path, std::ios::binary);
    for (const auto& f : frames) WriteAdts(o, f.data);
    return path;
}

// Decodes an ADTS file to 48000 Hz mono 16-bit samples with ffmpeg.
inline std::vector<int16_t> Decode(const std::string& aac) {
    const std::string raw = aac + ".pcm";
    int st = 0;
    rig::Run("ffmpeg -v error -y -i " + aac + " -f s16le -ac 1 -ar 48000 " + raw, &st);
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

}  // namespace
