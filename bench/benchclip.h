#pragma once
// The source clip of the container benchmarks: work/clip.h264, 1080p30 H.264
// (ultrafast, no B-frames, a key frame a second, parameter sets and an access
// unit delimiter on the frames) at the given bit rate, and work/<audio>, AAC
// LC at 48000 Hz in two channels as ADTS, both nSeconds long.
#include <string>

#include "testing/rigenv.h"

// False when ffmpeg failed.
inline bool MakeBenchClip(const std::string& work, int nSeconds, const std::string& bitrate,
                          const std::string& audioName) {
    int st = -1;
    const std::string secs = std::to_string(nSeconds);
    rig::Run("ffmpeg -nostdin -v error -y -t " + secs + " -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " + secs +
                 " -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -c:v libx264 -preset ultrafast -b:v " +
                 bitrate + " -maxrate " + bitrate + " -bufsize " + bitrate +
                 " -bf 0 -g 30 -pix_fmt yuv420p -x264-params repeat-headers=1:aud=1 -f h264 '" + work +
                 "/clip.h264' -map 1:a -c:a aac -ac 2 -b:a 128k -f adts '" + work + "/" + audioName + "'",
             &st);
    return st == 0;
}
