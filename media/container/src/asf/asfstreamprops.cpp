// The header objects' shared read bounds, the Stream Properties Object and
// the Error Correction Object.
#include <cstring>

#include "asfheaderobjects.h"
#include "asflib.h"
#include "platform/clock.h"
#include "zep/zeplog.h"

// ---- shared ----

BOOL32 CVxvASFHeaderObjectBase::ReadHead() {
    // The object's start offset is recorded so Holds can tell how many of its m_qwObjectSize bytes
    // are consumed; a size below 24 cannot even cover the GUID and size just read and is refused.
    m_qwReadStart = BufferOffset();
    return GetGUID(&m_tGuid) && GetU64(&m_qwObjectSize) && m_qwObjectSize >= 24;
}

bool CVxvASFHeaderObjectBase::Holds(u64 qwNeed) const {
    const u64 qwUsed = BufferOffset() - m_qwReadStart;
    // All bounds use subtraction, so a huge qwNeed or object size cannot overflow. Example: an
    // object of 100 bytes starting at offset 10 with the cursor at 70 has used 60, so Holds(40)
    // passes when the buffer has 40 bytes left and Holds(41) fails.
    return qwUsed <= m_qwObjectSize && qwNeed <= m_qwObjectSize - qwUsed && qwNeed <= BufferLeft();
}

BOOL32 CVxvASFHeaderObjectBase::GetVector(std::vector<u8>& v, u64 qwLength) {
    // Cleared first, so every failure leaves the vector empty.
    v.clear();
    if (!Holds(qwLength)) return FALSE;
    v.resize(qwLength);
    // A zero length skips GetBytes, whose null check would refuse the data() of an empty vector,
    // which may be null.
    return qwLength == 0 || GetBytes(v.data(), qwLength);
}

void CVxvASFHeaderObjectBase::MemPrint(int nSite, const char* szFunction, u64 qwBytes) {
    // Logged only while the library's memory printing is on; nSite is printed as given.
    if (AsfLib().MemPrint())
        ZepPrintf(TRUE, FALSE, "[asflib %d ]%s ZepAllocMem mem: %d at tick:%d\n", nSite, szFunction,
                  static_cast<int>(qwBytes), static_cast<int>(plat::TickCount32()));
}

void CVxvASFHeaderObjectBase::MemPrintShort(int nSite, u64 qwBytes) {
    if (AsfLib().MemPrint())
        ZepPrintf(TRUE, FALSE, "[asflib %d ] ZepAllocMem *** mem: %d at tick:%d\n", nSite, static_cast<int>(qwBytes),
                  static_cast<int>(plat::TickCount32()));
}

void CVxvASFHeaderObjectBase::DumpHead(const char* szClass) const {
    Print("%s::DumpObject - Dumping Object Unit.\n", szClass);
    Print("%s::DumpObject - GUID: ", szClass);
    AsfGuidPrint(m_tGuid);
}

namespace {

constexpr char kSp[] = "CVxvASFStreamPropertiesObject";
constexpr char kEc[] = "CVxvASFErrorCorrectionObject";

// A GUID field of a dump: its table name, or the GUID line.
void DumpGuidField(const char* szClass, const char* szLabel, const TVxvGUID& g) {
    // AsfGuidLookup stores ASF_GUID_COUNT for a GUID not in the table, so the name branch is taken
    // only for a table entry.
    u32 idx = 0;
    AsfGuidLookup(&g, &idx);
    if (idx < ASF_GUID_COUNT) {
        CVxvASFObjectUnit::Print("%s::DumpObject - %s: %s\n", szClass, szLabel, AsfGuidName(idx));
    } else {
        CVxvASFObjectUnit::Print("%s::DumpObject - %s: ", szClass, szLabel);
        AsfGuidPrint(g);
    }
}

void DumpErrorCorrection(const char* szClass, const TVxvGUID& tType, const TAsfSpreadAudio& t) {
    u32 idx = 0;
    AsfGuidLookup(&tType, &idx);
    // Only the spread form carries fields of its own; t is read on this branch alone.
    if (idx == ASF_GUID_AUDIO_SPREAD) {
        CVxvASFObjectUnit::Print("%s::DumpObject - ErrorCorrectionType Name: %s\n", szClass, "ASF_Audio_Spread");
        CVxvASFObjectUnit::Print("%s::DumpObject - VirtualPacketLength: %d\n", szClass, t.wVirtualPacketLength);
        CVxvASFObjectUnit::Print("%s::DumpObject - VirtualChunkLength: %d\n", szClass, t.wVirtualChunkLength);
        CVxvASFObjectUnit::Print("%s::DumpObject - SilenceDataLength: %d\n", szClass, t.wSilenceDataLength);
    } else if (idx == ASF_GUID_NO_ERROR_CORRECTION) {
        CVxvASFObjectUnit::Print("%s::DumpObject - ErrorCorrectionType Name: %s\n", szClass, "ASF_No_Error_Correction");
    } else {
        CVxvASFObjectUnit::Print("%s::DumpObject - ErrorCorrectionType Cannot be recognised\n", szClass);
    }
}

}  // namespace

// ---- Stream Properties ----

void CVxvASFStreamPropertiesObject::Reset() {
    // ClearUnit zeroes the dump flag, so it is saved and put back; the cursor is touched by
    // neither step.
    const u16 wDump = m_wDumpFlag;
    ClearUnit();
    m_wDumpFlag = wDump;
    m_tStreamType = {};
    m_tErrorCorrectionType = {};
    m_qwTimeOffset = 0;
    m_dwTypeSpecificDataLength = 0;
    m_dwErrorCorrectionDataLength = 0;
    m_wFlags = 0;
    m_dwReserved = 0;
    m_eForm = EForm::None;
    m_tAudio = {};
    m_tVideo = {};
    m_vOtherTypeData.clear();
    m_tSpread = {};
    m_vErrorCorrectionData.clear();
}

u16 CVxvASFStreamPropertiesObject::SetASFStreamPropertiesObject(const TVxmStreamProperty* p) {
    if (!p) return ASF_ERR_PARAM;
    // Bytes the record announces must be there.
    if (p->m_dwErrorCorrectionDataLength && !p->m_pbyErrorCorrectionData) return ASF_ERR_PARAM;
    // A video header must hold the 40 bytes from dwHeaderSize through dwImportantColorsCount and
    // at most 0xFFFF − 11, so header + 11 stays within 0xFFFF; bytes past 40 must be supplied.
    if (p->m_wStreamType == VXM_STREAM_VIDEO &&
        (p->m_tVideo.m_dwHeaderSize < 40 || p->m_tVideo.m_dwHeaderSize > 0xFFFF - 11 ||
         (p->m_tVideo.m_dwHeaderSize > 40 && !p->m_tVideo.m_pbyCodecData)))
        return ASF_ERR_PARAM;
    if (p->m_wStreamType != VXM_STREAM_VIDEO && p->m_tAudio.m_wCodecDataSize && !p->m_tAudio.m_pbyCodecData)
        return ASF_ERR_PARAM;
    Reset();
    // Stream number in the low 7 bits, bit 0 of the reserved field in bit 15: number 0x85 with
    // reserved 1 gives 0x8005.
    m_wFlags = static_cast<u16>((p->m_byStreamNumber & 0x7F) | (p->m_dwReserved & 1) << 15);
    if (p->m_wStreamType == VXM_STREAM_AUDIO) {
        const TVxmAudioProperty& a = p->m_tAudio;
        m_eForm = EForm::Audio;
        m_tStreamType = AsfGuid(ASF_GUID_AUDIO_MEDIA);
        m_tAudio.wFormatTag = a.m_wFormatTag;
        m_tAudio.wChannels = a.m_wChannels;
        m_tAudio.dwSamplesPerSec = a.m_dwSamplesPerSec;
        m_tAudio.dwAvgBytesPerSec = a.m_dwAvgBytesPerSec;
        m_tAudio.wBlockAlign = a.m_wBlockAlign;
        m_tAudio.wBitsPerSample = a.m_wBitsPerSample;
        m_tAudio.wCodecSpecificDataSize = a.m_wCodecDataSize;
        if (a.m_wCodecDataSize) {
            MemPrint(40, "SetASFStreamPropertiesObject", a.m_wCodecDataSize);
            m_tAudio.vCodecData.assign(a.m_pbyCodecData, a.m_pbyCodecData + a.m_wCodecDataSize);
        }
        // 18 bytes are the seven fixed audio fields put before the codec data (2+2+4+4+2+2+2): 22
        // codec bytes give 40.
        m_dwTypeSpecificDataLength = a.m_wCodecDataSize + 18u;
    } else if (p->m_wStreamType == VXM_STREAM_VIDEO) {
        const TVxmVideoProperty& v = p->m_tVideo;
        m_eForm = EForm::Video;
        m_tStreamType = AsfGuid(ASF_GUID_VIDEO_MEDIA);
        m_tVideo.dwEncodedWidth = v.m_dwEncodedWidth;
        m_tVideo.dwEncodedHeight = v.m_dwEncodedHeight;
        m_tVideo.byReservedFlags = 2;
        m_tVideo.wFormatDataSize = v.m_wFormatDataSize;
        m_tVideo.dwHeaderSize = v.m_dwHeaderSize;
        m_tVideo.dwImageWidth = v.m_dwImageWidth;
        m_tVideo.dwImageHeight = v.m_dwImageHeight;
        m_tVideo.wReserved = v.m_wPlanes;
        m_tVideo.wBitsPerPixelCount = v.m_wBitsPerPixel;
        m_tVideo.dwCompressionId = v.m_dwCompression;
        m_tVideo.dwImageSize = v.m_dwImageSize;
        m_tVideo.dwHorizontalPixelsPerMeter = v.m_dwXPelsPerMeter;
        m_tVideo.dwVerticalPixelsPerMeter = v.m_dwYPelsPerMeter;
        m_tVideo.dwColorsUsedCount = v.m_dwColorsUsed;
        m_tVideo.dwImportantColorsCount = v.m_dwColorsImportant;
        // Codec data is the header beyond its 40 fixed bytes: a header of 50 carries 10 bytes.
        if (v.m_dwHeaderSize != 40) {
            MemPrint(41, "SetASFStreamPropertiesObject", v.m_dwHeaderSize - 40);
            m_tVideo.vCodecData.assign(v.m_pbyCodecData, v.m_pbyCodecData + (v.m_dwHeaderSize - 40));
        }
        // 11 bytes of width, height, flags and format size (4+4+1+2) come before the header: a
        // header of 50 gives 61.
        m_dwTypeSpecificDataLength = v.m_dwHeaderSize + 11;
    } else {
        // Other streams carry the record's codec-data bytes as they are.
        m_eForm = EForm::Other;
        // The stream type GUID stays zeroed from Reset; only the audio codec-data fields of the
        // record are used.
        if (p->m_tAudio.m_wCodecDataSize) {
            MemPrint(42, "SetASFStreamPropertiesObject", p->m_tAudio.m_wCodecDataSize);
            m_vOtherTypeData.assign(p->m_tAudio.m_pbyCodecData,
                                    p->m_tAudio.m_pbyCodecData + p->m_tAudio.m_wCodecDataSize);
        }
        m_dwTypeSpecificDataLength = p->m_tAudio.m_wCodecDataSize;
        ZepPrintf(TRUE, FALSE, "add not supported stream type in CVxvASFStreamPropertiesObject\n");
    }
    // Any other value leaves the error-correction GUID zeroed from Reset.
    if (p->m_dwErrorCorrectionType == 0) m_tErrorCorrectionType = AsfGuid(ASF_GUID_NO_ERROR_CORRECTION);
    else if (p->m_dwErrorCorrectionType == 1) m_tErrorCorrectionType = AsfGuid(ASF_GUID_AUDIO_SPREAD);
    m_dwErrorCorrectionDataLength = p->m_dwErrorCorrectionDataLength;
    if (m_dwErrorCorrectionDataLength) {
        MemPrint(43, "SetASFStreamPropertiesObject", m_dwErrorCorrectionDataLength);
        m_vErrorCorrectionData.assign(p->m_pbyErrorCorrectionData,
                                      p->m_pbyErrorCorrectionData + m_dwErrorCorrectionDataLength);
    }
    m_qwTimeOffset = 0;
    m_dwReserved = 0;
    m_tGuid = AsfGuid(ASF_GUID_STREAM_PROPERTIES);
    // FIXED_SIZE covers the fixed fields; both variable blocks are added on top.
    m_qwObjectSize = FIXED_SIZE + m_dwTypeSpecificDataLength + m_dwErrorCorrectionDataLength;
    return ASF_OK;
}

BOOL32 CVxvASFStreamPropertiesObject::WriteASFStreamPropertiesObject() {
    // Fixed part: 16+8+16+16+8+4+4+2+4 = 78 bytes; the puts stop at the first failure, leaving
    // earlier bytes in the buffer.
    if (!(PutGUID(m_tGuid) && PutU64(m_qwObjectSize) && PutGUID(m_tStreamType) && PutGUID(m_tErrorCorrectionType) &&
          PutU64(m_qwTimeOffset) && PutU32(m_dwTypeSpecificDataLength) && PutU32(m_dwErrorCorrectionDataLength) &&
          PutU16(m_wFlags) && PutU32(m_dwReserved)))
        return FALSE;
    if (m_eForm == EForm::Audio) {
        const TAsfAudioMedia& a = m_tAudio;
        // The declared length and the size field are checked against the codec bytes actually
        // held, so the bytes put match what the fixed part announced.
        if (m_dwTypeSpecificDataLength != a.wCodecSpecificDataSize + 18u || a.vCodecData.size() != a.wCodecSpecificDataSize) {
            if (m_wDumpFlag)
                ZepPrintf(TRUE, FALSE,
                          "CVxvASFStreamPropertiesObject::WriteASFStreamPropertiesObject - "
                          "m_AudioMediaType.CodecSpecificDataSize: %d\n",
                          a.wCodecSpecificDataSize);
            return FALSE;
        }
        if (!(PutU16(a.wFormatTag) && PutU16(a.wChannels) && PutU32(a.dwSamplesPerSec) && PutU32(a.dwAvgBytesPerSec) &&
              PutU16(a.wBlockAlign) && PutU16(a.wBitsPerSample) && PutU16(a.wCodecSpecificDataSize)))
            return FALSE;
        if (!a.vCodecData.empty() && !PutBytes(a.vCodecData.data(), a.vCodecData.size())) return FALSE;
    } else if (m_eForm == EForm::Video) {
        const TAsfVideoMedia& v = m_tVideo;
        // Same check for video: the length must be header + 11 and the codec bytes header − 40.
        if (m_dwTypeSpecificDataLength != v.dwHeaderSize + 11 || v.vCodecData.size() + 40 != v.dwHeaderSize) {
            if (m_wDumpFlag)
                ZepPrintf(TRUE, FALSE,
                          "CVxvASFStreamPropertiesObject::WriteASFStreamPropertiesObject - "
                          "m_VideoMediaType.FormatDataSize: %d\n",
                          v.wFormatDataSize);
            return FALSE;
        }
        if (!(PutU32(v.dwEncodedWidth) && PutU32(v.dwEncodedHeight) && PutU8(v.byReservedFlags) &&
              PutU16(v.wFormatDataSize) && PutU32(v.dwHeaderSize) && PutU32(v.dwImageWidth) &&
              PutU32(v.dwImageHeight) && PutU16(v.wReserved) && PutU16(v.wBitsPerPixelCount) &&
              PutU32(v.dwCompressionId) && PutU32(v.dwImageSize) && PutU32(v.dwHorizontalPixelsPerMeter) &&
              PutU32(v.dwVerticalPixelsPerMeter) && PutU32(v.dwColorsUsedCount) && PutU32(v.dwImportantColorsCount)))
            return FALSE;
        if (!v.vCodecData.empty() && !PutBytes(v.vCodecData.data(), v.vCodecData.size())) return FALSE;
    } else if (!m_vOtherTypeData.empty() && !PutBytes(m_vOtherTypeData.data(), m_vOtherTypeData.size())) {
        return FALSE;
    }
    // Error-correction bytes follow the type-specific block, as the two lengths in the fixed part
    // declare; only the raw vector is written, not m_tSpread.
    if (!m_vErrorCorrectionData.empty() && !PutBytes(m_vErrorCorrectionData.data(), m_vErrorCorrectionData.size()))
        return FALSE;
    if (m_wDumpFlag && m_tErrorCorrectionType == AsfGuid(ASF_GUID_NO_ERROR_CORRECTION))
        ZepPrintf(TRUE, FALSE, "CVxvASFStreamPropertiesObject::WriteASFStreamPropertiesObject - ErrorCorrectionType: %s\n",
                  "ASF_No_Error_Correction");
    return TRUE;
}

BOOL32 CVxvASFHeaderObjectBase::ReadSpreadAudio(TAsfSpreadAudio& s, u32 dwLength, const char* szMsg) {
    // 7 bytes: span 1 plus three u16 fields; Holds keeps them inside the object.
    if (!Holds(7) || !(GetU8(&s.bySpan) && GetU16(&s.wVirtualPacketLength) && GetU16(&s.wVirtualChunkLength) &&
                       GetU16(&s.wSilenceDataLength)))
        return FALSE;
    // The block must be exactly the 7 fixed bytes plus the silence data: a length of 9 needs a
    // silence length of 2.
    if (dwLength != s.wSilenceDataLength + 7u) {
        if (m_wDumpFlag) ZepPrintf(TRUE, FALSE, szMsg, s.wSilenceDataLength);
        return FALSE;
    }
    MemPrintShort(58, s.wSilenceDataLength);
    return GetVector(s.vSilenceData, s.wSilenceDataLength);
}

BOOL32 CVxvASFStreamPropertiesObject::ReadASFStreamPropertiesObject() {
    const u16 wDump = m_wDumpFlag;
    Reset();
    m_wDumpFlag = wDump;
    // 54 bytes follow the 24-byte head: two GUIDs, then 8, 4, 4, 2 and 4.
    if (!(ReadHead() && Holds(54) && GetGUID(&m_tStreamType) && GetGUID(&m_tErrorCorrectionType) &&
          GetU64(&m_qwTimeOffset) && GetU32(&m_dwTypeSpecificDataLength) && GetU32(&m_dwErrorCorrectionDataLength) &&
          GetU16(&m_wFlags) && GetU32(&m_dwReserved)))
        return FALSE;
    // Both data blocks must lie inside the object.
    if (!Holds(static_cast<u64>(m_dwTypeSpecificDataLength) + m_dwErrorCorrectionDataLength)) return FALSE;
    // A zero length leaves m_eForm None from Reset, so DumpObject shows "Other StreamType!".
    if (m_dwTypeSpecificDataLength != 0) {
        u32 idx = 0;
        AsfGuidLookup(&m_tStreamType, &idx);
        if (idx == ASF_GUID_AUDIO_MEDIA) {
            TAsfAudioMedia& a = m_tAudio;
            m_eForm = EForm::Audio;
            if (!(Holds(18) && GetU16(&a.wFormatTag) && GetU16(&a.wChannels) && GetU32(&a.dwSamplesPerSec) &&
                  GetU32(&a.dwAvgBytesPerSec) && GetU16(&a.wBlockAlign) && GetU16(&a.wBitsPerSample) &&
                  GetU16(&a.wCodecSpecificDataSize)))
                return FALSE;
            // Writers may pad the format to an even length (ffmpeg does):
            // bytes after the codec data are passed over.
            if (m_dwTypeSpecificDataLength < a.wCodecSpecificDataSize + 18u) {
                if (m_wDumpFlag)
                    ZepPrintf(TRUE, FALSE,
                              "CVxvASFStreamPropertiesObject::ReadASFStreamPropertiesObject - "
                              "m_AudioMediaType.CodecSpecificDataSize: %d\n",
                              a.wCodecSpecificDataSize);
                return FALSE;
            }
            MemPrint(34, "ReadASFStreamPropertiesObject", a.wCodecSpecificDataSize);
            // The check above keeps this subtraction from wrapping: a length of 20 with no codec
            // bytes reads none and skips 2.
            if (!GetVector(a.vCodecData, a.wCodecSpecificDataSize) ||
                !Skip(m_dwTypeSpecificDataLength - 18u - a.wCodecSpecificDataSize))
                return FALSE;
        } else if (idx == ASF_GUID_VIDEO_MEDIA) {
            TAsfVideoMedia& v = m_tVideo;
            m_eForm = EForm::Video;
            if (!(Holds(51) && GetU32(&v.dwEncodedWidth) && GetU32(&v.dwEncodedHeight) && GetU8(&v.byReservedFlags) &&
                  GetU16(&v.wFormatDataSize) && GetU32(&v.dwHeaderSize) && GetU32(&v.dwImageWidth) &&
                  GetU32(&v.dwImageHeight) && GetU16(&v.wReserved) && GetU16(&v.wBitsPerPixelCount) &&
                  GetU32(&v.dwCompressionId) && GetU32(&v.dwImageSize) && GetU32(&v.dwHorizontalPixelsPerMeter) &&
                  GetU32(&v.dwVerticalPixelsPerMeter) && GetU32(&v.dwColorsUsedCount) &&
                  GetU32(&v.dwImportantColorsCount)))
                return FALSE;
            // Unlike audio, video needs an exact match; Holds(51) covered the 11 leading bytes and
            // the 40 fixed header bytes.
            if (v.dwHeaderSize < 40 || m_dwTypeSpecificDataLength != static_cast<u64>(v.dwHeaderSize) + 11) {
                if (m_wDumpFlag)
                    ZepPrintf(TRUE, FALSE,
                              "CVxvASFStreamPropertiesObject::ReadASFStreamPropertiesObject - "
                              "m_VideoMediaType.FormatDataSize: %d\n",
                              v.wFormatDataSize);
                return FALSE;
            }
            MemPrint(35, "ReadASFStreamPropertiesObject", v.dwHeaderSize - 40);
            // The check above keeps header − 40 from wrapping below zero.
            if (!GetVector(v.vCodecData, v.dwHeaderSize - 40)) return FALSE;
        } else {
            m_eForm = EForm::Other;
            MemPrint(36, "ReadASFStreamPropertiesObject", m_dwTypeSpecificDataLength);
            // Stream types not in the table are kept as raw bytes.
            if (!GetVector(m_vOtherTypeData, m_dwTypeSpecificDataLength)) return FALSE;
        }
    }
    if (m_dwErrorCorrectionDataLength != 0) {
        u32 idx = 0;
        AsfGuidLookup(&m_tErrorCorrectionType, &idx);
        // The spread form is parsed into m_tSpread and leaves m_vErrorCorrectionData empty; any
        // other type is kept raw.
        if (idx == ASF_GUID_AUDIO_SPREAD) {
            if (!ReadSpreadAudio(m_tSpread, m_dwErrorCorrectionDataLength,
                                 "CVxvASFStreamPropertiesObject::ReadASFStreamPropertiesObject - "
                                 "m_SpreadAudio.SilenceDataLength: %d\n"))
                return FALSE;
        } else {
            MemPrint(37, "ReadASFStreamPropertiesObject", m_dwErrorCorrectionDataLength);
            if (!GetVector(m_vErrorCorrectionData, m_dwErrorCorrectionDataLength)) return FALSE;
            // Both lines are logged whatever the dump flag is.
            if (idx == ASF_GUID_NO_ERROR_CORRECTION)
                ZepPrintf(TRUE, FALSE,
                          "CVxvASFStreamPropertiesObject::ReadASFStreamPropertiesObject - ErrorCorrectionType: %s\n",
                          "ASF_No_Error_Correction");
            else
                ZepPrintf(TRUE, FALSE,
                          "CVxvASFStreamPropertiesObject::ReadASFStreamPropertiesObject - ErrorCorrectionType Cannot be "
                          "recognised\n");
        }
    }
    return TRUE;
}

void CVxvASFStreamPropertiesObject::DumpObject() {
    if (!m_wDumpFlag) return;
    DumpHead(kSp);
    DumpGuidField(kSp, "StreamType", m_tStreamType);
    DumpGuidField(kSp, "ErrorCorrectionType", m_tErrorCorrectionType);
    Print("%s::DumpObject - TimeOffset: %ld\n", kSp, static_cast<long>(m_qwTimeOffset));
    Print("%s::DumpObject - TypeSpecificDataLength: %d\n", kSp, static_cast<int>(m_dwTypeSpecificDataLength));
    Print("%s::DumpObject - ErrorCorrectionDataLength: %ld\n", kSp, static_cast<long>(m_dwErrorCorrectionDataLength));
    Print("%s::DumpObject - Flags: %ld\n", kSp, static_cast<long>(m_wFlags));
    Print("%s::DumpObject - Reserved: %d\n", kSp, static_cast<int>(m_dwReserved));
    if (m_eForm == EForm::Audio) {
        const TAsfAudioMedia& a = m_tAudio;
        Print("%s::DumpObject - StreamType Name: %s\n", kSp, "ASF_Audio_Media");
        Print("%s::DumpObject - CodecID_FormatTag: %ld\n", kSp, static_cast<long>(a.wFormatTag));
        Print("%s::DumpObject - NumberOfChannels: %d\n", kSp, a.wChannels);
        Print("%s::DumpObject - SamplesPerSecond: %d\n", kSp, static_cast<int>(a.dwSamplesPerSec));
        Print("%s::DumpObject - AverageNumberOfBytesPerSecond: %d\n", kSp, static_cast<int>(a.dwAvgBytesPerSec));
        Print("%s::DumpObject - BlockAlignment: %d\n", kSp, a.wBlockAlign);
        Print("%s::DumpObject - BitsPerSample: %d\n", kSp, a.wBitsPerSample);
        Print("%s::DumpObject - CodecSpecificDataSize: %ld\n", kSp, static_cast<long>(a.wCodecSpecificDataSize));
    } else if (m_eForm == EForm::Video) {
        const TAsfVideoMedia& v = m_tVideo;
        Print("%s::DumpObject - StreamType Name: %s\n", kSp, "ASF_Video_Media");
        Print("%s::DumpObject - EncodedImageWidth: %d\n", kSp, static_cast<int>(v.dwEncodedWidth));
        Print("%s::DumpObject - EncodedImageHeight: %d\n", kSp, static_cast<int>(v.dwEncodedHeight));
        Print("%s::DumpObject - ReservedFlags: %d\n", kSp, v.byReservedFlags);
        Print("%s::DumpObject - FormatDataSize: %d\n", kSp, v.wFormatDataSize);
        const struct {
            const char* sz;
            u32 dw;
        } rows[] = {{"FormatDataSize", v.dwHeaderSize},
                    {"ImageWidth", v.dwImageWidth},
                    {"ImageHeight", v.dwImageHeight},
                    {"Reserved", v.wReserved},
                    {"BitsPerPixelCount", v.wBitsPerPixelCount},
                    {"CompressionID", v.dwCompressionId},
                    {"ImageSize", v.dwImageSize},
                    {"HorizontalPixelsPerMeter", v.dwHorizontalPixelsPerMeter},
                    {"VerticalPixelsPerMeter", v.dwVerticalPixelsPerMeter},
                    {"ColorsUsedCount", v.dwColorsUsedCount},
                    {"ImportantColorsCount", v.dwImportantColorsCount}};
        for (const auto& r : rows) Print("%s::DumpObject - FormatData.%s %d\n", kSp, r.sz, static_cast<int>(r.dw));
    } else {
        Print("%s::DumpObject - StreamType Name: %s\n", kSp, "Other StreamType!");
    }
    DumpErrorCorrection(kSp, m_tErrorCorrectionType, m_tSpread);
    Print("\n");
}

// ---- Error Correction ----

void CVxvASFErrorCorrectionObject::Reset() {
    const u16 wDump = m_wDumpFlag;
    ClearUnit();
    m_wDumpFlag = wDump;
    m_tErrorCorrectionType = {};
    m_dwErrorCorrectionDataLength = 0;
    m_tSpread = {};
    m_vErrorCorrectionData.clear();
}

BOOL32 CVxvASFErrorCorrectionObject::ReadASFErrorCorrectionObject() {
    const u16 wDump = m_wDumpFlag;
    Reset();
    m_wDumpFlag = wDump;
    // 20 bytes follow the head: the type GUID and the u32 length.
    if (!(ReadHead() && Holds(20) && GetGUID(&m_tErrorCorrectionType) && GetU32(&m_dwErrorCorrectionDataLength)))
        return FALSE;
    // An empty block succeeds without looking at the type.
    if (m_dwErrorCorrectionDataLength == 0) return TRUE;
    if (!Holds(m_dwErrorCorrectionDataLength)) return FALSE;
    u32 idx = 0;
    AsfGuidLookup(&m_tErrorCorrectionType, &idx);
    // The spread form's result is returned directly, without the type log lines below.
    if (idx == ASF_GUID_AUDIO_SPREAD)
        return ReadSpreadAudio(m_tSpread, m_dwErrorCorrectionDataLength,
                               "CVxvASFErrorCorrectionObject::ReadASFErrorCorrectionObject - "
                               "m_SpreadAudio.SilenceDataLength: %d\n");
    MemPrintShort(59, m_dwErrorCorrectionDataLength);
    if (!GetVector(m_vErrorCorrectionData, m_dwErrorCorrectionDataLength)) return FALSE;
    // Only the no-error-correction type succeeds; any other type is still read into the vector,
    // but FALSE is returned.
    if (idx == ASF_GUID_NO_ERROR_CORRECTION) {
        ZepPrintf(TRUE, FALSE, "CVxvASFErrorCorrectionObject::ReadASFErrorCorrectionObject - ErrorCorrectionType: %s\n",
                  "ASF_No_Error_Correction");
        return TRUE;
    }
    ZepPrintf(TRUE, FALSE,
              "CVxvASFErrorCorrectionObject::ReadASFErrorCorrectionObject - ErrorCorrectionType Cannot be recognised\n");
    return FALSE;
}

void CVxvASFErrorCorrectionObject::DumpObject() {
    if (!m_wDumpFlag) return;
    DumpHead(kEc);
    Print("%s::DumpObject - Object Size: %d\n", kEc, static_cast<int>(m_qwObjectSize));
    DumpGuidField(kEc, "ErrorCorrectionType", m_tErrorCorrectionType);
    Print("%s::DumpObject - CommamdsCount: %d\n", kEc, static_cast<int>(m_dwErrorCorrectionDataLength));
    DumpErrorCorrection(kEc, m_tErrorCorrectionType, m_tSpread);
    Print("\n");
}
