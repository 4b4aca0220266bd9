#pragma once
// The source media of the ASF tests that go through ffmpeg: 320x240 H.264 at
// 30 frames per second with AAC or G.711 A-law, made once per program, and
// the samples a recorder would write of them.
#include <string>
#include <vector>

#include "asftestfile.h"
#include "testing/media.h"
#include "testing/rigenv.h"

namespace asftest {

enum class EAudio { Aac, Alaw };

// The source: 320x240 H.264 at 30 frames per second, and audio frames.
struct TSource {
    std::vector<rig::TMediaFrame> video, audio;
    std::string videoPath, audioPath;
    std::string audioInput;  // ffmpeg's input options for the audio source
    Bytes config;
    std::vector<TSample> samples;
    std::vector<TVxmStreamProperty> Streams() {
        return {VideoStream(1, "VXH4", 320, 240),
                alaw ? AudioStream(2, 6, 8000, 1, 8, nullptr) : AudioStream(2, 41222, 48000, 2, 16, &config)};
    }
    bool alaw = false;
};

// The source media, made once for all tests of the program.
inline const CAsfTempDir& MediaDir() {
    static const CAsfTempDir d;
    return d;
}

inline bool MakeSource(EAudio kind, TSource* s) {
    const CAsfTempDir& dir = MediaDir();
    static const bool bMade = [&] {
        rig::TMediaParams p;
        p.seconds = 1;
        p.gop = 10;
        int st = -1;
        rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -ac 1 -f alaw '" +
                     (dir / "in.alaw") + "'",
                 &st);
        return st == 0 && rig::MakeMedia(dir.Path(), p);
    }();
    if (!bMade) return false;
    s->videoPath = dir / "in.h264";
    s->video = rig::LoadH264(s->videoPath, 30);
    s->alaw = kind == EAudio::Alaw;
    if (s->alaw) {
        s->audioPath = dir / "in.alaw";
        s->audioInput = "-f alaw -ar 8000 -ac 1 ";
        const Bytes d = ReadBytes(s->audioPath);
        for (size_t at = 0; at + 160 <= d.size(); at += 160) {  // 20 ms frames
            rig::TMediaFrame f;
            f.data.assign(d.begin() + at, d.begin() + at + 160);
            f.ptsMs = static_cast<u32>(at / 8);
            s->audio.push_back(std::move(f));
        }
    } else {
        s->audioPath = dir / "in.aac";
        s->audio = rig::LoadAac(s->audioPath, 48000);
        s->config = {0x11, 0x90};  // AAC LC, 48000 Hz, 2 channels
    }
    for (const rig::TMediaFrame& f : rig::Interleave(s->video, s->audio))
        s->samples.push_back({static_cast<u8>(f.video ? 1 : 2), f.data, f.video ? f.key : true, f.ptsMs});
    return !s->video.empty() && !s->audio.empty();
}

}  // namespace asftest
