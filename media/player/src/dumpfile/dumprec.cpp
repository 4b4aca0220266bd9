// The dump records filled field by field from the memory records and back.
#include "dumpfile/dumprec.h"

// Each field is copied on its own rather than as bytes, so the file layout depends only on
// TDumpRawRecord. The trailing numbers are each field's file offset.
TDumpRawRecord DumpRawRecordOf(const tagRawData& raw, bool bVideo) {
    // Value-initialised, so the six unused bytes and, for video, both reserved words are written
    // as 0.
    TDumpRawRecord rec{};
    rec.m_dwData = 0;                              // 0: no pointer in a file
    rec.m_dwReserved = raw.m_dwReserved;           // 4
    rec.m_dwMediaType = raw.m_dwMediaType;         // 8
    rec.m_dwDataLen = raw.m_dwDataLen;             // 12
    rec.m_dwFrameId = raw.m_dwFrameId;             // 16
    rec.m_dwTimeStamp = raw.m_dwTimeStamp;         // 20
    rec.m_dwSSRC = raw.m_dwSSRC;                   // 24
    rec.m_dwUnused = raw.m_dwUnused;               // 28
    rec.m_qwRawTimeStamp = raw.m_qwRawTimeStamp;   // 32
    // bVideo, not the media type, chooses which view of the frame fills the shared words at
    // 40..45.
    if (bVideo) {
        rec.m_byWord0Lo = raw.video.m_byFrameType;  // 40
        rec.m_byWord0Hi = raw.video.m_byFrameRate;  // 41
        rec.m_wWord1 = raw.video.m_wWidth;          // 42
        rec.m_wWord2 = raw.video.m_wHeight;         // 44
    } else {
        // The 16-bit channel count is split over two bytes: 2 channels gives low 2 and high 0, and
        // 0x0102 gives low 0x02 and high 0x01. PutMediaWords joins them back.
        rec.m_byWord0Lo = static_cast<u8>(raw.audio.m_wChannels & 0xFF);  // 40
        rec.m_byWord0Hi = static_cast<u8>(raw.audio.m_wChannels >> 8);    // 41
        rec.m_wWord1 = raw.audio.m_wSampleRate;                           // 42
        rec.m_wWord2 = raw.audio.m_wBitsPerSample;                        // 44
        rec.m_wReserved0 = raw.audio.m_awExtra[RAWAUDIO_WORD_MARK];       // 46
        rec.m_wReserved1 = raw.audio.m_awExtra[RAWAUDIO_WORD_STREAM];     // 48
    }
    return rec;  // 50..55 stay 0
}

namespace {

// The media words of either layout into the memory record's view.
void PutMediaWords(tagRawData& raw, bool bVideo, u8 lo, u8 hi, u16 w1, u16 w2, u16 r0, u16 r1) {
    if (bVideo) {
        raw.video.m_byFrameType = lo;
        raw.video.m_byFrameRate = hi;
        raw.video.m_wWidth = w1;
        raw.video.m_wHeight = w2;
    } else {
        // lo | hi << 8 rebuilds the count, so low 0x02 and high 0x01 give 0x0102. The video branch
        // drops r0 and r1, which are read only for audio.
        raw.audio.m_wChannels = static_cast<u16>(lo | (hi << 8));
        raw.audio.m_wSampleRate = w1;
        raw.audio.m_wBitsPerSample = w2;
        raw.audio.m_awExtra[RAWAUDIO_WORD_MARK] = r0;
        raw.audio.m_awExtra[RAWAUDIO_WORD_STREAM] = r1;
    }
}

}  // namespace

// This is the inverse of DumpRawRecordOf for the current layout; the pointer word of the file is
// not read.
tagRawData RawDataOfDumpRecord(const TDumpRawRecord& rec, bool bVideo) {
    // Value-initialised, so m_pbyData is null until the reader points it at the payload buffer.
    tagRawData raw{};
    raw.m_dwReserved = rec.m_dwReserved;
    raw.m_dwMediaType = rec.m_dwMediaType;
    raw.m_dwDataLen = rec.m_dwDataLen;
    raw.m_dwFrameId = rec.m_dwFrameId;
    raw.m_dwTimeStamp = rec.m_dwTimeStamp;
    raw.m_dwSSRC = rec.m_dwSSRC;
    raw.m_dwUnused = rec.m_dwUnused;
    raw.m_qwRawTimeStamp = rec.m_qwRawTimeStamp;
    PutMediaWords(raw, bVideo, rec.m_byWord0Lo, rec.m_byWord0Hi, rec.m_wWord1, rec.m_wWord2, rec.m_wReserved0,
                  rec.m_wReserved1);
    return raw;
}

// The legacy fields sit at other offsets but carry the same meaning, so only the source struct
// differs. Its 8-byte pointer at 0 is not read.
tagRawData RawDataOfLegacyRecord(const TDumpRawRecordLegacy& rec, bool bVideo) {
    tagRawData raw{};
    raw.m_dwReserved = rec.m_dwReserved;
    raw.m_dwMediaType = rec.m_dwMediaType;
    raw.m_dwDataLen = rec.m_dwDataLen;
    raw.m_dwFrameId = rec.m_dwFrameId;
    raw.m_dwTimeStamp = rec.m_dwTimeStamp;
    raw.m_dwSSRC = rec.m_dwSSRC;
    // raw.m_dwUnused keeps the 0 from raw{}.
    raw.m_qwRawTimeStamp = rec.m_qwRawTimeStamp;
    // The older layout has no stream marks.
    PutMediaWords(raw, bVideo, rec.m_byWord0Lo, rec.m_byWord0Hi, rec.m_wWord1, rec.m_wWord2, 0, 0);
    return raw;
}

// The kind alone picks the view: VXFRAME_KIND_AUDIO writes the audio words, and any other kind
// writes the video words.
TDumpFrameRecord DumpFrameRecordOf(const __tVXFrameInfo& f) {
    // Value-initialised, so the words a view leaves out (video indices 4..9, audio 3..5) are
    // written as 0.
    TDumpFrameRecord rec{};
    rec.m_dwData = 0;                                 // 0: no pointer in a file
    rec.m_dwLength = f.m_dwLength;                    // 4
    rec.m_dwKind = f.m_dwKind;                        // 8
    rec.m_dwState = f.m_dwState;                      // 12
    rec.m_dwFrameId = f.m_dwFrameId;                  // 16
    rec.m_dwReserved = f.m_dwReserved;                // 20
    rec.m_qwNetTimeStamp = f.m_qwNetTimeStamp;        // 24
    rec.m_qwMediaTimeStamp = f.m_qwMediaTimeStamp;    // 32
    rec.m_dwFrameType = f.m_dwFrameType;              // 40
    if (f.m_dwKind == VXFRAME_KIND_AUDIO) {
        rec.m_awMedia[DUMPREC_AUDIO_CHANNELS] = f.audio.m_wChannels;        // 44
        rec.m_awMedia[DUMPREC_AUDIO_BITS] = f.audio.m_wBitsPerSample;       // 46
        rec.m_awMedia[DUMPREC_AUDIO_RATE] = f.audio.m_wSampleRate;          // 48
        // Index 6 lands at 44 + 2 * 6 = 56, after the three reserved words at 50..54.
        rec.m_awMedia[DUMPREC_AUDIO_BITRATE] = f.audio.m_wBitrate;          // 56
        rec.m_awMedia[DUMPREC_AUDIO_CAPLEVEL] = f.audio.m_wCapLevel;        // 58
        rec.m_awMedia[DUMPREC_AUDIO_CAPERROR] = f.audio.m_wCapError;        // 60
        rec.m_awMedia[DUMPREC_AUDIO_LOOPLEVEL] = f.audio.m_wLoopLevel;      // 62
    } else {
        rec.m_awMedia[DUMPREC_VIDEO_RATE] = f.video.m_wFrameRate;           // 44
        rec.m_awMedia[DUMPREC_VIDEO_WIDTH] = f.video.m_wWidth;              // 46
        rec.m_awMedia[DUMPREC_VIDEO_HEIGHT] = f.video.m_wHeight;            // 48
        rec.m_awMedia[DUMPREC_VIDEO_FLAGS] = f.video.m_wFrameFlags;         // 50
    }
    return rec;
}

// The view is chosen from the record's own kind, so a record written with the audio kind comes
// back through the audio words.
__tVXFrameInfo FrameInfoOfDumpRecord(const TDumpFrameRecord& rec) {
    // m_pData stays null here; the frame reader points it at the payload buffer after the read.
    __tVXFrameInfo f{};
    f.m_dwLength = rec.m_dwLength;
    f.m_dwKind = rec.m_dwKind;
    f.m_dwState = rec.m_dwState;
    f.m_dwFrameId = rec.m_dwFrameId;
    f.m_dwReserved = rec.m_dwReserved;
    f.m_qwNetTimeStamp = rec.m_qwNetTimeStamp;
    f.m_qwMediaTimeStamp = rec.m_qwMediaTimeStamp;
    f.m_dwFrameType = rec.m_dwFrameType;
    // The same index constants as DumpFrameRecordOf, so each word returns to the field it came
    // from.
    if (rec.m_dwKind == VXFRAME_KIND_AUDIO) {
        f.audio.m_wChannels = rec.m_awMedia[DUMPREC_AUDIO_CHANNELS];
        f.audio.m_wBitsPerSample = rec.m_awMedia[DUMPREC_AUDIO_BITS];
        f.audio.m_wSampleRate = rec.m_awMedia[DUMPREC_AUDIO_RATE];
        f.audio.m_wBitrate = rec.m_awMedia[DUMPREC_AUDIO_BITRATE];
        f.audio.m_wCapLevel = rec.m_awMedia[DUMPREC_AUDIO_CAPLEVEL];
        f.audio.m_wCapError = rec.m_awMedia[DUMPREC_AUDIO_CAPERROR];
        f.audio.m_wLoopLevel = rec.m_awMedia[DUMPREC_AUDIO_LOOPLEVEL];
    } else {
        f.video.m_wFrameRate = rec.m_awMedia[DUMPREC_VIDEO_RATE];
        f.video.m_wWidth = rec.m_awMedia[DUMPREC_VIDEO_WIDTH];
        f.video.m_wHeight = rec.m_awMedia[DUMPREC_VIDEO_HEIGHT];
        f.video.m_wFrameFlags = rec.m_awMedia[DUMPREC_VIDEO_FLAGS];
    }
    return f;
}
