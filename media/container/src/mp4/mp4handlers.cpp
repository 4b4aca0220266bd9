// The MP4 writer's codec handlers: sample writing and sample entries.
#include "mp4handlers.h"

#include <cstring>

#include "mp4layout.h"
#include "vxmfiledebug.h"
#include "zep/zeplog.h"

namespace {

// Passes the whole vector to the atom's Write and returns its result unchanged; the handlers here
// treat 0 as success and any other value as an error code to return at once.
int WriteBytes(IWriterAtom& box, const Mp4Bytes& b) { return box.Write(b.data(), static_cast<u32>(b.size())); }

// Takes the first vector by value so it can be extended and returned; used to put an entry's fixed
// fields in front of its child boxes.
Mp4Bytes Cat(Mp4Bytes a, const Mp4Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A parameter set goes into the configuration record with a 16-bit length.
constexpr u32 kMaxKeptUnit = 0xFFFF;

}  // namespace

bool Mp4FindStartCode(const u8* p, u32 dwSize, u32 dwFrom, u32* pdwAt, u32* pdwLength) {
    // Every start code ends in its 01 byte: look for that, then at the zeros
    // in front of it.
    u32 i = dwFrom + 2;
    // Starting at dwFrom + 2 keeps j - 2 at or above dwFrom, so the two zeros checked never lie
    // before the search start. memchr jumps over payload bytes that cannot end a start code.
    while (i < dwSize) {
        const void* q = std::memchr(p + i, 1, dwSize - i);
        if (!q) return false;
        const u32 j = static_cast<u32>(static_cast<const u8*>(q) - p);
        // A 01 byte without two zeros in front of it is payload; the search resumes at the byte
        // after it.
        if (p[j - 1] == 0 && p[j - 2] == 0) {
            // A third zero counts only if it is at or after dwFrom, so a start code is never
            // stretched back into the unit before it. Example: with 00 00 00 01 at offset 0,
            // dwFrom 0 gives position 0 and length 4, while dwFrom 1 gives position 1 and length
            // 3.
            const bool bFour = j >= dwFrom + 3 && p[j - 3] == 0;
            *pdwAt = bFour ? j - 3 : j - 2;
            *pdwLength = bFour ? 4 : 3;
            return true;
        }
        i = j + 1;
    }
    return false;
}

CWriteHandlerBase::CWriteHandlerBase(const TVxmStreamProperty& tProperty) : m_tProperty(tProperty) {
    // The caller's buffers are not ours to keep.
    m_tProperty.m_pbyErrorCorrectionData = nullptr;
    if (m_tProperty.m_wStreamType == VXM_STREAM_AUDIO)
        m_tProperty.m_tAudio.m_pbyCodecData = nullptr;
    else
        m_tProperty.m_tVideo.m_pbyCodecData = nullptr;
}

// ---- video ----

u32 CWriteHandlerVideo::GetHandlerType() const { return Mp4BoxType("vide"); }
u32 CWriteHandlerVideo::GetTimeScale() const { return mp4::kVideoTimeScale; }

// *pdwWritten stays 0 when the write fails, so the caller counts no bytes for that sample.
int CWriteHandlerVideo::WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) {
    *pdwWritten = 0;
    if (const int n = mdat.Write(pbyData, dwSize)) return n;
    *pdwWritten = dwSize;
    return 0;
}

int CWriteHandlerVideo::WriteVisualEntry(IWriterAtom& stsd, u32 dwType, u16 wDataReferenceIndex,
                                         const Mp4Bytes& children, const char* szCompressor, u16 wDepth) {
    // Width and height come from the stream property. Children such as avcC follow the fixed
    // fields inside one box of type dwType.
    const Mp4Bytes fields = Mp4VisualEntryFields(wDataReferenceIndex, GetWidth(), GetHeight(), szCompressor, wDepth);
    return WriteBytes(stsd, Mp4MakeBox(dwType, Cat(fields, children)));
}

bool CWriteHandlerByteStream::SplitUnits(const u8* pbyData, u32 dwSize) {
    // m_units describes only the sample in hand; its offsets index pbyData and mean nothing once
    // that buffer is gone.
    m_units.clear();
    u32 dwAt = 0, dwLen = 0;
    if (!Mp4FindStartCode(pbyData, dwSize, 0, &dwAt, &dwLen)) return false;
    // Bytes before the first start code are dropped.
    for (;;) {
        const u32 dwStart = dwAt + dwLen;
        u32 dwNext = 0, dwNextLen = 0;
        const bool bMore = Mp4FindStartCode(pbyData, dwSize, dwStart, &dwNext, &dwNextLen);
        // The last unit runs to the end of the sample. Example: 00 00 00 01 65 AA 00 00 01 41 (10
        // bytes) gives start codes at 0 (length 4) and 6 (length 3), so units {4,2} and {9,1}.
        const u32 dwEnd = bMore ? dwNext : dwSize;
        // Two start codes in a row enclose no unit: nothing to write for it.
        if (dwEnd > dwStart) m_units.push_back({dwStart, dwEnd - dwStart});
        if (!bMore) break;
        dwAt = dwNext;
        dwLen = dwNextLen;
    }
    // Also false when every start code is followed directly by another, which leaves no unit.
    return !m_units.empty();
}

// Computes what WriteSample would write without writing anything: a 4-byte length plus the bytes
// of each unit. The 10-byte example above measures 6 + 5 = 11, because each 3-byte start code
// grows by one byte.
int CWriteHandlerByteStream::MeasureSample(const u8* pbyData, u32 dwSize, u32* pdwWritten) {
    *pdwWritten = 0;
    if (!SplitUnits(pbyData, dwSize)) return MP4_HANDLER_ERR_NO_NAL;
    u64 qw = 0;
    for (const TUnitSpan& u : m_units) qw += 4ull + u.dwLength;
    *pdwWritten = static_cast<u32>(qw);
    return 0;
}

int CWriteHandlerByteStream::WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) {
    *pdwWritten = 0;
    // The handler's own error text is logged and nothing reaches mdat.
    if (!SplitUnits(pbyData, dwSize)) {
        ZepPrintf(TRUE, FALSE, "%s", FrameErrorText());
        return MP4_HANDLER_ERR_NO_NAL;
    }
    u32 dwWritten = 0;
    for (const TUnitSpan& u : m_units) {
        const u8* pUnit = pbyData + u.dwOffset;
        // pUnit[0] is always readable, because SplitUnits drops empty units.
        const int nKind = KeptKind(pUnit[0]);
        // Only the first unit of each kind is kept, so later parameter sets go to mdat only. A
        // unit longer than kMaxKeptUnit is not kept and leaves its slot open for a later, shorter
        // one.
        if (nKind >= 0 && !m_bKept[nKind] && u.dwLength <= kMaxKeptUnit) {
            m_sets.Add(pUnit, u.dwLength);
            m_bKept[nKind] = true;
        }
        u8 byLen[4];
        // The big-endian length takes the place of the start code.
        Mp4PutBe32(byLen, u.dwLength);
        // On a failed write the result returns at once with *pdwWritten still 0, though earlier
        // units of the sample may already be in mdat.
        if (const int n = mdat.Write(byLen, 4)) return n;
        if (const int n = mdat.Write(pUnit, u.dwLength)) return n;
        dwWritten += 4 + u.dwLength;
    }
    *pdwWritten = dwWritten;
    return 0;
}

int CWriteHandlerH264ByteStream::KeptKind(u8 byHeader) const {
    const u8 t = H264NalType(byHeader);
    // Slots 0 and 1 hold SPS and PPS. The H.265 handler uses 0 to 2 for VPS, SPS and PPS, which
    // fills the three entries of m_bKept.
    return t == H264_NAL_SPS ? 0 : t == H264_NAL_PPS ? 1 : -1;
}
const char* CWriteHandlerH264ByteStream::FrameErrorText() const { return "[mp4lib] h264 frame error.\n"; }
int CWriteHandlerH264ByteStream::WriteSampleEntry(IWriterAtom& stsd, u16, u16 wDataReferenceIndex, u32) {
    // avcC is built from whatever parameter sets WriteSample has kept so far.
    return WriteVisualEntry(stsd, Mp4BoxType("avc1"), wDataReferenceIndex, Mp4BuildAvcC(ParamSets()));
}

int CWriteHandlerH265ByteStream::KeptKind(u8 byHeader) const {
    const u8 t = H265NalType(byHeader);
    return t == H265_NAL_VPS ? 0 : t == H265_NAL_SPS ? 1 : t == H265_NAL_PPS ? 2 : -1;
}
const char* CWriteHandlerH265ByteStream::FrameErrorText() const { return "[mp4lib] h264 frame error.\n"; }
int CWriteHandlerH265ByteStream::WriteSampleEntry(IWriterAtom& stsd, u16, u16 wDataReferenceIndex, u32) {
    return WriteVisualEntry(stsd, Mp4BoxType("hev1"), wDataReferenceIndex, Mp4BuildHvcC(ParamSets()));
}

int CWriteHandlerSVACByteStream::KeptKind(u8 byHeader) const {
    const u8 t = SvacNalType(byHeader);
    return t == SVAC_NAL_SPS ? 0 : t == SVAC_NAL_PPS ? 1 : -1;
}
const char* CWriteHandlerSVACByteStream::FrameErrorText() const { return "[mp4lib] svac frame error.\n"; }
int CWriteHandlerSVACByteStream::WriteSampleEntry(IWriterAtom& stsd, u16, u16 wDataReferenceIndex, u32) {
    return WriteVisualEntry(stsd, Mp4BoxType("sva1"), wDataReferenceIndex, Mp4BuildSvaC(ParamSets()));
}

// The configuration runs from a 00 00 01 20 start code up to the next start code of any kind.
// Example: in 00 00 01 B0 .. 00 00 01 20 .. 00 00 01 B6, it is the bytes from the 20 start code up
// to just before the B6 one.
void CWriteHandlerDivx::CaptureConfig(const u8* pbyData, u32 dwSize) {
    constexpr u8 kVolStartCode = 0x20;
    u32 dwVol = 0;
    bool bInVol = false;
    // i + 4 <= dwSize keeps the read of pbyData[i + 3] inside the sample.
    for (u32 i = 0; i + 4 <= dwSize; ++i) {
        if (pbyData[i] != 0 || pbyData[i + 1] != 0 || pbyData[i + 2] != 1) continue;
        // When no start code follows the layer header in this sample, nothing is captured, and the
        // next sample is scanned again.
        if (bInVol) {
            m_config.assign(pbyData + dwVol, pbyData + i);
            m_bCaptured = true;
            return;
        }
        if (pbyData[i + 3] == kVolStartCode) {
            dwVol = i;
            bInVol = true;
        }
        // Together with ++i this steps past the three start-code bytes.
        i += 2;
    }
}

int CWriteHandlerDivx::WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) {
    // Scanning stops after the first sample that yields a configuration.
    if (!m_bCaptured) CaptureConfig(pbyData, dwSize);
    return CWriteHandlerVideo::WriteSample(mdat, pbyData, dwSize, pdwWritten);
}

int CWriteHandlerDivx::WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32) {
    constexpr u8 kObjectMpeg4Visual = 0x20;
    // If no configuration was captured, m_config is empty and esds carries no configuration bytes.
    const Mp4Bytes esds = Mp4BuildEsds(wEsId, kObjectMpeg4Visual, MP4_ESDS_STREAM_VIDEO, m_config.data(),
                                       static_cast<u32>(m_config.size()));
    return WriteVisualEntry(stsd, Mp4BoxType("mp4v"), wDataReferenceIndex, esds);
}

int CWriteHandlerMJPGByteStream::WriteSampleEntry(IWriterAtom& stsd, u16, u16 wDataReferenceIndex, u32) {
    // No child boxes, the compressor name "Photo JPEG" and depth 0 instead of the default 0x0018.
    return WriteVisualEntry(stsd, Mp4BoxType("jpeg"), wDataReferenceIndex, {}, "Photo JPEG", 0);
}

// ---- audio ----

CWriteHandlerAudio::CWriteHandlerAudio(const TVxmStreamProperty& tProperty) : CWriteHandlerBase(tProperty) {
    // Reads the caller's property, not m_tProperty, because the base constructor has already
    // cleared the pointer in the copy.
    const TVxmAudioProperty& a = tProperty.m_tAudio;
    // Codec bytes are copied only when both the pointer and the size are nonzero.
    if (a.m_pbyCodecData && a.m_wCodecDataSize)
        m_codecData.assign(a.m_pbyCodecData, a.m_pbyCodecData + a.m_wCodecDataSize);
    // Without the bytes there is no codec-specific data to describe.
    m_tProperty.m_tAudio.m_wCodecDataSize = static_cast<u16>(m_codecData.size());
}

u32 CWriteHandlerAudio::GetHandlerType() const { return Mp4BoxType("soun"); }

int CWriteHandlerAudio::WriteSample(IWriterAtom& mdat, const u8* pbyData, u32 dwSize, u32* pdwWritten) {
    *pdwWritten = 0;
    if (const int n = mdat.Write(pbyData, dwSize)) return n;
    *pdwWritten = dwSize;
    return 0;
}

int CWriteHandlerAudio::WriteAudioEntry(IWriterAtom& stsd, u32 dwType, u16 wDataReferenceIndex, u32 dwTimeScale,
                                        u16 wCompression, const Mp4Bytes& children) {
    const TVxmAudioProperty& a = m_tProperty.m_tAudio;
    const Mp4Bytes fields =
        Mp4AudioEntryFields(wDataReferenceIndex, a.m_wChannels, a.m_wBitsPerSample, wCompression, dwTimeScale);
    return WriteBytes(stsd, Mp4MakeBox(dwType, Cat(fields, children)));
}

int CWriteHandlerAAC::WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) {
    constexpr u8 kObjectAac = 0x40;
    // Object type 0x40, with the stream's codec bytes as the decoder configuration; they are empty
    // when the caller gave none.
    const Mp4Bytes esds = Mp4BuildEsds(wEsId, kObjectAac, MP4_ESDS_STREAM_AUDIO, m_codecData.data(),
                                       static_cast<u32>(m_codecData.size()));
    return WriteAudioEntry(stsd, Mp4BoxType("mp4a"), wDataReferenceIndex, dwTimeScale, 0, esds);
}

int CWriteHandlerOPUS::WriteSampleEntry(IWriterAtom& stsd, u16, u16 wDataReferenceIndex, u32 dwTimeScale) {
    // From the stream's OpusHead when the caller gave one ("OpusHead",
    // version, channels, pre-skip and input rate little-endian, gain,
    // mapping family); else two channels, pre-skip 0, input rate 0, gain 0,
    // mapping family 0. dOps holds the same fields big-endian.
    Mp4Bytes fields = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    constexpr char kOpusHead[] = "OpusHead";
    const Mp4Bytes& h = m_codecData;
    // Only an OpusHead of at least 19 bytes with mapping family 0 is used. Any other head keeps
    // the defaults.
    if (h.size() >= 19 && std::memcmp(h.data(), kOpusHead, 8) == 0 && h[18] == 0) {
        // Each little-endian field is reversed into big-endian. Example: an input rate of 48000
        // stored as 80 BB 00 00 at bytes 12 to 15 becomes 00 00 BB 80 in fields 4 to 7.
        fields[1] = h[9];
        fields[2] = h[11];  // pre-skip
        fields[3] = h[10];
        for (int i = 0; i < 4; ++i) fields[4 + i] = h[15 - i];  // input rate
        fields[8] = h[17];  // gain
        fields[9] = h[16];
        // Mapping family 0, as the h[18] check requires.
        fields[10] = 0;
    }
    const Mp4Bytes dops = Mp4MakeBox(Mp4BoxType("dOps"), fields);
    return WriteAudioEntry(stsd, Mp4BoxType("Opus"), wDataReferenceIndex, dwTimeScale, 0, dops);
}

u32 CWriteHandlerOPUS::SampleDuration(const u8* pbyData, u32 dwSize) const {
    if (dwSize < 1) return 0;
    // Frame length in 48 kHz samples by the configuration number: SILK 10,
    // 20, 40, 60 ms; hybrid 10, 20 ms; CELT 2.5, 5, 10, 20 ms.
    static constexpr u32 kSilk[4] = {480, 960, 1920, 2880}, kHybrid[2] = {480, 960}, kCelt[4] = {120, 240, 480, 960};
    // The top five bits of the table-of-contents byte give the configuration, 0 to 31.
    const u32 dwConfig = pbyData[0] >> 3;
    // Configurations 0 to 11 are SILK, 12 to 15 hybrid and 16 to 31 CELT. Example: 0xFC gives
    // configuration 31, kCelt[3] = 960.
    const u32 dwFrame = dwConfig < 12 ? kSilk[dwConfig & 3] : dwConfig < 16 ? kHybrid[dwConfig & 1] : kCelt[dwConfig & 3];
    u32 dwFrames = 1;
    // The low two bits give the frame count: code 0 means one frame, codes 1 and 2 mean two, and
    // code 3 reads a count byte.
    switch (pbyData[0] & 3) {
    case 0: dwFrames = 1; break;
    case 1:
    case 2: dwFrames = 2; break;
    default:
        if (dwSize < 2) return 0;
        // The low six bits of the second byte give the count; a count of 0 makes the duration 0.
        dwFrames = pbyData[1] & 0x3F;
        break;
    }
    // Rescales from 48 kHz units to the track's time scale, in u64 so the product cannot overflow.
    // Example: one 960-sample frame at time scale 16000 gives 320.
    return static_cast<u32>(u64{dwFrame} * dwFrames * GetTimeScale() / 48000);
}

int CWriteHandlerAMR::WriteSampleEntry(IWriterAtom& stsd, u16, u16 wDataReferenceIndex, u32 dwTimeScale) {
    // Vendor 0, decoder version 0, mode set 0, mode change period 0, one
    // frame per sample.
    const Mp4Bytes damr = Mp4MakeBox(Mp4BoxType("damr"), {0, 0, 0, 0, 0, 0, 0, 0, 1});
    return WriteAudioEntry(stsd, Mp4BoxType("samr"), wDataReferenceIndex, dwTimeScale, 0, damr);
}

u32 CWriteHandlerWave::SampleDuration(const u8*, u32 dwSize) const {
    const TVxmAudioProperty& a = m_tProperty.m_tAudio;
    if (a.m_wFormatTag != VXM_AUDIO_TAG_PCM && a.m_wFormatTag != VXM_AUDIO_TAG_ALAW &&
        a.m_wFormatTag != VXM_AUDIO_TAG_ULAW)
        return 0;
    // Bytes per frame are channels times bytes per sample, rounded up. Example: 2 channels of 16
    // bits give 4, so 1920 bytes give 480; 12 bits count as 2 bytes.
    const u32 dwFrame = u32{a.m_wChannels} * ((a.m_wBitsPerSample + 7u) / 8u);
    // A zero frame size gives 0 instead of a division by zero.
    return dwFrame ? dwSize / dwFrame : 0;
}

int CWriteHandlerWave::WriteSampleEntry(IWriterAtom& stsd, u16 wEsId, u16 wDataReferenceIndex, u32 dwTimeScale) {
    constexpr u16 kWaveCompression = 0xFFFE;
    const TVxmAudioProperty& a = m_tProperty.m_tAudio;
    switch (a.m_wFormatTag) {
    case VXM_AUDIO_TAG_PCM: {
        // WAVE PCM is little-endian (unsigned at 8 bits): "sowt" and "raw "
        // say so to every reader, "lpcm" through its flags. The version 2
        // entry holds rates above 65535 Hz.
        const u32 dwType = a.m_wBitsPerSample == 16 ? Mp4BoxType("sowt")
                           : a.m_wBitsPerSample == 8 ? Mp4BoxType("raw ")
                                                     : Mp4BoxType("lpcm");
        // The PCM entries are built by Mp4LpcmEntryFields, not WriteAudioEntry, and have no
        // kWaveCompression field.
        return WriteBytes(stsd, Mp4MakeBox(dwType, Mp4LpcmEntryFields(wDataReferenceIndex, a.m_wChannels,
                                                                      a.m_wBitsPerSample, dwTimeScale)));
    }
    case VXM_AUDIO_TAG_ULAW:
        return WriteAudioEntry(stsd, Mp4BoxType("ulaw"), wDataReferenceIndex, dwTimeScale, kWaveCompression, {});
    case VXM_AUDIO_TAG_ALAW:
        return WriteAudioEntry(stsd, Mp4BoxType("alaw"), wDataReferenceIndex, dwTimeScale, kWaveCompression, {});
    default:
        break;
    }
    // The 18-byte WAVE format header, little-endian, then the codec bytes.
    Mp4Bytes wave(18);
    // Stores little-endian values into the fixed 18-byte header; le32 is made of two le16 calls.
    auto le16 = [&](size_t off, u16 v) {
        wave[off] = static_cast<u8>(v);
        wave[off + 1] = static_cast<u8>(v >> 8);
    };
    auto le32 = [&](size_t off, u32 v) {
        le16(off, static_cast<u16>(v));
        le16(off + 2, static_cast<u16>(v >> 16));
    };
    le16(0, a.m_wFormatTag);
    le16(2, a.m_wChannels);
    le32(4, a.m_dwSamplesPerSec);
    le32(8, a.m_dwAvgBytesPerSec);
    le16(12, a.m_wBlockAlign);
    le16(14, a.m_wBitsPerSample);
    // The constructor set m_wCodecDataSize to the number of bytes kept, so this length always
    // matches the bytes appended after the header.
    le16(16, a.m_wCodecDataSize);
    wave.insert(wave.end(), m_codecData.begin(), m_codecData.end());
    constexpr u8 kObjectWave = 0xC0;
    const Mp4Bytes esds =
        Mp4BuildEsds(wEsId, kObjectWave, MP4_ESDS_STREAM_AUDIO, wave.data(), static_cast<u32>(wave.size()));
    return WriteAudioEntry(stsd, Mp4BoxType("jro1"), wDataReferenceIndex, dwTimeScale, kWaveCompression, esds);
}

// ---- choice ----

std::unique_ptr<IWriteTypeHandler> CreateWriteHandler(const TVxmStreamProperty& tProperty) {
    // A video handler is chosen by compression code; the listed codes are accepted in both cases.
    if (tProperty.m_wStreamType == VXM_STREAM_VIDEO) {
        const u32 c = tProperty.m_tVideo.m_dwCompression;
        if (c == VxmFourCC("H264") || c == VxmFourCC("h264") || c == VxmFourCC("VXH4") || c == VxmFourCC("vxh4"))
            return std::make_unique<CWriteHandlerH264ByteStream>(tProperty);
        if (c == VxmFourCC("VXM4") || c == VxmFourCC("vxm4") || c == VxmFourCC("XVID") || c == VxmFourCC("xvid"))
            return std::make_unique<CWriteHandlerDivx>(tProperty);
        if (c == VxmFourCC("H265") || c == VxmFourCC("h265") || c == VxmFourCC("VXH5") || c == VxmFourCC("vxh5"))
            return std::make_unique<CWriteHandlerH265ByteStream>(tProperty);
        if (c == VxmFourCC("SVAC") || c == VxmFourCC("svac")) {
            if (VxmFileDebug().m_bDetail)
                ZepPrintf(TRUE, FALSE, "StreamType %d dwCompressionID  %d\n", tProperty.m_wStreamType, c);
            return std::make_unique<CWriteHandlerSVACByteStream>(tProperty);
        }
        if (c == VxmFourCC("MJPG") || c == VxmFourCC("mjpg"))
            return std::make_unique<CWriteHandlerMJPGByteStream>(tProperty);
    } else if (tProperty.m_wStreamType == VXM_STREAM_AUDIO) {
        // Any audio tag not listed falls to the WAVE handler, so an audio stream never yields
        // null.
        switch (tProperty.m_tAudio.m_wFormatTag) {
        case VXM_AUDIO_TAG_OPUS:
            return std::make_unique<CWriteHandlerOPUS>(tProperty);
        case VXM_AUDIO_TAG_AAC:
        case VXM_AUDIO_TAG_AAC_LC:
            return std::make_unique<CWriteHandlerAAC>(tProperty);
        case VXM_AUDIO_TAG_AMR:
            return std::make_unique<CWriteHandlerAMR>(tProperty);
        default:
            return std::make_unique<CWriteHandlerWave>(tProperty);
        }
    }
    // Reached only for a video stream with an unlisted compression code or for a stream type that
    // is neither video nor audio.
    ZepPrintf(TRUE, FALSE, "[mp4lib] make TStreamProperty error !\n");
    return nullptr;
}
