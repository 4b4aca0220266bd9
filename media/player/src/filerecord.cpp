// The local recorder: frames of one port into an MP4 (or ASF) file, with
// follow-on files at the size limit and on changes of a stream.
#include "filerecord.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "portframe.h"
#include "vxmedia/mediatype.h"
#include "vxmfile/vxmasf.h"
#include "vxmfile/vxmmp4writer.h"

namespace {

// Buffer size given to each audio stream; AddStream stores it in the slot, and the writer receives
// it in the stream's bitrate word.
constexpr u32 kAudioBufSize = 40000;
// Used in the bitrate word when a slot has no buffer size of its own; the video slot never gets
// one, so a video stream always gets this value.
constexpr u32 kDefaultBufSize = 8388608;

// ---- codec tables

struct TCodecRow {
    u8 byType;
    u32 dwCode;
};
// Video payload types and their four-character codes; RecCodecOf searches the table in order and
// returns 0 for a type that is not listed.
constexpr TCodecRow kVideoCodecs[] = {
    {MEDIA_TYPE_MPEG4, VxmFourCC("VXM4")}, {MEDIA_TYPE_H261, VxmFourCC("VXH1")}, {MEDIA_TYPE_H263, VxmFourCC("VXH3")},
    {MEDIA_TYPE_H264, VxmFourCC("VXH4")},  {MEDIA_TYPE_H262, VxmFourCC("VXM2")}, {MEDIA_TYPE_MJPEG, VxmFourCC("MJPG")},
    {MEDIA_TYPE_H265, VxmFourCC("VXH5")},  {MEDIA_TYPE_SVAC, VxmFourCC("SVAC")}, {MEDIA_TYPE_MPEG2, VxmFourCC("MPG2")},
};
// Audio payload types and their format tags. The four G.726 rates share one tag and differ only in
// the average byte rate that RecAudioFormatOf gives them.
constexpr TCodecRow kAudioCodecs[] = {
    {MEDIA_TYPE_MP3, 85},         {MEDIA_TYPE_PCMA, 6},         {MEDIA_TYPE_PCMU, 7},
    {MEDIA_TYPE_G728, 65},        {MEDIA_TYPE_G722, 101},       {MEDIA_TYPE_G729, 68},
    {MEDIA_TYPE_G7231, 4116},     {MEDIA_TYPE_ADPCM, 41232},    {MEDIA_TYPE_G7221C, 112},
    {MEDIA_TYPE_AACLC, 41222},    {MEDIA_TYPE_AMR, 31266},      {MEDIA_TYPE_OPUS, 240},
    {MEDIA_TYPE_G726_16, 69},     {MEDIA_TYPE_G726_24, 69},     {MEDIA_TYPE_G726_32, 69},
    {MEDIA_TYPE_G726_40, 69},
};

// ---- audio format records

TRecAudioFormat Format(u16 ch, u32 rate, u32 avg, u16 align, u16 bits) {
    // Starts with no codec data; only the callers that need extra bytes set wCodecDataSize and
    // fill abyCodecData.
    return TRecAudioFormat{ch, rate, avg, align, bits, 0, {}};
}

// The two-byte (or, for a rate without an index, five-byte) audio specific
// configuration of AAC-LC.
void AacConfig(u32 dwRate, u16 wChannels, TRecAudioFormat* pt) {
    // The sampling-frequency index is the position in this table. RecAudioFormatOf passes the rate
    // from a u16, so from that caller the 96000 and 88200 entries can never match.
    static constexpr u32 kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    // Stays -1 for a rate not in the table, which selects the escape index 15 followed by the rate
    // written out in 24 bits.
    int idx = -1;
    for (int i = 0; i < 13; ++i)
        if (kRates[i] == dwRate) idx = i;
    u64 bits = 0;
    int n = 0;
    // Appends the low w bits of v at the bottom of the accumulator, so the first field put ends up
    // in the most significant bits.
    auto put = [&](u64 v, int w) {
        bits = bits << w | v;
        n += w;
    };
    put(2, 5);  // AAC LC
    if (idx >= 0) {
        put(static_cast<u64>(idx), 4);
    } else {
        put(15, 4);
        put(dwRate & 0xFFFFFF, 24);
    }
    put(wChannels & 15, 4);
    put(0, 3);  // 1024 samples, no core coder, no extension
    // Example, 16000 Hz mono: 5+4+4+3 = 16 bits (00010 1000 0001 000), giving two bytes 0x14 0x08.
    // A rate outside the table needs 5+4+24+4+3 = 40 bits, giving five bytes.
    const int bytes = (n + 7) / 8;
    // Left-aligns the bits in whole bytes. Both possible lengths are already multiples of 8, so
    // the shift is 0 in practice.
    bits <<= bytes * 8 - n;
    pt->wCodecDataSize = static_cast<u16>(bytes);
    // Writes the bytes most significant first, so the first field put comes first in the data.
    for (int i = 0; i < bytes; ++i) pt->abyCodecData[static_cast<size_t>(i)] = static_cast<u8>(bits >> (8 * (bytes - 1 - i)));
}

// Fails only when the channel count is neither 1 nor 2. A rate that is not in kRows keeps the 8000
// Hz record set before the loop.
bool OpusFormat(u16 ch, u16 rate, TRecAudioFormat* pt) {
    if (ch != 1 && ch != 2) return false;
    struct Row {
        u16 rate;
        u32 avg1, avg2;
        u16 align1, align2;
    };
    static constexpr Row kRows[] = {{12000, 192000, 192000, 4, 4}, {16000, 128000, 128000, 2, 2},
                                    {24000, 128000, 128000, 2, 2}, {32000, 192000, 192000, 4, 4},
                                    {48000, 128000, 192000, 2, 4}};
    *pt = Format(ch, 8000, 192000, 4, 16);
    // Example: 48000 Hz stereo takes avg2 and align2, giving 192000 bytes per second and block
    // align 4. Mono at the same rate gives 128000 and 2.
    for (const Row& r : kRows)
        if (r.rate == rate)
            *pt = Format(ch, rate, ch == 1 ? r.avg1 : r.avg2, ch == 1 ? r.align1 : r.align2, 16);
    return true;
}

}  // namespace

// Returns true for every type except an Opus stream with an unusable channel count. Any type not
// named in the switch, MP3 included, gets the MPEG Layer 3 record in the default branch.
bool RecAudioFormatOf(u8 byType, u16 wChannels, u16 wSampleRate, TRecAudioFormat* pt) {
    switch (byType) {
    case MEDIA_TYPE_PCMU: case MEDIA_TYPE_PCMA: *pt = Format(1, 8000, 8000, 1, 8); return true;
    case MEDIA_TYPE_G7231:
        *pt = Format(1, 8000, 800, 24, 0);
        // These stream types carry ten bytes of codec data whose first byte is set here; the
        // remaining bytes stay zero from Format.
        pt->wCodecDataSize = 10;
        pt->abyCodecData[0] = 2;
        return true;
    case MEDIA_TYPE_ADPCM: *pt = Format(1, 8000, 5000, 2, 16); return true;
    case MEDIA_TYPE_G722: *pt = Format(1, 16000, 8000, 2, 16); return true;
    case MEDIA_TYPE_G728: *pt = Format(1, 8000, 2000, 5, 0); return true;
    case MEDIA_TYPE_G729:
        *pt = Format(1, 8000, 1000, 10, 0);
        pt->wCodecDataSize = 10;
        pt->abyCodecData[0] = 3;
        return true;
    case MEDIA_TYPE_G7221C: *pt = Format(1, 32000, 3000, 2, 16); return true;
    case MEDIA_TYPE_AMR: *pt = Format(1, 8000, 1600, 1, 8); return true;
    case MEDIA_TYPE_G726_16: case MEDIA_TYPE_G726_24: case MEDIA_TYPE_G726_32: case MEDIA_TYPE_G726_40:
        *pt = Format(1, 8000, 2000 + 1000u * (byType - MEDIA_TYPE_G726_16), 2, 16);
        return true;
    case MEDIA_TYPE_OPUS: return OpusFormat(wChannels, wSampleRate, pt);
    case MEDIA_TYPE_AACLC: {
        // Every rate and channel count is described as it is; the average
        // follows the rate as in the usual ones (16000: 48000, 32000: 72000,
        // 48000: 128000 bytes per second).
        const u16 ch = wChannels ? wChannels : 1;
        // A zero channel count or rate from the frame becomes 1 channel or 16000 Hz. Example:
        // 44100 Hz falls in the 32000 band and gets an average of 72000.
        const u32 rate = wSampleRate ? wSampleRate : 16000;
        *pt = Format(ch, rate, rate >= 48000 ? 128000 : rate >= 32000 ? 72000 : 48000, 2, 16);
        // Builds the configuration from the same defaulted rate and channel count, so it agrees
        // with the values stored in the format record.
        AacConfig(rate, ch, pt);
        return true;
    }
    default:
        // The MPEG Layer 3 format extension.
        *pt = Format(2, 32000, 12000, 1, 0);
        pt->wCodecDataSize = 12;
        pt->abyCodecData = {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0xB0, 0x01, 0x01, 0x00, 0x71, 0x05};
        return true;
    }
}

// A return of 0 means the type has no code, and AddStream turns that into REC_ERR_PARAM.
u32 RecCodecOf(u8 byType, bool bVideo) {
    if (bVideo) {
        for (const TCodecRow& r : kVideoCodecs)
            if (r.byType == byType) return r.dwCode;
    } else {
        for (const TCodecRow& r : kAudioCodecs)
            if (r.byType == byType) return r.dwCode;
    }
    return 0;
}

// Expects a lower-case name; a name such as "CAM.MP4" matches only after OpenFile has lowered it.
// Names shorter than four characters give None.
ERecContainer RecContainerOf(const char* szLowerName) {
    const size_t n = std::strlen(szLowerName);
    if (n < 4) return ERecContainer::None;
    const char* ext = szLowerName + n - 4;
    if (!std::strcmp(ext, ".mp4") || !std::strcmp(ext, ".m4a")) return ERecContainer::Mp4;
    if (!std::strcmp(ext, ".asf")) return ERecContainer::Asf;
    return ERecContainer::None;
}

std::unique_ptr<IVxmFileWriter> NewRecWriter(ERecContainer eKind) {
    switch (eKind) {
    // The nothrow new makes a failed allocation come back as null, which OpenFile reports as
    // REC_ERR_WRITER.
    case ERecContainer::Mp4: return std::unique_ptr<IVxmFileWriter>(new (std::nothrow) CVxmMp4FileWriter);
    case ERecContainer::Asf: return std::unique_ptr<IVxmFileWriter>(new (std::nothrow) CVxvASFFileWriter);
    default: return nullptr;
    }
}

// ------------------------------------------------------------------ TFileRecord

TFileRecord::~TFileRecord() {
    // Taking m_cs makes the destructor wait for a frame that is being written before it closes the
    // file.
    std::lock_guard lock(m_cs);
    if (m_bRecording.load()) {
        m_bRecording = 0;
        CloseFile();
    }
}

u32 TFileRecord::OpenFile(const char* szName, i32 nMaxSizeKB, u32 dwHeaderFlag) {
    const size_t len = szName ? std::strlen(szName) : 0;
    // Rejects names of four characters or fewer, such as ".mp4" alone, and names that would leave
    // no room for the NUL in m_szFileName and m_szBaseName.
    if (!szName || len <= 4 || len > kNameLen - 1) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "record filename invalid");
        return REC_ERR_PARAM;
    }
    char lower[kNameLen] = {};
    // Only the copy is lowered, for the extension check; the writer opens the name exactly as it
    // was given.
    for (size_t i = 0; i < len; ++i) lower[i] = szName[i] >= 'A' && szName[i] <= 'Z' ? szName[i] - 'A' + 'a' : szName[i];
    const ERecContainer kind = RecContainerOf(lower);
    if (kind == ERecContainer::None) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "record filename type invaild: [%s] to [%s]", szName, lower);
        return REC_ERR_PARAM;
    }
    // A new file starts with no streams, so each slot is added again from its next usable frame,
    // with a fresh first time stamp.
    for (TSlot& s : m_atSlot) s.m_bAdded = 0;
    m_qwWritten = 0;
    // Example: 1024 KB gives a limit of 1048576 bytes. A value of 0, or a negative value other
    // than -1, leaves m_qwMaxSize as it was.
    if (nMaxSizeKB > 0) m_qwMaxSize = static_cast<u64>(nMaxSizeKB) * 1024;
    else if (nMaxSizeKB == -1) m_qwMaxSize = kNoLimit;
    if (m_pWriter) {
        m_pWriter->Close();
        m_pWriter.reset();
    }
    std::unique_ptr<IVxmFileWriter> w = NewRecWriter(kind);
    if (!w) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "IVxmFileWriter::CreateNew fail");
        return REC_ERR_WRITER;
    }
    // The MP4 writer takes its header switch as a u32 it points to; the ASF
    // writer's header argument is a record this recorder never passes.
    u32 flag = dwHeaderFlag;
    // The header flag is passed only to the MP4 writer, and only when it is nonzero; in every
    // other case the writer gets null.
    void* pHeader = kind == ERecContainer::Mp4 && flag ? &flag : nullptr;
    // On failure the new writer is dropped and m_pWriter stays null, so InputFrame answers
    // REC_ERR_PARAM until a later open succeeds.
    if (const u16 r = w->Open(szName, pHeader, 0)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "IVxmFileWriter::Open fail[err code:%d]:%s", r, szName);
        w->Close();
        return REC_ERR_WRITER;
    }
    if (const u16 r = w->BeginWriting()) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "IVxmFileWriter::BeginWriting fail:%d", r);
        if (const u16 e = w->EndWriting())
            NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "start record m_pWriter->EndWriting fail: %d", e);
        if (const u16 e = w->Close())
            NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "start record m_pWriter->Close fail: %d", e);
        return REC_ERR_WRITER;
    }
    // The writer and m_szFileName are replaced only on success, so CloseFile removes the file that
    // was actually opened.
    m_pWriter = std::move(w);
    std::memcpy(m_szFileName, szName, len + 1);
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "start record file: %s to %s", szName, lower);
    return 0;
}

bool TFileRecord::AnyAdded() const {
    for (const TSlot& s : m_atSlot)
        if (s.m_bAdded) return true;
    return false;
}

void TFileRecord::CloseFile() {
    if (m_pWriter) {
        m_pWriter->EndWriting();
        m_pWriter->Close();
        m_pWriter.reset();
        // A file to which no stream was ever added is deleted by name after the writer has
        // released it.
        if (!AnyAdded()) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "record file is empty,remove it");
            std::remove(m_szFileName);
        }
    }
    // Runs even when there is no writer, so a failed follow-on open still leaves every slot not
    // added.
    for (TSlot& s : m_atSlot) s.m_bAdded = 0;
}

u32 TFileRecord::Init(const char* szName, i32 nMaxSizeKB, u32 dwHeaderFlag) {
    std::lock_guard lock(m_cs);
    if (m_bRecording.load()) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "already recording");
        return REC_ERR_STATE;
    }
    m_pWriter.reset();
    // Follow-on numbering restarts with each Init, so the first follow-on file is always "-1".
    m_nSplit = 0;
    if (const u32 r = OpenFile(szName, nMaxSizeKB, dwHeaderFlag)) return r;
    // Set only after the file has opened, so a failed Init leaves the recorder stopped and a later
    // Init can be tried.
    m_bRecording = 1;
    // Fits, because OpenFile has already checked the length against kNameLen.
    std::memcpy(m_szBaseName, szName, std::strlen(szName) + 1);
    return 0;
}

u32 TFileRecord::Uninit() {
    std::lock_guard lock(m_cs);
    if (!m_bRecording.load()) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "have't start record in Uninit.");
        return REC_ERR_STATE;
    }
    // Cleared under m_cs before the file closes; a frame that already passed the unlocked check
    // finds it 0 when it re-checks under the lock.
    m_bRecording = 0;
    CloseFile();
    return 0;
}

u32 TFileRecord::SplitFile() {
    // Closing first also deletes a file that got no stream before the split.
    CloseFile();
    ++m_nSplit;
    // Uses the last dot, so "a.b.mp4" with m_nSplit 1 becomes "a.b-1.mp4". Example: "cam.mp4" on
    // the second split becomes "cam-2.mp4".
    const char* dot = std::strrchr(m_szBaseName, '.');
    if (!dot) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "the name of record is error");
        return REC_ERR_PARAM;
    }
    char name[kNameLen];
    const int n = std::snprintf(name, sizeof name, "%.*s-%d%s", static_cast<int>(dot - m_szBaseName), m_szBaseName,
                                m_nSplit, dot);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
        // The recording ends here: later frames find no writer until Uninit.
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "record follow-on name too long: %s (file %d)", m_szBaseName,
                     m_nSplit);
        return REC_ERR_PARAM;
    }
    // Turns the byte limit back into KB; it was made as KB times 1024, so the division is exact.
    // The follow-on file gets a header flag of 0.
    const i32 kb = m_qwMaxSize == kNoLimit ? -1 : static_cast<i32>(m_qwMaxSize / 1024);
    return OpenFile(name, kb, 0);
}

bool TFileRecord::Changed(int nSlot, const tagRawData& f, bool bVideo) const {
    const TSlot& s = m_atSlot[static_cast<size_t>(nSlot)];
    // A slot that is not added never counts as changed, so the first frame of a stream cannot
    // cause a split.
    if (!s.m_bAdded) return false;
    if (bVideo)
        return f.video.m_wHeight != s.m_dwHeight || f.video.m_wWidth != s.m_dwWidth ||
               f.m_dwMediaType != s.m_dwMediaType || f.m_dwSSRC != s.m_dwSsrc;
    return f.m_dwMediaType != s.m_dwMediaType || f.audio.m_wChannels != s.m_wChannels ||
           f.audio.m_wSampleRate != s.m_wSampleRate || f.m_dwSSRC != s.m_dwSsrc;
}

u32 TFileRecord::AddStream(int nSlot, const tagRawData& f, bool bVideo) {
    TSlot& s = m_atSlot[static_cast<size_t>(nSlot)];
    // Only the low byte of the media type selects the codec, while Changed compares the full
    // m_dwMediaType.
    const u8 type = static_cast<u8>(f.m_dwMediaType);
    const u32 code = RecCodecOf(type, bVideo);
    if (!code) return REC_ERR_PARAM;
    TVxmStreamProperty p{};
    TRecAudioFormat fmt{};
    if (bVideo) {
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "start add Video stream,stream id:%d,first ts:%llu,ssrc:%d", nSlot,
                     static_cast<unsigned long long>(f.m_qwRawTimeStamp), static_cast<int>(f.m_dwSSRC));
        s.m_dwHeight = f.video.m_wHeight;
        s.m_dwWidth = f.video.m_wWidth;
        s.m_bVideo = 1;
        s.m_dwSsrc = f.m_dwSSRC;
        p.m_wStreamType = VXM_STREAM_VIDEO;
        TVxmVideoProperty& v = p.m_tVideo;
        v.m_dwEncodedWidth = s.m_dwWidth;
        v.m_dwEncodedHeight = s.m_dwHeight;
        v.m_wFormatDataSize = 40;
        v.m_dwHeaderSize = 40;
        v.m_dwImageWidth = s.m_dwWidth;
        v.m_dwImageHeight = s.m_dwHeight;
        v.m_wPlanes = 1;
        v.m_wBitsPerPixel = 24;
        v.m_dwCompression = code;
        // Example: 1920x1080 at 24 bits per pixel gives 1920*1080*3 = 6220800 bytes.
        v.m_dwImageSize = s.m_dwWidth * s.m_dwHeight * 24 / 8;
    } else {
        if (!RecAudioFormatOf(type, f.audio.m_wChannels, f.audio.m_wSampleRate, &fmt)) return REC_ERR_PARAM;
        s.m_dwBufSize = kAudioBufSize;
        s.m_bVideo = 0;
        s.m_wChannels = f.audio.m_wChannels;
        s.m_wSampleRate = f.audio.m_wSampleRate;
        s.m_dwSsrc = f.m_dwSSRC;
        p.m_wStreamType = VXM_STREAM_AUDIO;
        TVxmAudioProperty& a = p.m_tAudio;
        a.m_wFormatTag = static_cast<u16>(code);
        a.m_wChannels = fmt.wChannels;
        a.m_dwSamplesPerSec = fmt.dwSamplesPerSec;
        a.m_dwAvgBytesPerSec = fmt.dwAvgBytesPerSec;
        a.m_wBlockAlign = fmt.wBlockAlign;
        a.m_wBitsPerSample = fmt.wBitsPerSample;
        a.m_wCodecDataSize = fmt.wCodecDataSize;
        // Points into the local fmt, which stays alive across the writer's AddStream call below.
        a.m_pbyCodecData = fmt.wCodecDataSize ? fmt.abyCodecData.data() : nullptr;
    }
    // Stream numbers are slot+1 (1 to 3); WriteSample uses the same numbering.
    p.m_byStreamNumber = static_cast<u8>(nSlot + 1);
    // The buffer size goes in the bitrate word, as the writers read it.
    p.m_dwBitrate = s.m_dwBufSize ? s.m_dwBufSize : kDefaultBufSize;
    if (const u16 r = m_pWriter->AddStream(&p)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, bVideo ? "AddStream Video Fail." : "AddStream Audio Fail.");
        return r;
    }
    // Recorded only once the writer has accepted the stream; it becomes the zero point of every
    // later record time stamp for the slot.
    s.m_qwFirstTime = f.m_qwRawTimeStamp;
    s.m_bAdded = 1;
    if (!bVideo)
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag,
                     "start add audio stream,stream id:%d,media type:%d,channel:%d,sample:%d,ssrc:%d,first ts:%llu",
                     nSlot, type, s.m_wChannels, s.m_wSampleRate, static_cast<int>(s.m_dwSsrc),
                     static_cast<unsigned long long>(s.m_qwFirstTime));
    return 0;
}

u32 TFileRecord::InputFrame(const tagRawData* pFrame, i32 nAudioAfterVideo) {
    // This unlocked check lets frames that arrive while nothing is recording return without taking
    // m_cs; the second check under the lock is the one that decides.
    if (!m_bRecording.load()) return REC_ERR_STATE;
    std::lock_guard lock(m_cs);
    if (!m_bRecording.load()) return REC_ERR_STATE;
    if (!pFrame || !m_pWriter) return REC_ERR_PARAM;
    const tagRawData& f = *pFrame;
    // A frame needs data, and its m_dwReserved must be smaller than m_dwDataLen.
    if (f.m_dwDataLen == 0 || f.m_dwReserved >= f.m_dwDataLen) return REC_ERR_LENGTH;

    int slot = -1;
    const u8 type = static_cast<u8>(f.m_dwMediaType);
    const i32 cls = ClassifyMediaType(type);
    if (cls == 1) {
        slot = kSlotVideo;
    } else if (cls == 0) {
        slot = kSlotAudio1;
        // Unmarked audio goes to the first audio slot. A marked frame must name stream 1 or 2, and
        // any other stream number is rejected.
        if (RawAudioMarked(f)) {
            if (RawAudioStreamNo(f) == 1) slot = kSlotAudio1;
            else if (RawAudioStreamNo(f) == 2) slot = kSlotAudio2;
            else return REC_ERR_PARAM;
        }
    } else {
        return REC_ERR_PARAM;
    }
    const bool video = slot == kSlotVideo;
    // A video frame whose type has its low seven bits all 0 is treated as a key frame; audio
    // frames never are.
    const bool key = video && (f.video.m_byFrameType & 0x7F) == 0;
    TSlot& s = m_atSlot[static_cast<size_t>(slot)];

    // A change of the stream, the size limit reached at a point where a file
    // may begin, or time going back behind the stream's start: the file ends
    // and a follow-on file takes the frame.
    const bool limited = m_qwMaxSize != kNoLimit && m_qwMaxSize != 0;
    const bool changed = Changed(slot, f, video);
    // The size check splits only where a file can start: at a video key frame, or at an audio
    // frame when this file has no video stream.
    const bool full = limited && m_qwWritten >= m_qwMaxSize &&
                      (key || (!video && !m_atSlot[kSlotVideo].m_bAdded));
    // A time stamp earlier than the stream's first frame would make the unsigned relative time
    // wrap, so it starts a new file instead.
    const bool back = s.m_bAdded && f.m_qwRawTimeStamp < s.m_qwFirstTime;
    if (changed || full || back) {
        if (changed) NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "video/audio stream prop changed.");
        // After a successful split every slot is cleared, so the code below adds this frame's
        // stream again in the new file.
        if (const u32 r = SplitFile()) return r;
    }
    // Stored here because AddStream does not store the media type, and Changed compares against
    // this value.
    s.m_dwMediaType = f.m_dwMediaType;
    if (!s.m_bAdded) {
        if (video && key) {
            if (const u32 r = AddStream(slot, f, true)) return r;
        } else if (!video &&
                   (nAudioAfterVideo == 0 || (nAudioAfterVideo == 1 && m_atSlot[kSlotVideo].m_bAdded))) {
            if (const u32 r = AddStream(slot, f, false)) return r;
        }
    }
    if (key) NexoPrintLog(NEXO_LOG_FRAME, kRuruTag, "found keyframe of video stream.");
    // Also reached by audio that is being held back, even though the log text mentions video.
    if (!s.m_bAdded) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "First Video Frame must be keyframe.");
        return REC_ERR_NOT_ADDED;
    }
    // Example: first frame at 90000 and this frame at 93600 give a record time of 3600, in the
    // frame's raw time-stamp units, truncated to 32 bits.
    const u32 rel = static_cast<u32>(f.m_qwRawTimeStamp - s.m_qwFirstTime);
    NexoPrintLog(NEXO_LOG_FRAME, kRuruTag,
                 "record a frame,streamID:%d,ID:%d; type:%d; Size:%d;timestamp:%lu,Rawtimestamp:%llu,record "
                 "timestamp:%llu",
                 slot, static_cast<int>(f.m_dwFrameId), static_cast<int>(f.m_dwMediaType),
                 static_cast<int>(f.m_dwDataLen), static_cast<unsigned long>(f.m_dwTimeStamp),
                 static_cast<unsigned long long>(f.m_qwRawTimeStamp), static_cast<unsigned long long>(rel));
    if (const u16 r = m_pWriter->WriteSample(static_cast<u8>(slot + 1), f.m_pbyData, f.m_dwDataLen, key ? 1 : 0, rel,
                                             0, nullptr)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "record a frame failed.");
        return r;
    }
    // Counts only the frames' data lengths, and only for frames the writer accepted; this total is
    // what the size limit compares against.
    m_qwWritten += f.m_dwDataLen;
    return 0;
}
