#pragma once
// The MP4 reader's per-codec sample handlers: they read a sample from the
// file into the track's buffer and hand it out as the decoders take it. The
// H.264, H.265 and SVAC handlers turn length prefixes into start codes (Annex
// B) and put the configuration's parameter sets in front of key frames that
// lack them. One handler per track; no locking inside.
#include <cstdint>
#include <memory>
#include <vector>

#include "mp4readeratom.h"
#include "vxmfile/vxmfileinterface.h"
#include "zep/zeptypes.h"

// What PrepareOutput answers besides an output length.
constexpr std::int64_t MP4_HANDLER_BROKEN = -1;  // the codec configuration is broken

class IReaderHandler {
public:
    virtual ~IReaderHandler() = default;
    // The buffer a sample of that size needs at most.
    virtual u64 GetMaxOutputSize(u64 qwInput) const = 0;
    // Asks for the codec configuration in front of the next sample.
    virtual void RequestConfig() {}
    // Reads the sample (dwSize bytes at qwOffset of the file) into the
    // buffer of dwCapacity bytes, converted: the output length, 0 for a
    // sample that cannot be read or converted or does not fit, or
    // MP4_HANDLER_BROKEN. tFrame gives the key flag.
    virtual std::int64_t PrepareOutput(const TVxmFrameData& tFrame, IReaderAtom& file, u64 qwOffset, u32 dwSize,
                                       u8* pbyBuffer, u32 dwCapacity) = 0;

protected:
    IReaderHandler() = default;
    IReaderHandler(const IReaderHandler&) = delete;
    IReaderHandler& operator=(const IReaderHandler&) = delete;
};

// Sample-entry kinds.
enum : u32 {
    MP4_KIND_MP4V = 1,
    MP4_KIND_AVC = 2,
    MP4_KIND_HEVC = 4,
    MP4_KIND_SVAC = 5,
    MP4_KIND_MJPG = 6,
    MP4_KIND_AAC = 8,
    MP4_KIND_AMR = 9,
    MP4_KIND_OPUS = 10,
    MP4_KIND_PCM = 11,
    MP4_KIND_MP3 = 12,  // MPEG audio in an mp4a entry
};
inline bool Mp4IsVideoKind(u32 dwKind) { return dwKind >= 1 && dwKind <= 7; }

// The handler of a kind over its codec-specific data; null for an unknown
// kind or a configuration whose counts or lengths run past its end (logged).
std::unique_ptr<IReaderHandler> Mp4CreateReaderHandler(u32 dwKind, const std::vector<u8>& config);
