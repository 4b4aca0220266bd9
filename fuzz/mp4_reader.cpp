// The MP4 file reader over arbitrary bytes: the file opened, every stream
// described, every sample of every track read in pull delivery, then a seek
// into the middle and the last frame times.
#include <cstdint>
#include <string>

#include "fuzzfilereader.h"
#include "vxmmp4reader.h"
#include "zep/zeplog.h"

namespace {

// Enough to pass every table of a seed; a table may claim billions.
constexpr int kMaxFrames = 20000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    // The reader opens files by path: the bytes go into a memory file.
    const std::string path = FuzzMemFile("mp4_reader", data, size);
    if (path.empty()) return 0;

    CVxmMp4FileReader reader;
    if (reader.Open(path.c_str(), nullptr, nullptr, 0) != VXM_OK) return 0;
    u16 wStreams = 0;
    if (reader.GetStreamCount(&wStreams) != VXM_OK) __builtin_trap();
    TVxmFileInfo info{};
    reader.GetFileInfo(&info);
    for (u16 i = 0; i < wStreams; ++i) {
        u16 wType = 0;
        u32 dwEcl = 0, dwCodec = 0;
        if (reader.GetStreamInfo(static_cast<u8>(i), &wType, &dwEcl, &dwCodec) != VXM_OK) __builtin_trap();
        std::string codec(dwCodec, '\0');
        TVxmStreamProperty t{};
        if (wType == VXM_STREAM_VIDEO)
            t.m_tVideo.m_pbyCodecData = reinterpret_cast<u8*>(codec.data());
        else
            t.m_tAudio.m_pbyCodecData = reinterpret_cast<u8*>(codec.data());
        if (reader.GetStreamProperty(static_cast<u8>(i), &t) != VXM_OK) __builtin_trap();
    }
    reader.SetStartPosition(0, 0, 0);
    FuzzPullFrames(reader, kMaxFrames, UINT32_MAX);
    reader.SetStartPosition(static_cast<u32>(info.m_qwPlayDuration / 20000), 0, 0);
    FuzzPullFrames(reader, kMaxFrames, UINT32_MAX);
    u64 qwMs = 0;
    reader.GetLastFrameTime(&qwMs);
    reader.GetLastKeyFrameTime(&qwMs);
    return 0;
}
