#pragma once
// The rig's sinks as a test hears them: a sink's monitor recorded in 10 ms
// blocks with their arrival times, and the wait for the sinks' short delay.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acap_signals.h"
#include "platform/soundcap.h"
#include "testing/rigenv.h"

namespace aptest {

using Clock = std::chrono::steady_clock;

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline int Listed(const char* what) {
    return std::atoi(rig::Run(std::string("pactl list short ") + what + " 2>/dev/null | wc -l").c_str());
}

// The sink's monitor at 48000 Hz stereo, 10 ms blocks with their arrival times.
class Monitor {
public:
    struct Block {
        Clock::time_point at;
        std::vector<int16_t> left;
    };
    // The recorder's thread calls Add until the recorder is gone: it goes
    // before the blocks and their lock.
    ~Monitor() { m_pRec.reset(); }
    bool Start(const std::string& sink) {
        int err = 0;
        m_pRec = plat::SoundRecorder::Connect("aptest-monitor", &err);
        if (!m_pRec) return false;
        const int before = Listed("source-outputs");
        if (m_pRec->StartRecord((sink + ".monitor").c_str(), plat::SoundFormat{48000, 2}, 1920,
                                [this](const void* p, std::size_t n, std::uint64_t) { Add(p, n); }, nullptr) != 0)
            return false;
        // Sound played before the recorder is attached would be lost.
        for (int i = 0; i < 300; ++i) {
            if (Listed("source-outputs") > before) return true;
            SleepMs(10);
        }
        return false;
    }
    std::vector<Block> Blocks() {
        std::lock_guard lk(m_cs);
        return m_blocks;
    }
    // Blocks louder than -40 dBFS from `from` on.
    std::vector<Block> Loud(Clock::time_point from = {}) {
        std::vector<Block> v;
        for (auto& b : Blocks())
            if (b.at >= from && actest::RmsDb(b.left.data(), b.left.size()) > -40) v.push_back(b);
        return v;
    }
    bool LoudSince(Clock::time_point from) { return !Loud(from).empty(); }
    // Share of the frequency in the loud sound from `from` on: the median
    // over 100 ms windows (a block the recorder lost leaves one window short).
    double ToneShare(double hz, Clock::time_point from) {
        std::vector<int16_t> s;
        for (auto& b : Loud(from)) s.insert(s.end(), b.left.begin(), b.left.end());
        std::vector<double> shares;
        for (size_t i = 0; i + 4800 <= s.size(); i += 4800)
            shares.push_back(actest::ToneShare(s.data() + i, 4800, hz, 48000));
        if (shares.empty()) return 0;
        std::nth_element(shares.begin(), shares.begin() + shares.size() / 2, shares.end());
        return shares[shares.size() / 2];
    }

private:
    void Add(const void* p, std::size_t n) {
        const auto* s = static_cast<const int16_t*>(p);
        Block b{Clock::now(), {}};
        for (std::size_t i = 0; i + 1 < n / 2; i += 2) b.left.push_back(s[i]);
        std::lock_guard lk(m_cs);
        m_blocks.push_back(std::move(b));
    }
    std::unique_ptr<plat::SoundRecorder> m_pRec;
    std::mutex m_cs;
    std::vector<Block> m_blocks;
};

inline // Each sink's delay in ms, as the server reports it.
std::vector<int> SinkDelays() {
    std::vector<int> v;
    std::istringstream in(rig::Run("pactl list sinks 2>/dev/null | grep -E '^\\s*Latency:'"));
    std::string word;
    while (in >> word)
        if (word == "Latency:" && in >> word) v.push_back(std::atoi(word.c_str()) / 1000);
    return v;
}

// The rig's null sinks run two-second blocks while nobody listens: a stream
// that joins then waits up to two seconds for the sink's next block. The
// monitors stay attached for the whole suite, and the suite starts once the
// sinks have taken up their short delay.
inline bool SinksSettled() {
    for (int i = 0; i < 300; ++i) {
        const auto d = SinkDelays();
        if (!d.empty() && *std::max_element(d.begin(), d.end()) < 100) return true;
        SleepMs(10);
    }
    return false;
}

}  // namespace aptest
