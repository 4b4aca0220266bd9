#pragma once
// Feeding test media through the stream output and reading back what the
// server recorded with ffprobe.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "medianet/mediatype.h"
#include "platform/clock.h"
#include "streamout/streamout.h"
#include "testing/media.h"

namespace pubtest {

inline FRAMEHDR HeaderOf(rig::TMediaFrame& f, u32 frameId, u8 audioMode, u32 stampMs = plat::TickCount32()) {
    FRAMEHDR h{};
    h.m_pData = f.data.data();
    h.m_dwDataSize = static_cast<u32>(f.data.size());
    h.m_dwFrameID = frameId;
    h.m_dwTimeStamp = stampMs;
    if (f.video) {
        h.m_byMediaType = MEDIA_TYPE_H264;
        h.m_byFrameRate = 30;
        h.m_bKeyFrame = f.key ? 1 : 0;
        h.m_dwSSRC = 21776;
    } else {
        h.m_byMediaType = MEDIA_TYPE_AACLC;
        h.m_byAudioMode = audioMode;
    }
    return h;
}

// Feeds frames at real-time pace (each at its presentation time from now);
// returns how many SIO_InputFrame took.
inline size_t FeedRealTime(u32 id, std::vector<rig::TMediaFrame>& frames, u8 audioMode, size_t from = 0,
                           size_t to = SIZE_MAX) {
    to = std::min(to, frames.size());
    if (from >= to) return 0;
    const u64 start = plat::MonotonicMs() - frames[from].ptsMs;
    // Stamped from the media's own clock on the tick's time base: a feeder
    // that falls behind under load sends a burst, and wall-clock stamps would
    // then repeat within one millisecond.
    const u32 stampBase = plat::TickCount32() - static_cast<u32>(frames[from].ptsMs);
    size_t taken = 0;
    for (size_t i = from; i < to; ++i) {
        const u64 due = start + frames[i].ptsMs;
        const u64 now = plat::MonotonicMs();
        if (due > now) plat::SleepMs(static_cast<u32>(due - now));
        FRAMEHDR h = HeaderOf(frames[i], static_cast<u32>(i), audioMode,
                              stampBase + static_cast<u32>(frames[i].ptsMs));
        if (SIO_InputFrame(id, &h) == SIO_OK) ++taken;
    }
    return taken;
}

struct TProbe {
    std::map<std::string, std::string> video, audio;  // stream fields
    std::vector<long long> videoDts, audioDts;
    bool ok = false;
};

// One line per stream and per packet, "section|key=value|...".
inline TProbe Probe(const std::string& file) {
    TProbe p;
    int st = 0;
    const std::string out = rig::Run(
        "ffprobe -v error -rw_timeout 10000000 -show_entries "
        "stream=codec_type,codec_name,width,height,sample_rate,channels,profile:packet=codec_type,dts "
        "-of compact " + file, &st);
    p.ok = st == 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> kv;
        std::istringstream ls(line);
        std::string field, section;
        std::getline(ls, section, '|');
        while (std::getline(ls, field, '|')) {
            const auto eq = field.find('=');
            if (eq != std::string::npos) kv[field.substr(0, eq)] = field.substr(eq + 1);
        }
        const std::string type = kv["codec_type"];
        if (section == "stream") {
            (type == "video" ? p.video : p.audio) = kv;
        } else if (section == "packet" && kv["dts"] != "N/A") {
            (type == "video" ? p.videoDts : p.audioDts).push_back(std::stoll(kv["dts"]));
        }
    }
    return p;
}

inline bool StrictlyIncreasing(const std::vector<long long>& v) {
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] <= v[i - 1]) return false;
    return true;
}

}  // namespace pubtest
