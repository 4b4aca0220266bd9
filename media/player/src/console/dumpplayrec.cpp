/*
 * Decodes the fixed-size little-endian records of dump record files into tagRawData (56-byte
 * records) or __tVXFrameInfo (64-byte records). Raw records come in two layouts. The layout is
 * guessed from the first record read and stored in the caller's *peLayout, so later reads of the
 * same file reuse it. A read fails only when a whole record cannot be read.
 */
#include "console/dumpplayrec.h"

#include <cstring>

#include "portframe.h"

namespace {
constexpr size_t kRawRecord = 56, kFrameRecord = 64;

// Bytes are combined by hand, so the result is little-endian whatever the host byte order.
u16 U16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 U32(const u8* p) { return static_cast<u32>(U16(p)) | (static_cast<u32>(U16(p + 2)) << 16); }
u64 U64(const u8* p) { return static_cast<u64>(U32(p)) | (static_cast<u64>(U32(p + 4)) << 32); }

// The record's fields; the legacy layout has the first block 4 bytes and
// the media block 4 bytes further on.
void DecodeRaw(const u8* p, bool bLegacy, tagRawData* r) {
    // The legacy layout moves the first block 4 bytes on and the media block from 40 to 44, so the
    // media type sits at 8 in the current layout and at 12 in the legacy one.
    const size_t head = bLegacy ? 4 : 0, tail = bLegacy ? 44 : 40;
    *r = tagRawData{};
    r->m_dwReserved = U32(p + head + 4);
    r->m_dwMediaType = U32(p + head + 8);
    r->m_dwDataLen = U32(p + head + 12);
    r->m_dwFrameId = U32(p + head + 16);
    r->m_dwTimeStamp = U32(p + head + 20);
    r->m_dwSSRC = U32(p + head + 24);
    // The 64-bit timestamp is at offset 32 in both layouts.
    r->m_qwRawTimeStamp = U64(p + 32);
    // Class 0 is treated as sound; every other class fills the video fields.
    if (ClassifyMediaType(static_cast<u8>(r->m_dwMediaType)) == 0) {
        r->audio.m_wChannels = U16(p + tail);
        r->audio.m_wSampleRate = U16(p + tail + 2);
        r->audio.m_wBitsPerSample = U16(p + tail + 4);
    } else {
        r->video.m_byFrameType = p[tail];
        r->video.m_byFrameRate = p[tail + 1];
        r->video.m_wWidth = U16(p + tail + 2);
        r->video.m_wHeight = U16(p + tail + 4);
    }
    if (!bLegacy) {
        // Only the current layout carries these two words, and they go into the audio block
        // whatever the record's class.
        r->audio.m_awExtra[RAWAUDIO_WORD_MARK] = U16(p + 46);
        r->audio.m_awExtra[RAWAUDIO_WORD_STREAM] = U16(p + 48);
    }
}

bool WantedClass(u32 dwType, i32 nWant) {
    // Types of 255 and above would not fit the u8 that ClassifyMediaType takes.
    if (dwType >= 255) return false;
    const i32 kind = ClassifyMediaType(static_cast<u8>(dwType));
    // Asking for class 1 also accepts class 2.
    return kind == nWant || (nWant == 1 && kind == 2);
}
}  // namespace

bool ReadDumpRawRecord(std::FILE* pFile, i32 nWantClass, EDumpLayout* peLayout, tagRawData* pRaw) {
    u8 rec[kRawRecord];
    if (std::fread(rec, 1, sizeof(rec), pFile) != sizeof(rec)) return false;
    if (*peLayout == EDumpLayout::Unknown)
        *peLayout = WantedClass(U32(rec + 8), nWantClass) ? EDumpLayout::Current : EDumpLayout::Legacy;
    DecodeRaw(rec, *peLayout == EDumpLayout::Legacy, pRaw);
    return true;
}

bool ReadDumpFrameRecord(std::FILE* pFile, __tVXFrameInfo* pFrame) {
    u8 rec[kFrameRecord];
    if (std::fread(rec, 1, sizeof(rec), pFile) != sizeof(rec)) return false;
    *pFrame = __tVXFrameInfo{};
    pFrame->m_dwLength = U32(rec + 4);
    pFrame->m_dwKind = U32(rec + 8);
    pFrame->m_dwFrameId = U32(rec + 16);
    pFrame->m_qwNetTimeStamp = U64(rec + 24);
    pFrame->m_qwMediaTimeStamp = U64(rec + 32);
    pFrame->m_dwFrameType = U32(rec + 40);
    // Sound frame records hold bits per sample before the rate, the reverse of the raw record's
    // order.
    if (pFrame->m_dwKind == VXFRAME_KIND_AUDIO) {
        pFrame->audio.m_wChannels = U16(rec + 44);
        pFrame->audio.m_wBitsPerSample = U16(rec + 46);
        pFrame->audio.m_wSampleRate = U16(rec + 48);
    } else {
        pFrame->video.m_wFrameRate = U16(rec + 44);
        pFrame->video.m_wWidth = U16(rec + 46);
        pFrame->video.m_wHeight = U16(rec + 48);
    }
    return true;
}
