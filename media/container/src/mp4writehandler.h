#pragma once
// The codec handler of a track that the MP4 writer records: it names the
// track's kind, time scale and picture size, writes the track's sample entry
// into stsd and writes each sample into the current mdat chunk.
#include "mp4writeratom.h"
#include "zep/zeptypes.h"

class IWriteTypeHandler {
public:
    virtual ~IWriteTypeHandler() = default;
    // "vide" or "soun" as a box type value, written big-endian into hdlr.
    virtual u32 GetHandlerType() const = 0;
    // Boxes of the handler's own inside trak, after tkhd.
    virtual int AddTrakBoxes(IWriterAtom& trak) = 0;
    virtual bool IsVideo() const = 0;
    virtual bool IsAudio() const = 0;
    // The one sample entry of the track into stsd.
    virtual int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) = 0;
    // 90000 for video, the samples per second for audio.
    virtual u32 GetTimeScale() const = 0;
    virtual u32 GetWidth() const = 0;   // video: the stream's image width; audio 0
    virtual u32 GetHeight() const = 0;  // video: the stream's image height; audio 0
    // One sample into the mdat chunk; *pdwWritten gets the bytes it became.
    virtual int WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) = 0;

protected:
    IWriteTypeHandler() = default;
    IWriteTypeHandler(const IWriteTypeHandler&) = delete;
    IWriteTypeHandler& operator=(const IWriteTypeHandler&) = delete;
};
