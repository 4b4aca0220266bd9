// The ASF file's writing side: the record-file header, the streams, the
// header with its fixed size, and the end of writing.
#include "asffile.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "zep/zeplog.h"

namespace {

// AddStream rewrites an audio stream's format tag from this value to kFormatTagAac; other tags are
// kept.
constexpr u16 kFormatTagIn = 41222;  // the callers' AAC tag
constexpr u16 kFormatTagAac = 255;

// The callers' video compression ids and what the file stores.
u32 StoredCompression(u32 dw) {
    struct TMap {
        u32 from;
        u32 to;
    };
    // Each caller id, in either case, maps to the id written in the file. VXH4 and vxh4 both
    // become H264, while an id not in the table, such as H264 itself, comes back unchanged.
    static constexpr TMap kMap[] = {
        {VxmFourCC("VXH4"), VxmFourCC("H264")}, {VxmFourCC("vxh4"), VxmFourCC("H264")},
        {VxmFourCC("VXM4"), VxmFourCC("XVID")}, {VxmFourCC("vxm4"), VxmFourCC("XVID")},
        {VxmFourCC("VXH5"), VxmFourCC("H265")}, {VxmFourCC("vxh5"), VxmFourCC("H265")},
        {VxmFourCC("svac"), VxmFourCC("SVAC")},
    };
    for (const TMap& m : kMap)
        if (m.from == dw) return m.to;
    return dw;
}

// Any nonzero library print level turns on this file's general prints.
bool LibPrint() { return AsfLib().PrintLevel() != 0; }

}  // namespace

CVxvASFFile::CVxvASFFile() = default;

// Closing here flushes and closes a file the owner left open.
CVxvASFFile::~CVxvASFFile() { Close(); }

// Every member goes back to its constructed value, including m_wGenerateIndex to 1 and H to 0. A
// reopened object therefore fixes a new header size on its next build.
void CVxvASFFile::Close() {
    // The stream is flushed before it is closed; a null handle skips both steps.
    if (m_pFile) {
        std::fflush(m_pFile);
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    ClearUnit();
    m_tRecord = {};
    m_qwRecordLength = m_qwHeaderSize = 0;
    m_dwHeaderObjects = 0;
    m_vHeader.clear();
    m_tFileInfo = {};
    m_vStreams.clear();
    m_wAudioStreams = m_wVideoStreams = 0;
    for (auto& v : m_avText) v.clear();
    m_wGenerateIndex = 1;
    m_nDebugLevel = 0;
    m_bWriteFinished = false;
    m_dwMaxBitrate = 0;
    m_tTop.Set(0, 0);
    m_tFileProperties.Reset();
    m_tStreamProperties.Reset();
    m_tIndexParameters.Reset();
    m_tBitrate.Reset();
    m_tUserInfo.Reset();
    m_tExtension.Reset();
    m_tContent.Reset();
    m_tPadding.Reset();
    m_tData.Reset();
    m_tSimpleIndex.Reset();
    m_bHeaderRead = m_bHasFileProperties = m_bHasStreamProperties = m_bHasExtension = false;
    m_bHasErrorCorrection = m_bHasContent = m_bHasBitrate = m_bHasIndex = false;
    m_tErrorCorrection.Reset();
    m_vErrorCorrectionData.clear();
    m_tFrame = {};
    m_pbyFrameBuffer.reset();
    m_bNextValid = false;
    m_byLastStreamNum = 0;
    m_dwLastFrameNum = m_dwNextFrameTime = 0;
    m_bNextKey = false;
}

void CVxvASFFile::ApplyPrintLevel(u16 wLevel) {
    const TAsfDumpSwitches s = AsfDumpSwitches(wLevel);
    m_tTop.SetDumpFlag(s.bTopHeader);
    m_tFileProperties.SetDumpFlag(s.bFileProperties);
    m_tStreamProperties.SetDumpFlag(s.bStreamProperties);
    m_tExtension.SetDumpFlag(s.bHeaderExtension);
    m_tContent.SetDumpFlag(s.bContentDescription);
    m_tBitrate.SetDumpFlag(s.bStreamBitrate);
    m_tPadding.SetDumpFlag(s.bPadding);
    m_tUserInfo.SetDumpFlag(s.bUserInfo);
    m_tData.SetDumpFlag(s.bData);
    m_tSimpleIndex.SetDumpFlag(s.bSimpleIndex);
    SetDumpFlag(s.bFile);
}

u16 CVxvASFFile::WriteOpen(const char* szPath, u16 wPrintLevel, const TQejFileHeader* ptHeader) {
    // Closing first drops any previous file and streams, so a second WriteOpen starts empty.
    Close();
    if (!szPath) return ASF_ERR_PARAM;
    // The extension is written from the 1024 bytes of the record, and the
    // ASF header must start where the record says.
    if (ptHeader && (ptHeader->m_wExtensionLength > sizeof ptHeader->m_abyExtension ||
                     ptHeader->m_wHeaderLength != 12u + ptHeader->m_wExtensionLength)) {
        ZepPrintf(TRUE, FALSE, "[asffile]writeopen: record header length [%u] does not match its extension [%u]\n",
                  ptHeader->m_wHeaderLength, ptHeader->m_wExtensionLength);
        return ASF_ERR_PARAM;
    }
    // Mode wb creates the file or truncates an existing one.
    m_pFile = std::fopen(szPath, "wb");
    if (LibPrint())
        ZepPrintf(TRUE, FALSE, "asf writer open file:[%s], file desc:[0x%x]\n", szPath,
                  m_pFile ? static_cast<unsigned>(::fileno(m_pFile)) : 0u);
    if (!m_pFile) {
        if (m_wDumpFlag) ZepPrintf(TRUE, FALSE, "Open [%s] failed!\n", szPath);
        if (AsfLib().ErrPrint())
            ZepPrintf(TRUE, FALSE, "writeopen --fopen-- file failed! file name:[%s] in CVxvASFFile\n", szPath);
        return ASF_ERR_CREATE_FILE;
    }
    m_pWriteFile = m_pFile;
    ApplyPrintLevel(wPrintLevel);
    if (m_wDumpFlag) ZepPrintf(TRUE, FALSE, "Filename: %s\n", szPath);
    // Without a record, the ASF header starts at offset 0 and R stays 0.
    if (!ptHeader) return FSeek(SEEK_SET, m_pFile, 0) == -1 ? ASF_ERR_SEEK : ASF_OK;
    m_tRecord = *ptHeader;
    // The 12-byte head holds the magic and the four 16-bit fields, copied in memory order one
    // after another.
    u8 head[12];
    std::memcpy(head, m_tRecord.m_achMagic, 4);
    std::memcpy(head + 4, &m_tRecord.m_wVersion, 2);
    std::memcpy(head + 6, &m_tRecord.m_wHeaderLength, 2);
    std::memcpy(head + 8, &m_tRecord.m_wReserved, 2);
    std::memcpy(head + 10, &m_tRecord.m_wDecoderId, 2);
    if (!WriteFile(head, sizeof head) ||
        (m_tRecord.m_wExtensionLength && !WriteFile(m_tRecord.m_abyExtension, m_tRecord.m_wExtensionLength))) {
        ZepPrintf(TRUE, FALSE, "file write fail\n");
        return ASF_ERR_UNKNOWN;
    }
    // R equals the head plus the extension just written. The seek below therefore lands where
    // writing stopped, and the ASF header goes there.
    m_qwRecordLength = m_tRecord.m_wHeaderLength;
    return FSeek(SEEK_SET, m_pFile, m_qwRecordLength) == -1 ? ASF_ERR_SEEK : ASF_OK;
}

u16 CVxvASFFile::SetStreamProperty(TAsfStreamRecord& r, const TVxmStreamProperty& p) {
    // The header object must be buildable from the record.
    CVxvASFStreamPropertiesObject check;
    if (const u16 w = check.SetASFStreamPropertiesObject(&p)) return w;
    r.tProperty = p;
    r.vCodecData.clear();
    r.vErrorCorrectionData.clear();
    if (p.m_wStreamType == VXM_STREAM_VIDEO) {
        // Video codec data is what follows the first 40 bytes of the header size. A header size of
        // 50 copies 10 bytes; 40 or less copies none.
        if (p.m_tVideo.m_dwHeaderSize > 40)
            r.vCodecData.assign(p.m_tVideo.m_pbyCodecData, p.m_tVideo.m_pbyCodecData + (p.m_tVideo.m_dwHeaderSize - 40));
        // The pointers are moved to the record's own vectors, so the caller's buffers need not
        // outlive the call. Records sit behind unique_ptr, so growing m_vStreams does not move
        // them and these pointers stay valid.
        r.tProperty.m_tVideo.m_pbyCodecData = r.vCodecData.empty() ? nullptr : r.vCodecData.data();
    } else {
        if (p.m_tAudio.m_wCodecDataSize)
            r.vCodecData.assign(p.m_tAudio.m_pbyCodecData, p.m_tAudio.m_pbyCodecData + p.m_tAudio.m_wCodecDataSize);
        r.tProperty.m_tAudio.m_pbyCodecData = r.vCodecData.empty() ? nullptr : r.vCodecData.data();
    }
    if (p.m_dwErrorCorrectionDataLength)
        r.vErrorCorrectionData.assign(p.m_pbyErrorCorrectionData,
                                      p.m_pbyErrorCorrectionData + p.m_dwErrorCorrectionDataLength);
    r.tProperty.m_pbyErrorCorrectionData = r.vErrorCorrectionData.empty() ? nullptr : r.vErrorCorrectionData.data();
    // A bitrate of 0 is stored as 8000.
    if (r.tProperty.m_dwBitrate == 0) r.tProperty.m_dwBitrate = 8000;
    if (AsfLib().MemPrint())
        ZepPrintf(TRUE, FALSE, "[asflib 19 ]SetStreamProperty ZepAllocMem mem: %d at tick:%d\n",
                  static_cast<int>(sizeof(TAsfStreamRecord)), static_cast<int>(plat::TickCount32()));
    return ASF_OK;
}

void CVxvASFFile::FillStreamNumbers() {
    m_tData.ClearStreamNumbers();
    u8 byAt = 0;
    for (const auto& s : m_vStreams) {
        const u8 n = s->tProperty.m_byStreamNumber;
        // Stream numbers outside 1..63 get no slot.
        if (n < 1 || n > 63) continue;
        // Only slots 0..127 are used; a stream that would need slot 128 stops the fill.
        if (byAt > 127) {
            ZepPrintf(TRUE, FALSE, "set valid first video stream number error(>127) in CVxvASFDataObject\n");
            break;
        }
        // Slots follow the order in which streams were added, not their numbers.
        m_tData.SetStreamNumber(byAt++, n);
    }
}

u16 CVxvASFFile::AddStream(TVxmStreamProperty* p) {
    std::lock_guard<std::mutex> lock(m_mtxFile);
    if (!p) {
        ZepPrintf(TRUE, FALSE, "argument piStreamProperty pointer is null, in CVxvASFFile\n");
        return ASF_ERR_PARAM;
    }
    // The data object keeps stream numbers 1..63 only: a stream above them
    // would have every sample dropped.
    if (p->m_byStreamNumber == 0 || p->m_byStreamNumber > 63) {
        ZepPrintf(TRUE, FALSE,
                  "argument piStreamProperty's byStreamNumber is not valid, must be in range of 1~63, in CVxvASFFile\n");
        return ASF_ERR_PARAM;
    }
    // Ids are mapped before the duplicate check, so a replaced stream stores the mapped values
    // too.
    if (p->m_wStreamType == VXM_STREAM_VIDEO) p->m_tVideo.m_dwCompression = StoredCompression(p->m_tVideo.m_dwCompression);
    else if (p->m_wStreamType == VXM_STREAM_AUDIO && p->m_tAudio.m_wFormatTag == kFormatTagIn)
        p->m_tAudio.m_wFormatTag = kFormatTagAac;
    // A stream number already present replaces that stream's property in place. The stream counts,
    // its position and its index table stay as they were.
    for (auto& s : m_vStreams)
        if (s->tProperty.m_byStreamNumber == p->m_byStreamNumber) return SetStreamProperty(*s, *p);
    if (m_vStreams.size() >= MAX_STREAMS) {
        ZepPrintf(TRUE, FALSE, "there are already %d streams, reach the max number, in CVxvASFFile\n",
                  static_cast<int>(MAX_STREAMS));
        return ASF_ERR_TOO_MANY_STREAMS;
    }
    auto r = std::make_unique<TAsfStreamRecord>();
    if (const u16 w = SetStreamProperty(*r, *p)) return w;
    // byPosition is the record's index in m_vStreams.
    r->byPosition = static_cast<u8>(m_vStreams.size());
    if (p->m_wStreamType == VXM_STREAM_VIDEO) {
        ++m_wVideoStreams;
        // Only video streams get an index table in the data object.
        m_tData.AddIndexTable(p->m_byStreamNumber);
    } else if (p->m_wStreamType == VXM_STREAM_AUDIO) {
        ++m_wAudioStreams;
    }
    m_vStreams.push_back(std::move(r));
    FillStreamNumbers();
    if (LibPrint()) ZepPrintf(TRUE, FALSE, "[asffile]addstream: streamnumber:[%u]\n", p->m_byStreamNumber);
    // The current position is saved and restored around the header rewrite, which seeks back to R.
    // Without an open file, the stream is still kept but an error is returned.
    const std::int64_t end = m_pFile ? ::ftello(m_pFile) : -1;
    const u16 w = WriteHeadObjectLocked();
    if (end >= 0) FSeek(SEEK_SET, m_pFile, static_cast<u64>(end));
    if (w) ZepPrintf(TRUE, FALSE, "[asffile] addstream writeheadobject() error,error:[%u]\n", w);
    return w;
}

u16 CVxvASFFile::SetContentDescriptionProperty(const TVxmContentDescription* p) {
    if (!p) {
        ZepPrintf(TRUE, FALSE, "piContentDescription pointer is null for write file, in CVxvASFFile\n");
        return ASF_ERR_PARAM;
    }
    // Lengths count bytes, as the Content Description Object stores them.
    const u16 awLen[] = {p->m_wTitleLength, p->m_wAuthorLength, p->m_wCopyrightLength, p->m_wDescriptionLength};
    const u8* apby[] = {p->m_pbyTitle, p->m_pbyAuthor, p->m_pbyCopyright, p->m_pbyDescription};
    // A text is copied only when both its length and its pointer are nonzero; otherwise it is left
    // empty. The old text is dropped either way.
    for (int i = 0; i < 4; ++i) {
        m_avText[i].clear();
        if (awLen[i] && apby[i]) m_avText[i].assign(apby[i], apby[i] + awLen[i]);
    }
    return ASF_OK;
}

u16 CVxvASFFile::SetHeadObject() {
    // The header objects are rebuilt from the current streams. qwSum adds up their sizes and
    // dwObjects counts them.
    std::vector<TAsfBitrateRecord> vBitrate;
    std::vector<TAsfUserFrameInfo> vUser;
    std::vector<TAsfIndexSpecifier> vIndex;
    m_dwMaxBitrate = 0;
    u64 qwSum = 0;
    u32 dwObjects = 0;
    for (const auto& s : m_vStreams) {
        const TVxmStreamProperty& p = s->tProperty;
        vBitrate.push_back({p.m_byStreamNumber, p.m_dwBitrate});
        // Each stream's sample count comes from the data object, so a rebuild after writing
        // carries the counts so far.
        vUser.push_back({p.m_byStreamNumber, p.m_dwRate, m_tData.SampleCount(p.m_byStreamNumber)});
        // One properties object is reused for every stream, and only its size is kept here. The
        // header write rebuilds it for each stream.
        if (m_tStreamProperties.SetASFStreamPropertiesObject(&p)) return ASF_ERR_PARAM;
        qwSum += m_tStreamProperties.m_qwObjectSize;
        ++dwObjects;
        if (p.m_wStreamType == VXM_STREAM_VIDEO) vIndex.push_back({p.m_byStreamNumber, 2});
        m_dwMaxBitrate += p.m_dwBitrate;
    }
    // Example: one video and one audio stream give two stream properties objects, the index
    // parameters, bitrate and user info. Adding file properties, extension, content description
    // and padding makes nine objects.
    if (!vIndex.empty()) {
        m_tIndexParameters.Set(static_cast<u16>(vIndex.size()), vIndex.data());
        qwSum += m_tIndexParameters.m_qwObjectSize;
        ++dwObjects;
    }
    if (!m_vStreams.empty()) {
        m_tBitrate.SetASFStreamBitratePropertiesObject(vBitrate.data(), static_cast<u16>(vBitrate.size()));
        m_tUserInfo.Set(vUser.data(), static_cast<u16>(vUser.size()));
        qwSum += m_tBitrate.m_qwObjectSize + m_tUserInfo.m_qwObjectSize;
        dwObjects += 2;
    }
    // The flag passed is TRUE until EndWriting has set m_bWriteFinished.
    m_tFileProperties.Set(&m_tFileInfo, m_bWriteFinished ? FALSE : TRUE, m_dwMaxBitrate);
    m_tExtension.Set();
    TVxmContentDescription tText{};
    // The content description is built from the file's own text copies, with null pointers for
    // empty texts.
    u16* apwLen[] = {&tText.m_wTitleLength, &tText.m_wAuthorLength, &tText.m_wCopyrightLength,
                     &tText.m_wDescriptionLength};
    u8** appby[] = {&tText.m_pbyTitle, &tText.m_pbyAuthor, &tText.m_pbyCopyright, &tText.m_pbyDescription};
    for (int i = 0; i < 4; ++i) {
        *apwLen[i] = static_cast<u16>(m_avText[i].size());
        *appby[i] = m_avText[i].empty() ? nullptr : m_avText[i].data();
    }
    m_tContent.Set(&tText);
    qwSum += m_tFileProperties.m_qwObjectSize + m_tExtension.m_qwObjectSize + m_tContent.m_qwObjectSize;
    dwObjects += 3;
    // H is fixed only on the first build, from that build's sizes plus HEADER_RESERVE; later
    // builds keep it.
    if (m_qwHeaderSize == 0) m_qwHeaderSize = qwSum + HEADER_RESERVE;
    // The header keeps its size: the padding takes what the others grew.
    if (qwSum + HEADER_RESERVE < m_qwHeaderSize || !m_tPadding.SetASFPaddingObject(
                                                        static_cast<u32>(std::min<u64>(qwSum + HEADER_RESERVE - m_qwHeaderSize, 0xFFFFFFFF))))
        return ASF_ERR_WRITE;
    ++dwObjects;
    m_dwHeaderObjects = dwObjects;
    m_tTop.Set(m_qwHeaderSize, dwObjects);
    return ASF_OK;
}

u16 CVxvASFFile::WriteHeadObject() {
    // Internal callers that already hold m_mtxFile use the Locked variant, since a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(m_mtxFile);
    return WriteHeadObjectLocked();
}

u16 CVxvASFFile::WriteHeadObjectLocked() {
    if (const u16 w = SetHeadObject()) return w;
    // The buffer grows to H but never shrinks. It is zeroed, so any byte no object writes stays
    // zero.
    if (m_vHeader.size() < m_qwHeaderSize) m_vHeader.resize(m_qwHeaderSize);
    std::fill(m_vHeader.begin(), m_vHeader.end(), 0);
    u8* const pb = m_vHeader.data();
    const u64 qwLen = m_qwHeaderSize;
    u64 at = 0;
    // put attaches the shared buffer at the current offset, bounded by H, runs one object's writer
    // and moves the offset to where that object stopped. A refused attach or a failed write stops
    // the chain.
    auto put = [&](auto& obj, auto write) {
        if (!obj.AttachBuffer(pb, at, qwLen)) return false;
        const bool ok = (obj.*write)();
        at = obj.BufferOffset();
        obj.DetachBuffer();
        return ok;
    };
    // Objects are laid out in this order. The stream properties object is rebuilt for each stream
    // just before it is written.
    bool ok = put(m_tTop, &CVxvASFTopHeaderObject::Write) &&
              put(m_tFileProperties, &CVxvASFFilePropertiesObject::Write);
    for (const auto& s : m_vStreams) {
        if (!ok) break;
        ok = m_tStreamProperties.SetASFStreamPropertiesObject(&s->tProperty) == ASF_OK &&
             put(m_tStreamProperties, &CVxvASFStreamPropertiesObject::WriteASFStreamPropertiesObject);
    }
    if (ok && m_wVideoStreams) ok = put(m_tIndexParameters, &CVxvIndexParameterObject::Write);
    if (ok && !m_vStreams.empty())
        ok = put(m_tBitrate, &CVxvASFStreamBitratePropertiesObject::Write) &&
             put(m_tUserInfo, &CVxvASFUserInfoObject::Write);
    ok = ok && put(m_tExtension, &CVxvASFHeaderExtensionObject::Write) &&
         put(m_tContent, &CVxvASFContentDescriptionObject::Write) && put(m_tPadding, &CVxvASFPaddingObject::Write);
    if (!ok) return ASF_ERR_WRITE;
    // The objects must end exactly at H; otherwise nothing is written to the file.
    if (at != m_qwHeaderSize) {
        ZepPrintf(TRUE, FALSE, "next pos [%llu] != header object size[%llu]\n", static_cast<unsigned long long>(at),
                  static_cast<unsigned long long>(m_qwHeaderSize));
        return ASF_ERR_INVALID_FILE;
    }
    // The header always goes to offset R, which leaves the file position at the header's end.
    // AddStream restores its own position afterwards.
    if (!m_pFile || FSeek(SEEK_SET, m_pFile, m_qwRecordLength) == -1 ||
        !WriteFile(pb, static_cast<u32>(m_qwHeaderSize)))
        return ASF_ERR_WRITE;
    return ASF_OK;
}

u16 CVxvASFFile::BeginWriting() {
    std::lock_guard<std::mutex> lock(m_mtxFile);
    if (!m_pFile) return ASF_ERR_WRITE;
    // The data object begins right after the record header and the fixed header, at R + H. With no
    // stream added, H is still 0 and the data starts at R.
    if (!m_tData.SeekWriteFile(m_pFile, m_qwRecordLength + m_qwHeaderSize)) return ASF_ERR_SEEK;
    if (LibPrint()) ZepPrintf(TRUE, FALSE, "[asffile]add stream number to dataobject in beginwriting\n");
    // Stream numbers are refreshed so the data object knows every stream added before writing
    // began.
    FillStreamNumbers();
    return m_tData.BeginWriting();
}

u16 CVxvASFFile::WriteSample(u8 byStream, const u8* pbyData, u32 dwSize, u32 dwKey, u32 dwTime, u32 dwDuration,
                             u32* pdwPosition) {
    std::lock_guard<std::mutex> lock(m_mtxFile);
    // Debug level 4 prints each sample's stream, time and duration.
    if (m_nDebugLevel == 4)
        ZepPrintf(TRUE, FALSE, "StreamNumber: [%8u],inTimeStamp: [%8u],Duration:[%8u]\n", byStream, dwTime, dwDuration);
    // The duration is cut to 16 bits: 70000 is passed as 4464.
    const u16 w = m_tData.WriteSample(static_cast<u16>(dwDuration), pdwPosition, byStream, pbyData, dwSize, dwKey,
                                      dwTime);
    if (w) ZepPrintf(TRUE, FALSE, "[asflib] return value: [%d] CVxvASFFile::WriteSample!\n", w);
    return w;
}

void CVxvASFFile::WriteSimpleIndexObjects() {
    std::vector<const TAsfIndexTable*> v;
    // Only tables for stream numbers 1..63 are written.
    for (const auto& t : m_tData.IndexTables())
        if (t->wStreamNumber >= 1 && t->wStreamNumber <= 63) v.push_back(t.get());
    // Sorting puts the index objects at the file's end in ascending stream number order.
    std::sort(v.begin(), v.end(),
              [](const TAsfIndexTable* a, const TAsfIndexTable* b) { return a->wStreamNumber < b->wStreamNumber; });
    for (const TAsfIndexTable* t : v) {
        const u32 dwCount = static_cast<u32>(t->vEntries.size());
        // Each entry takes 6 bytes, so 100 entries give a 600-byte entry area.
        if (!m_tSimpleIndex.Set(&m_tFileProperties.m_tFileId, dwCount * 6u, dwCount, t->wMaxPacketCount,
                                t->vEntries.data())) {
            ZepPrintf(TRUE, FALSE, "[asffile]setsimpleidnexobject first stream fail stream.%d\n", t->wStreamNumber);
            // A table that fails is skipped, and the next one is still written.
            continue;
        }
        m_tSimpleIndex.m_pWriteFile = m_pFile;
        if (FSeek(SEEK_END, m_pFile, 0) == -1 || !m_tSimpleIndex.Write()) {
            ZepPrintf(TRUE, FALSE, "[asffile]write simple index object fir stream fail\n");
            continue;
        }
        // The file length recorded in the header grows by each index object actually written.
        m_tFileInfo.m_qwFileLength += m_tSimpleIndex.m_qwObjectSize;
    }
}

u16 CVxvASFFile::EndWriting() {
    std::lock_guard<std::mutex> lock(m_mtxFile);
    // Ending needs an open file and a data object that BeginWriting started.
    if (!m_pFile || !m_tData.Started()) return ASF_ERR_WRITE;
    m_tData.m_tFileId = m_tFileProperties.m_tFileId;
    // The data object is closed at the same R + H offset it was opened at.
    if (const u16 w = m_tData.EndWriting(m_qwRecordLength + m_qwHeaderSize)) return w;
    const u64 qwPackets = m_tData.PacketCount();
    m_tFileInfo.m_qwPreroll = m_tData.Preroll();
    m_tFileInfo.m_qwCount = qwPackets;
    m_tFileInfo.m_dwMaxPacketSize = m_tFileInfo.m_dwMinPacketSize = CVxvASFDataObject::PACKET_SIZE;
    // The length counts the header, the data object header and the packets, but not R. With H at
    // 5000 and 10 packets, it is 5000 + HEADER_SIZE + 10 × PACKET_SIZE.
    m_tFileInfo.m_qwFileLength = m_qwHeaderSize + CVxvASFDataObject::HEADER_SIZE +
                                 static_cast<u64>(CVxvASFDataObject::PACKET_SIZE) * qwPackets;
    // Example: a latest end time of 5000 gives a play duration of 50,000,000 and a send duration
    // of 49,600,000. A play duration under 400000 gives a send duration of 0.
    m_tFileInfo.m_qwPlayDuration = 10000ull * m_tData.LatestEndTime();
    // Send duration: 40 ms less than the play duration, never below 0.
    m_tFileInfo.m_qwSendDuration = m_tFileInfo.m_qwPlayDuration >= 400000 ? m_tFileInfo.m_qwPlayDuration - 400000 : 0;
    m_tFileInfo.m_dwFlags = 0;
    // The flag is set before the header rebuild, so the file properties are built with FALSE.
    m_bWriteFinished = true;
    // The index objects are appended before the header is rewritten, so the file length in the
    // header includes them.
    WriteSimpleIndexObjects();
    // Levels 5 and 6 print the final values before the header is written.
    if (m_nDebugLevel == 5 || m_nDebugLevel == 6) AsfPrintDebugInfo(*this, m_nDebugLevel);
    const u16 w = WriteHeadObjectLocked();
    if (w) ZepPrintf(TRUE, FALSE, "asffile endwriting writeheadobject() error,error:[%u]\n", w);
    // A header error is printed, but the stream is still flushed before returning.
    if (m_pFile) std::fflush(m_pFile);
    return w;
}

TAsfDebugInfo CVxvASFFile::DebugInfo() const {
    TAsfDebugInfo t;
    t.dwVideoStreams = m_wVideoStreams;
    t.dwAudioStreams = m_wAudioStreams;
    t.qwFileSize = m_tFileInfo.m_qwFileLength;
    t.dwPacketSize = CVxvASFDataObject::PACKET_SIZE;
    t.qwPreroll = m_tFileInfo.m_qwPreroll;
    t.qwPacketsCount = m_tFileInfo.m_qwCount;
    t.qwSendDuration = m_tFileInfo.m_qwSendDuration;
    t.qwPlayDuration = m_tFileInfo.m_qwPlayDuration;
    t.qwCreateTime = m_tFileProperties.m_qwCreationDate;
    for (const auto& s : m_vStreams) {
        const TVxmStreamProperty& p = s->tProperty;
        // The codec id is the stored video compression or, for other types, the audio format tag,
        // both after AddStream's mapping.
        t.streams.push_back({p.m_byStreamNumber, p.m_wStreamType,
                             p.m_wStreamType == VXM_STREAM_VIDEO ? p.m_tVideo.m_dwCompression : p.m_tAudio.m_wFormatTag});
    }
    // dwSimpleIndex reports the flag set by SetIndexFlag, which is 1 by default.
    t.dwSimpleIndex = m_wGenerateIndex;
    return t;
}

void CVxvASFFile::PrintWriteState() const {
    // The object's address is cut to unsigned for printing, beside the write steps of the file,
    // the data object and the simple index.
    ZepPrintf(TRUE, FALSE, "[asffile]this :[0x%x] file:[%3u], data:[%3u], index:[%3u]\n",
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)), m_dwWriteStep, m_tData.m_dwWriteStep,
              m_tSimpleIndex.m_dwWriteStep);
}
