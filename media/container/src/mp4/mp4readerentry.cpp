// The reader's sample description: sample entries, esds, and the stream
// property of each kind.
#include "mp4readerentry.h"

#include <algorithm>
#include <cstring>

#include "mp4layout.h"
#include "mp4sampleentry.h"
#include "zep/zeplog.h"

namespace {

// Maps a sample-entry box type to the reader's kind and to the code placed in the stream property.
struct TEntryKind {
    char szType[5];
    u32 dwKind;
    u32 dwCode;  // video: four-character code; audio: format tag
};

// ParseEntry scans the whole table and keeps the last match; each type appears once. Audio codes
// become the property's format tag.
constexpr TEntryKind kKinds[] = {
    {"mp4v", MP4_KIND_MP4V, VxmFourCC("VXM4")}, {"avc1", MP4_KIND_AVC, VxmFourCC("VXH4")},
    {"hev1", MP4_KIND_HEVC, VxmFourCC("VXH5")}, {"sva1", MP4_KIND_SVAC, VxmFourCC("SVAC")},
    // The same configuration records; parameter sets may also come in band.
    {"avc3", MP4_KIND_AVC, VxmFourCC("VXH4")}, {"hvc1", MP4_KIND_HEVC, VxmFourCC("VXH5")},
    {"mjpa", MP4_KIND_MJPG, VxmFourCC("MJPG")}, {"jpeg", MP4_KIND_MJPG, VxmFourCC("MJPG")},
    {"mp4a", MP4_KIND_AAC, 41222},             {"samr", MP4_KIND_AMR, 31266},
    {"Opus", MP4_KIND_OPUS, 240},              {"amik", MP4_KIND_PCM, 17},
    {"alaw", MP4_KIND_PCM, 6},                 {"ulaw", MP4_KIND_PCM, 7},
    {"lpcm", MP4_KIND_PCM, 1},                 {"jro1", MP4_KIND_PCM, 112},
    {"sowt", MP4_KIND_PCM, 1},                 {"raw ", MP4_KIND_PCM, 1},
};

// Bytes of fixed fields between a sample entry's header and its child boxes: 78 for visual
// entries, 28 for version-0 sound entries.
constexpr u32 kVisualFields = 78;
constexpr u32 kAudioFields = 28;
constexpr u32 kSoundFieldsV1 = 44;  // four more 32-bit fields of the sound description
constexpr u32 kWaveHeader = 18;  // a WAVE format block before its extra bytes
// The property carries the codec data's size in 16 bits, the video part as
// 40 + size.
constexpr size_t kMaxCodecData = 0xFFFF - 40;

// Little-endian readers for the WAVE format block in TakeWaveFormat.
u16 Le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 Le32(const u8* p) { return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
                               static_cast<u32>(p[3]) << 24; }

// One descriptor: a tag byte and a size in 7-bit groups; valid when the size
// fits in the bytes left.
struct TDescriptor {
    u8 byTag = 0;
    const u8* pPayload = nullptr;
    u64 qwSize = 0;
    bool bValid = false;
};
// The size comes in up to four bytes of 7 bits, the high bit marking another byte: 0x80 0x80 0x80
// 0x07 gives size 7 with the payload at p + 5. A fifth byte, a size byte past qwLeft or a size
// past the remaining bytes leaves bValid false.
TDescriptor ReadDescriptor(const u8* p, u64 qwLeft) {
    TDescriptor d;
    if (qwLeft < 2) return d;
    d.byTag = p[0];
    u64 n = 0;
    u64 i = 1;
    for (int g = 0; g < 4; ++g) {
        if (i >= qwLeft) return d;
        const u8 b = p[i++];
        n = n << 7 | (b & 0x7Fu);
        if (!(b & 0x80)) break;
        if (g == 3) return d;
    }
    if (n > qwLeft - i) return d;
    d.pPayload = p + i;
    d.qwSize = n;
    d.bValid = true;
    return d;
}

// Object types of an esds's decoder configuration for MPEG audio frames.
constexpr u8 kObjectMp3 = 0x6B;         // MPEG-1 audio
constexpr u8 kObjectMpeg2Audio = 0x69;  // MPEG-2 audio (lower rates)
constexpr u16 kFormatTagMp3 = 85;        // the WAVE format tag of MPEG layer 3

// What an AAC AudioSpecificConfig says about the decoded audio.
struct TAscInfo {
    u32 dwRate = 0;    // 0: not said
    u16 wChannels = 0; // 0: in a program config element
};
// Reads bits most significant first. Example: bytes 0x12 0x10 give object 2, rate index 4 (44100)
// and channel configuration 2. Escape values read on: object 31 adds 6 bits, rate index 15 a
// 24-bit rate; indexes 13 and 14 give 0. False when any read ran past the end, though info is
// still filled.
bool ReadAsc(const std::vector<u8>& asc, TAscInfo& info) {
    static constexpr u32 kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    u64 qwPos = 0;
    bool bShort = false;
    auto bits = [&](u32 n) {
        u32 v = 0;
        for (u32 i = 0; i < n; ++i, ++qwPos) {
            // Once past the end every read gives 0 and the result is marked short.
            if (qwPos / 8 >= asc.size()) {
                bShort = true;
                return 0u;
            }
            v = v << 1 | ((asc[qwPos / 8] >> (7 - qwPos % 8)) & 1u);
        }
        return v;
    };
    auto rate = [&]() -> u32 {
        const u32 i = bits(4);
        return i == 15 ? bits(24) : i < 13 ? kRates[i] : 0;
    };
    u32 dwObject = bits(5);
    if (dwObject == 31) dwObject = 32 + bits(6);
    info.dwRate = rate();
    info.wChannels = static_cast<u16>(bits(4));
    // Objects 5 and 29 carry a second rate after the channels; a rate of 0 there keeps the first.
    if (dwObject == 5 || dwObject == 29) {
        // SBR: the decoder gives the extension's rate.
        if (const u32 dwExt = rate()) info.dwRate = dwExt;
    }
    if (info.wChannels == 7) info.wChannels = 8;  // 7.1
    else if (info.wChannels > 7) info.wChannels = 0;
    return !bShort;
}

// The codec-specific data of a WAVE format block into the audio property.
void TakeWaveFormat(TReaderSampleEntry& e) {
    std::vector<u8>& c = e.m_codecData;
    if (c.size() < kWaveHeader) return;
    TVxmAudioProperty& a = e.m_tProperty.m_tAudio;
    a.m_wFormatTag = Le16(&c[0]);
    a.m_wChannels = Le16(&c[2]);
    a.m_dwSamplesPerSec = Le32(&c[4]);
    a.m_dwAvgBytesPerSec = Le32(&c[8]);
    a.m_wBlockAlign = Le16(&c[12]);
    a.m_wBitsPerSample = Le16(&c[14]);
    const u16 wExtra = Le16(&c[16]);
    if (c.size() - kWaveHeader == wExtra)
        c.erase(c.begin(), c.begin() + kWaveHeader);
    else
        c.clear();
}

// Builds the entry's kind, property, codec data and handler in order; false on a load failure,
// too-short fields, unsupported lpcm flags, a bad esds or oversized codec data.
bool ParseEntry(CReaderAtom& box, u64 qwDuration, u32 dwSamples, TReaderSampleEntry& e) {
    const TEntryKind* pKind = nullptr;
    for (const TEntryKind& k : kKinds)
        if (Mp4BoxType(k.szType) == box.GetType()) pKind = &k;
    if (!pKind) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] parse elementtype error no this type 0x%08x\n", box.GetType());
        return false;
    }
    e.m_dwKind = pKind->dwKind;
    const bool bVideo = Mp4IsVideoKind(e.m_dwKind);
    u32 dwFields = bVideo ? kVisualFields : kAudioFields;
    u16 wSoundVersion = 0;
    // The sound version at payload offset 8 decides how many fixed fields precede the child boxes.
    if (!bVideo && box.GetPayloadSize() >= kAudioFields) {
        // Sound entries of version 1 and 2 carry more fields before their boxes.
        CReaderAtomData data(box);
        if (!data.Get()) return false;
        wSoundVersion = Mp4Be16(data.Get() + box.GetHeaderSize() + 8);
        if (wSoundVersion == 1) dwFields = kSoundFieldsV1;
        if (wSoundVersion == 2) dwFields = kMp4LpcmEntryFields;
    }
    if (box.GetPayloadSize() < dwFields) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] parse elementtype sample entry of %llu bytes too short\n",
                  static_cast<unsigned long long>(box.GetPayloadSize()));
        return false;
    }
    TVxmStreamProperty& t = e.m_tProperty;
    // Example: a 10 s movie (100,000,000 units) with 250 samples gives an average of 400,000 and a
    // rate of 25; zero samples give 0 for both.
    e.m_qwAvgDuration = dwSamples ? qwDuration / dwSamples : 0;
    t.m_dwRate = e.m_qwAvgDuration ? static_cast<u32>(10000000 / e.m_qwAvgDuration) : 0;
    // Video is stream 2 and audio stream 1 by default.
    e.m_byDefaultStream = bVideo ? 2 : 1;
    t.m_byStreamNumber = e.m_byDefaultStream;
    t.m_wStreamType = bVideo ? VXM_STREAM_VIDEO : VXM_STREAM_AUDIO;
    {
        CReaderAtomData data(box);
        if (!data.Get()) return false;
        const u8* p = data.Get() + box.GetHeaderSize();
        if (bVideo) {
            TVxmVideoProperty& v = t.m_tVideo;
            // Width and height follow 24 bytes of reserved and predefined visual fields.
            v.m_dwEncodedWidth = v.m_dwImageWidth = Mp4Be16(p + 24);
            v.m_dwEncodedHeight = v.m_dwImageHeight = Mp4Be16(p + 26);
            v.m_wBitsPerPixel = 24;
            v.m_dwCompression = pKind->dwCode;
        } else if (box.GetType() == Mp4BoxType("amik")) {
            TVxmAudioProperty& a = t.m_tAudio;
            a.m_wFormatTag = 17;
            a.m_wChannels = 1;
            a.m_dwSamplesPerSec = 8000;
            a.m_wBlockAlign = 2;
            a.m_wBitsPerSample = 16;
        } else if (wSoundVersion == 2) {
            TVxmAudioProperty& a = t.m_tAudio;
            a.m_wFormatTag = static_cast<u16>(pKind->dwCode);
            // Version 2 stores the rate as a 64-bit double; its bits are copied, and a rate below
            // 1 or beyond u32 becomes 0. Channels and bits per sample are clamped to 16 bits.
            const u64 qwRate = Mp4Be64(p + 32);
            double dRate = 0;
            std::memcpy(&dRate, &qwRate, sizeof dRate);
            a.m_dwSamplesPerSec = dRate >= 1 && dRate < 4294967296.0 ? static_cast<u32>(dRate) : 0;
            a.m_wChannels = static_cast<u16>(std::min<u32>(Mp4Be32(p + 40), 0xFFFF));
            a.m_wBitsPerSample = static_cast<u16>(std::min<u32>(Mp4Be32(p + 48), 0xFFFF));
            // The property's PCM is little-endian integers: other layouts
            // cannot be handed on as such.
            if (box.GetType() == Mp4BoxType("lpcm") &&
                (Mp4Be32(p + 52) & (MP4_LPCM_FLOAT | MP4_LPCM_BIG_ENDIAN))) {
                ZepPrintf(TRUE, FALSE, "[mp4lib] parse elementtype lpcm with flags 0x%x not supported\n",
                          Mp4Be32(p + 52));
                return false;
            }
        } else {
            TVxmAudioProperty& a = t.m_tAudio;
            a.m_wFormatTag = static_cast<u16>(pKind->dwCode);
            a.m_wChannels = Mp4Be16(p + 16);
            a.m_wBitsPerSample = Mp4Be16(p + 18);
            // Only the upper half of the 16.16 rate is read, giving whole hertz.
            a.m_dwSamplesPerSec = Mp4Be16(p + 24);
        }
    }

    // The configuration among the entry's own boxes.
    box.ParseChildren(box.GetHeaderSize() + dwFields);
    // avcC, hvcC and svaC payloads are kept whole; other kinds take the decoder-specific
    // information out of an esds.
    const bool bOwnBox = e.m_dwKind == MP4_KIND_AVC || e.m_dwKind == MP4_KIND_HEVC || e.m_dwKind == MP4_KIND_SVAC;
    const u32 dwConfigType = e.m_dwKind == MP4_KIND_AVC    ? Mp4BoxType("avcC")
                             : e.m_dwKind == MP4_KIND_HEVC ? Mp4BoxType("hvcC")
                             : e.m_dwKind == MP4_KIND_SVAC ? Mp4BoxType("svaC")
                                                           : Mp4BoxType("esds");
    CReaderAtom* pConfig = box.FindChild(dwConfigType);
    u8 byObjectType = 0;
    // A missing configuration is only logged and leaves the codec data empty; an AVC or SVAC entry
    // then gets no handler, since its layout needs at least 6 bytes.
    if (!pConfig) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] parse elmenttype error no Descriptor!\n");
    } else {
        CReaderAtomData data(*pConfig);
        if (!data.Get()) return false;
        const u8* p = data.Get() + pConfig->GetHeaderSize();
        if (bOwnBox) {
            e.m_codecData.assign(p, p + pConfig->GetPayloadSize());
        } else if (!Mp4ParseEsds(p, pConfig->GetPayloadSize(), e.m_codecData, &byObjectType)) {
            ZepPrintf(TRUE, FALSE, "[mp4lib] parse elmenttype parse Descriptor error!\n");
            return false;
        }
    }
    if (e.m_dwKind == MP4_KIND_AAC) {
        TVxmAudioProperty& a = t.m_tAudio;
        // The object type comes from the esds, so an entry without one stays AAC.
        if (byObjectType == kObjectMp3 || byObjectType == kObjectMpeg2Audio) {
            // MPEG audio in an mp4a entry: its frames carry their own
            // headers, the entry's fields give channels and rate.
            e.m_dwKind = MP4_KIND_MP3;
            a.m_wFormatTag = kFormatTagMp3;
            e.m_codecData.clear();
        } else {
            // The AudioSpecificConfig, not the entry's fixed fields, says
            // how many channels and what rate the decoder gives.
            TAscInfo asc;
            if (ReadAsc(e.m_codecData, asc)) {
                if (asc.dwRate) a.m_dwSamplesPerSec = asc.dwRate;
                if (asc.wChannels) a.m_wChannels = asc.wChannels;
            }
        }
    }

    // For these types the esds data is a WAVE format block; samr data is dropped.
    const u32 dwType = box.GetType();
    if (dwType == Mp4BoxType("alaw") || dwType == Mp4BoxType("ulaw") || dwType == Mp4BoxType("jro1") ||
        dwType == Mp4BoxType("lpcm"))
        TakeWaveFormat(e);
    else if (dwType == Mp4BoxType("samr"))
        e.m_codecData.clear();
    // The video part stores 40 plus the data size in 16 bits, so at most 65,495 bytes fit.
    if (e.m_codecData.size() > kMaxCodecData) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] parse elementtype codec data of %u bytes too long\n",
                  static_cast<unsigned>(e.m_codecData.size()));
        return false;
    }
    // The property points into m_codecData, so its size must not change after this.
    const u16 wData = static_cast<u16>(e.m_codecData.size());
    u8* pData = e.m_codecData.empty() ? nullptr : e.m_codecData.data();
    if (bVideo) {
        t.m_tVideo.m_wFormatDataSize = static_cast<u16>(40 + wData);
        t.m_tVideo.m_dwHeaderSize = 40u + wData;
        t.m_tVideo.m_pbyCodecData = pData;
    } else {
        t.m_tAudio.m_wCodecDataSize = wData;
        t.m_tAudio.m_pbyCodecData = pData;
    }
    // Created from the final kind, so an mp4a entry remapped to MP3 gets a plain-copy handler.
    e.m_pHandler = Mp4CreateReaderHandler(e.m_dwKind, e.m_codecData);
    return true;
}

}  // namespace

bool Mp4ParseEsds(const u8* p, u64 qwSize, std::vector<u8>& data, u8* pbyObjectType) {
    data.clear();
    if (pbyObjectType) *pbyObjectType = 0;
    // The payload opens with a version byte and three flag bytes before the ES descriptor.
    if (qwSize < 4 || p[0] != 0) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] ParseDescriptor version must be 0!\n");
        return false;
    }
    const TDescriptor es = ReadDescriptor(p + 4, qwSize - 4);
    // Tag 3 with at least the 16-bit ES id and the flag byte.
    if (!es.bValid || es.byTag != 3 || es.qwSize < 3) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] ParseDescriptor ES_DescrTag error!\n");
        return false;
    }
    const u8 byFlags = es.pPayload[2];
    u64 at = 3;
    // Flag 0x80 adds a 16-bit stream dependence, 0x40 a length byte and that many URL bytes, 0x20
    // a 16-bit OCR id; a URL length past the end counts as one byte and fails at the next
    // descriptor.
    if (byFlags & 0x80) at += 2;
    if (byFlags & 0x40) at += at < es.qwSize ? 1u + es.pPayload[at] : 1u;
    if (byFlags & 0x20) at += 2;
    const TDescriptor dc = at <= es.qwSize ? ReadDescriptor(es.pPayload + at, es.qwSize - at) : TDescriptor{};
    // Tag 4 needs 13 bytes, object type first, before any decoder-specific descriptor.
    if (!dc.bValid || dc.byTag != 4 || dc.qwSize < 13) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] ParseDescriptor DecoderConfig error!\n");
        return false;
    }
    if (pbyObjectType) *pbyObjectType = dc.pPayload[0];
    if (dc.qwSize == 13) return true;  // no decoder-specific information
    const TDescriptor dsi = ReadDescriptor(dc.pPayload + 13, dc.qwSize - 13);
    if (!dsi.bValid) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] ParseDescriptor Specific error!\n");
        return false;
    }
    // A following descriptor of another tag leaves the data empty yet succeeds.
    if (dsi.byTag == 5) data.assign(dsi.pPayload, dsi.pPayload + dsi.qwSize);
    return true;
}

bool Mp4ParseStsd(CReaderAtom& stsd, u64 qwDuration, u32 dwSamples, TReaderSampleEntry& entry) {
    {
        CReaderAtomData data(stsd);
        const u8* p = data.Get() ? data.Get() + stsd.GetHeaderSize() : nullptr;
        // Only version 0 with exactly one entry is accepted; the scope ends so the bytes are
        // released before the children are parsed.
        if (!p || stsd.GetPayloadSize() < 8 || p[0] != 0 || Mp4Be32(p + 4) != 1) {
            ZepPrintf(TRUE, FALSE, "[mp4lib] ParseSTSD error version must be 0 adn entry must be 1!!\n");
            return false;
        }
    }
    // The children start after version, flags and the entry count.
    stsd.ParseChildren(stsd.GetHeaderSize() + 8);
    CReaderAtom* pEntry = stsd.GetChild(0);
    if (!pEntry) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] ParseSTSD error no stsd sample entry!!\n");
        return false;
    }
    if (!ParseEntry(*pEntry, qwDuration, dwSamples, entry)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] ParseSTSD error ElementaryType error!!\n");
        return false;
    }
    // The kind may be known while the configuration is unusable, as with an AVC entry whose
    // parameter sets run past its avcC.
    if (!entry.m_pHandler) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] ParseSTSD error Hander is NULL!!\n");
        return false;
    }
    return true;
}
