#pragma once
// The family of codec handlers of the MP4 writer, one per kind of stream,
// and the choice among them. A handler belongs to one track and is used
// under its writer's lock only.
#include <memory>
#include <vector>

#include "mp4sampleentry.h"
#include "mp4writehandler.h"
#include "vxmfile/vxmfileinterface.h"

// ---- handler results ----
enum : int {
    MP4_HANDLER_ERR_NO_NAL = 22,  // a byte-stream sample without any NAL unit
};

// The next start code (00 00 00 01 or 00 00 01; the four-byte form where
// both fit) at or after dwFrom: its position and length. False when there is
// none.
bool Mp4FindStartCode(const u8* p, u32 dwSize, u32 dwFrom, u32* pdwAt, u32* pdwLength);

// What every handler keeps: the stream's property, its pointers cleared.
class CWriteHandlerBase : public IWriteTypeHandler {
public:
    int AddTrakBoxes(IWriterAtom&) override { return 0; }
    const TVxmStreamProperty& Property() const { return m_tProperty; }

protected:
    // Abstract still: the family's members are made through CreateWriteHandler.
    explicit CWriteHandlerBase(const TVxmStreamProperty& tProperty);
    TVxmStreamProperty m_tProperty;
};

class CWriteHandlerVideo : public CWriteHandlerBase {
public:
    explicit CWriteHandlerVideo(const TVxmStreamProperty& tProperty) : CWriteHandlerBase(tProperty) {}
    u32 GetHandlerType() const override;
    bool IsVideo() const override { return true; }
    bool IsAudio() const override { return false; }
    u32 GetTimeScale() const override;
    u32 GetWidth() const override { return m_tProperty.m_tVideo.m_dwImageWidth; }
    u32 GetHeight() const override { return m_tProperty.m_tVideo.m_dwImageHeight; }
    // The sample unchanged.
    int WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) override;

protected:
    // The visual entry of the given type, its configuration boxes after it.
    int WriteVisualEntry(IWriterAtom& stsd, u32 dwType, u16 wDataReferenceIndex, const Mp4Bytes& children,
                         const char* szCompressor = nullptr, u16 wDepth = 0x0018);
};

// Annex B samples of H.264, H.265 and SVAC: start codes become 4-byte
// lengths, and the first parameter set of each kind is kept for the
// configuration box.
class CWriteHandlerByteStream : public CWriteHandlerVideo {
public:
    using CWriteHandlerVideo::CWriteHandlerVideo;
    u32 GetSampleDuration() const override { return 0; }
    int WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) override;
    int MeasureSample(const u8* pbyData, u32 dwSize, u32* pdwWritten) override;
    const CParamSetBuffer& ParamSets() const { return m_sets; }

protected:
    // The kind slot (0..2) of a NAL unit whose first byte is given, or -1
    // when units of its type are not kept.
    virtual int KeptKind(u8 byHeader) const = 0;
    virtual const char* FrameErrorText() const = 0;

private:
    // The sample's NAL units (offset, length), empty ones left out; false
    // when there is none.
    bool SplitUnits(const u8* pbyData, u32 dwSize);

    struct TUnitSpan {
        u32 dwOffset, dwLength;
    };
    std::vector<TUnitSpan> m_units;  // of the sample in hand
    CParamSetBuffer m_sets;
    bool m_bKept[3] = {};
};

class CWriteHandlerH264ByteStream final : public CWriteHandlerByteStream {
public:
    using CWriteHandlerByteStream::CWriteHandlerByteStream;
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;

private:
    int KeptKind(u8 byHeader) const override;
    const char* FrameErrorText() const override;
};

class CWriteHandlerH265ByteStream final : public CWriteHandlerByteStream {
public:
    using CWriteHandlerByteStream::CWriteHandlerByteStream;
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;

private:
    int KeptKind(u8 byHeader) const override;
    const char* FrameErrorText() const override;
};

class CWriteHandlerSVACByteStream final : public CWriteHandlerByteStream {
public:
    using CWriteHandlerByteStream::CWriteHandlerByteStream;
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;

private:
    int KeptKind(u8 byHeader) const override;
    const char* FrameErrorText() const override;
};

// MPEG-4 Visual: the samples go unchanged; the first video object layer
// header seen becomes the configuration of esds.
class CWriteHandlerDivx final : public CWriteHandlerVideo {
public:
    using CWriteHandlerVideo::CWriteHandlerVideo;
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;
    int WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) override;
    const Mp4Bytes& Config() const { return m_config; }

private:
    void CaptureConfig(const u8* pbyData, u32 dwSize);
    Mp4Bytes m_config;
    bool m_bCaptured = false;
};

class CWriteHandlerMJPGByteStream final : public CWriteHandlerVideo {
public:
    using CWriteHandlerVideo::CWriteHandlerVideo;
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;
};

// Audio: samples go unchanged; the codec-specific bytes of the stream are
// kept for the entries that carry them.
class CWriteHandlerAudio : public CWriteHandlerBase {
public:
    explicit CWriteHandlerAudio(const TVxmStreamProperty& tProperty);
    u32 GetHandlerType() const override;
    bool IsVideo() const override { return false; }
    bool IsAudio() const override { return true; }
    u32 GetTimeScale() const override { return m_tProperty.m_tAudio.m_dwSamplesPerSec; }
    u32 GetWidth() const override { return 0; }
    u32 GetHeight() const override { return 0; }
    int WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) override;

protected:
    int WriteAudioEntry(IWriterAtom& stsd, u32 dwType, u16 wDataReferenceIndex, u32 dwTimeScale, u16 wCompression,
                        const Mp4Bytes& children);
    Mp4Bytes m_codecData;
};

class CWriteHandlerAAC final : public CWriteHandlerAudio {
public:
    using CWriteHandlerAudio::CWriteHandlerAudio;
    // 1024 samples per frame.
    u32 SampleDuration(const u8*, u32) const override { return 1024; }
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;
};

class CWriteHandlerOPUS final : public CWriteHandlerAudio {
public:
    using CWriteHandlerAudio::CWriteHandlerAudio;
    // From the packet's table-of-contents byte (and frame count byte).
    u32 SampleDuration(const u8* pbyData, u32 dwSize) const override;
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;
};

class CWriteHandlerAMR final : public CWriteHandlerAudio {
public:
    using CWriteHandlerAudio::CWriteHandlerAudio;
    // One 20 ms frame per sample.
    u32 SampleDuration(const u8*, u32) const override { return GetTimeScale() / 50; }
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;
};

// PCM and other WAVE formats: "sowt", "raw " or "lpcm" (tag 1; 16, 8 or other
// bits), "ulaw" (7), "alaw" (6), and "jro1" with the WAVE format header in
// esds for any other tag.
class CWriteHandlerWave final : public CWriteHandlerAudio {
public:
    using CWriteHandlerAudio::CWriteHandlerAudio;
    // PCM, A-law and µ-law: the bytes over the bytes of one sample frame.
    u32 SampleDuration(const u8* pbyData, u32 dwSize) const override;
    int WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) override;
};

// ---- audio format tags that choose a handler ----
enum : u16 {
    VXM_AUDIO_TAG_PCM = 1,
    VXM_AUDIO_TAG_ALAW = 6,
    VXM_AUDIO_TAG_ULAW = 7,
    VXM_AUDIO_TAG_OPUS = 240,
    VXM_AUDIO_TAG_AAC = 255,
    VXM_AUDIO_TAG_AMR = 31266,
    VXM_AUDIO_TAG_AAC_LC = 41222,
};

// The handler for a stream, or null when no handler fits (an unknown video
// code, a stream type other than audio and video).
std::unique_ptr<IWriteTypeHandler> CreateWriteHandler(const TVxmStreamProperty& tProperty);
