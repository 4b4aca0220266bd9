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
    // Nominal samples per second: 30 for video, 50 for audio.
    virtual u32 GetNominalRate() const { return IsVideo() ? 30 : 50; }
    // 90000 for video, the samples per second for audio.
    virtual u32 GetTimeScale() const = 0;
    virtual u32 GetWidth() const = 0;   // video: the stream's image width; audio 0
    virtual u32 GetHeight() const = 0;  // video: the stream's image height; audio 0
    // Nominal sample duration in 100 ns; no box depends on it.
    virtual u32 GetSampleDuration() const { return 10000000 / GetNominalRate(); }
    // The sample's duration in the track's time scale, from what it holds
    // (audio: its sample count); 0 when only the times tell.
    virtual u32 SampleDuration(const u8* pbyData, u32 dwSize) const {
        (void)pbyData, (void)dwSize;
        return 0;
    }
    // One sample into the mdat chunk; *pdwWritten gets the bytes it became.
    virtual int WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) = 0;
    // Hint samples are part of the interface; the writer never writes one.
    virtual int WriteHintSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize) {
        return (void)mdat, (void)pbyData, (void)dwSize, 0;
    }
    // The bytes WriteSample would make of the sample, without writing; the
    // code WriteSample would refuse it with.
    virtual int MeasureSample(const u8* pbyData, u32 dwSize, u32* pdwWritten) {
        (void)pbyData;
        *pdwWritten = dwSize;
        return 0;
    }

protected:
    IWriteTypeHandler() = default;
    IWriteTypeHandler(const IWriteTypeHandler&) = delete;
    IWriteTypeHandler& operator=(const IWriteTypeHandler&) = delete;
};
