// The data object's writing side: packing samples into data packets, and
// the simple-index tables of the video streams.
#include <algorithm>
#include <cstring>
#include <new>

#include "asfdataobject.h"
#include "asflib.h"
#include "platform/clock.h"
#include "zep/zeplog.h"

namespace {

// The File ID of the data object header until the end of writing.
constexpr TVxvGUID kBeginFileId = {0x3DB64E17, 0x27F1, 0x11D2, {0x88, 0x65, 0x08, 0x00, 0x36, 0xCA, 0xD1, 0x02}};

// The two error-correction bytes after this flag are written as zero by PutPacketHead.
constexpr u8 kErrorCorrectionFlags = 0x82;  // present, type 0, 2 bytes
// 0x10 sets bits 3-4 to 2, so padding is a u16, while packet length and sequence are absent. 0x11
// adds bit 0, which marks multiple payloads.
constexpr u8 kLengthFlagsSingle = 0x10;     // padding length as u16
constexpr u8 kLengthFlagsMultiple = 0x11;   // the same, multiple payloads
constexpr u8 kPropertyFlags = 0x5D;         // replicated u8, offset u32, object u8, stream u8
// Top bits 10 mean u16 payload lengths. The payload count is ORed into the low 6 bits.
constexpr u8 kPayloadFlags = 0x80;          // payload lengths as u16
// The first payload of a packet also carries the one-byte payload flags, so it costs one more than
// kPayloadHead.
constexpr u32 kFirstPayloadHead = 18;       // payload flags included
// 1 stream + 1 object + 4 offset + 1 replicated length + 8 replicated + 2 payload length = 17.
constexpr u32 kPayloadHead = 17;
// Object size u32 plus presentation time u32: the shortest uncompressed replicated data the reader
// accepts.
constexpr u32 kReplicatedLength = 8;
// Entries a table can hold: the Simple Index Object is written in one piece.
constexpr size_t kMaxIndexEntries = 0x7FFFFFF0u / sizeof(TAsfIndexEntry);

// Little-endian, the byte order the reader's Le expects.
void StoreU16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void StoreU32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

CVxvASFDataObject::CVxvASFDataObject() = default;

// Reset frees the payload list, the TOC and both buffers.
CVxvASFDataObject::~CVxvASFDataObject() { Reset(); }

// Returns every field, writing and reading alike, to its fresh state. That includes forcing the
// first index pass and marking the next sample as the first.
void CVxvASFDataObject::Reset() {
    FreePayloadList();
    FreeToc();
    ClearUnit();
    m_tFileId = {};
    m_qwTotalDataPackets = m_qwCurrentPacket = 0;
    m_dwPacketSize = m_dwPacketLength = PACKET_SIZE;
    m_bBroadcast = FALSE;
    m_wReserved = 0;
    m_bStarted = false;
    m_pbyPacket.reset();
    m_pbyStaging.reset();
    m_dwStagingUsed = m_dwBytesUsed = m_dwPacketSendTime = m_dwLastWriteTick = m_dwOpenTick = 0;
    std::memset(m_abyStreamNumber, 0, sizeof m_abyStreamNumber);
    std::memset(m_abyMediaObject, 0, sizeof m_abyMediaObject);
    std::memset(m_adwSampleCount, 0, sizeof m_adwSampleCount);
    m_dwLatestEndTime = m_dwPrevTime = 0;
    m_bFirstSample = true;
    m_dwFirstTime = m_dwIndexTime = m_dwLatestTime = 0;
    m_bForce = true;
    m_bWriteOver = false;
    m_qwPacketCount = m_qwPreroll = 0;
    m_vIndexTables.clear();
    m_qwDataPosition = 0;
    m_pbyRing.reset();
    m_vRingPacket.clear();
    m_dwPayloadNumber = 0;
}

u16 CVxvASFDataObject::SetStreamNumber(u8 byPosition, u8 byNumber) {
    // Positions 0 to 127 and numbers 1 to 63 only. WriteSample packs only streams whose number is
    // stored here.
    if (byPosition > 127 || byNumber < 1 || byNumber > 63) return ASF_ERR_PARAM;
    m_abyStreamNumber[byPosition] = byNumber;
    return ASF_OK;
}

void CVxvASFDataObject::ClearStreamNumbers() { std::memset(m_abyStreamNumber, 0, sizeof m_abyStreamNumber); }

void CVxvASFDataObject::AddIndexTable(u16 wStreamNumber) {
    // At most one table per stream, so a repeated call is ignored.
    if (IndexTable(wStreamNumber)) return;
    auto p = std::make_unique<TAsfIndexTable>();
    p->wStreamNumber = wStreamNumber;
    m_vIndexTables.push_back(std::move(p));
}

TAsfIndexTable* CVxvASFDataObject::IndexTable(u16 wStreamNumber) {
    for (auto& p : m_vIndexTables)
        if (p->wStreamNumber == wStreamNumber) return p.get();
    return nullptr;
}

// Writes the data object header at the current write position. The fields are in the order
// ReadHeader reads them, with 0x0101 as the reserved value.
u16 CVxvASFDataObject::WriteHeader(u64 qwSize, u64 qwPackets, const TVxvGUID& tFileId) {
    u8 head[HEADER_SIZE];
    CVxvASFObjectUnit cur;
    cur.AttachBuffer(head, 0, sizeof head);
    cur.PutGUID(AsfGuid(ASF_GUID_DATA));
    cur.PutU64(qwSize);
    cur.PutGUID(tFileId);
    cur.PutU64(qwPackets);
    cur.PutU16(0x0101);
    if (!WriteFile(head, sizeof head)) {
        ZepPrintf(TRUE, FALSE, "write data to file error in CVxvASFDataObject\n");
        return ASF_ERR_WRITE;
    }
    return ASF_OK;
}

// Prepares a new data object. The buffers are allocated on the first call and reused after that. A
// placeholder header goes out with size HEADER_SIZE and 0 packets, which EndWriting overwrites.
u16 CVxvASFDataObject::BeginWriting() {
    if (!m_pbyPacket) {
        if (AsfLib().MemPrint()) {
            ZepPrintf(TRUE, FALSE, "[asflib 06 ]BeginWriting ZepAllocMem mem: %d at tick:%d\n",
                      static_cast<int>(PACKET_SIZE + 8), static_cast<int>(plat::TickCount32()));
            ZepPrintf(TRUE, FALSE, "[asflib 07 ]BeginWriting ZepAllocMem mem: %d at tick:%d\n", 25,
                      static_cast<int>(plat::TickCount32()));
        }
        m_pbyPacket.reset(new (std::nothrow) u8[PACKET_SIZE + 8]);
        m_pbyStaging.reset(new (std::nothrow) u8[PACKET_SIZE]);
        // Both buffers are freed on either failure, so the next call retries both.
        if (!m_pbyPacket || !m_pbyStaging) {
            m_pbyPacket.reset();
            m_pbyStaging.reset();
            ZepPrintf(TRUE, FALSE, "alloc mem for _pCurrentFrame abnormal in beginwriting - dataobject\n");
            return ASF_ERR_NO_MEMORY;
        }
    }
    FreePayloadList();
    std::memset(m_pbyPacket.get(), 0, PACKET_SIZE + 8);
    m_dwBytesUsed = 0;
    m_dwStagingUsed = 0;
    m_qwPacketCount = 0;
    std::memset(m_abyMediaObject, 0, sizeof m_abyMediaObject);
    m_dwLastWriteTick = m_dwOpenTick = plat::TickCount32();
    m_bStarted = true;
    // The data object starts at the write position.
    const std::int64_t at = m_pWriteFile ? ::ftello(m_pWriteFile) : -1;
    if (at >= 0) m_qwStartPosition = static_cast<u64>(at);
    // Until EndWriting runs, a reader must open the file in broadcast mode, which counts packets
    // from the file length.
    return WriteHeader(HEADER_SIZE, 0, kBeginFileId);
}

// Fills bytes 0 to 12 of the packet buffer, in the same field order ParsePacket reads.
void CVxvASFDataObject::PutPacketHead(u8 byLengthFlags, u16 wPadding, u16 wDuration) {
    u8* p = m_pbyPacket.get();
    p[0] = kErrorCorrectionFlags;
    p[1] = 0;
    p[2] = 0;
    p[3] = byLengthFlags;
    p[4] = kPropertyFlags;
    StoreU16(p + 5, wPadding);
    StoreU32(p + 7, m_dwPacketSendTime);
    StoreU16(p + 11, wDuration);
}

// Starts a new packet stamped with dwTime. The first packet of the object also sets the preroll.
void CVxvASFDataObject::OpenPacket(u32 dwTime) {
    ++m_qwPacketCount;
    if (m_qwPacketCount == 1) {
        m_dwOpenTick = plat::TickCount32();
        m_qwPreroll = dwTime;
    }
    m_dwPacketSendTime = dwTime;
    // The head bytes are reserved now, and PutPacketHead fills them when the packet is written.
    m_dwBytesUsed = PACKET_HEAD;
    m_dwStagingUsed = 0;
}

// Writes a packet that holds one payload. The bytes the payload leaves unused become padding, and
// ParsePacket cuts them off.
u16 CVxvASFDataObject::WriteSinglePayload(u8 byStream, u8 byMediaObject, u32 dwOffset, u32 dwSize, u32 dwTime,
                                          const u8* pbyData, u32 dwLength) {
    // PackSample caps dwLength at SINGLE_PAYLOAD_MAX, which keeps this result nonnegative.
    const u16 wPadding = static_cast<u16>(PACKET_SIZE - PACKET_HEAD - SINGLE_PAYLOAD_HEAD - dwLength);
    PutPacketHead(kLengthFlagsSingle, wPadding, 0);
    u8* p = m_pbyPacket.get() + PACKET_HEAD;
    p[0] = byStream;
    p[1] = byMediaObject;
    StoreU32(p + 2, dwOffset);
    p[6] = kReplicatedLength;
    StoreU32(p + 7, dwSize);
    StoreU32(p + 11, dwTime);
    std::memcpy(p + SINGLE_PAYLOAD_HEAD, pbyData, dwLength);
    std::memset(p + SINGLE_PAYLOAD_HEAD + dwLength, 0, wPadding);
    if (AsfLib().PrintLevel() && AsfDumpSwitches(static_cast<u16>(AsfLib().PrintLevel())).bDataPacket)
        ZepPrintf(TRUE, FALSE, "Packet No. [%llu]  ---  Length [%d]\n", static_cast<unsigned long long>(m_qwPacketCount),
                  static_cast<int>(PACKET_SIZE));
    // Zero makes the next PackSample step open a new packet.
    m_dwBytesUsed = 0;
    m_dwLastWriteTick = plat::TickCount32();
    if (!WriteFile(m_pbyPacket.get(), PACKET_SIZE)) {
        ZepPrintf(TRUE, FALSE, "write data to file error in CvxvASFDataObject---writesinglepayload()\n");
        return ASF_ERR_WRITE;
    }
    return ASF_OK;
}

// Lays out the queued payloads behind the packet head, copies their replicated data and bytes from
// staging, pads the rest with zeros and writes the packet.
u16 CVxvASFDataObject::WriteMultiPayloadList() {
    const u32 dwNow = plat::TickCount32();
    // Milliseconds since the previous packet write, truncated to 16 bits.
    const u16 wDuration = static_cast<u16>(dwNow - m_dwLastWriteTick);
    const u16 wPadding = static_cast<u16>(PACKET_SIZE - m_dwBytesUsed);
    PutPacketHead(kLengthFlagsMultiple, wPadding, wDuration);
    u8* const pBase = m_pbyPacket.get();
    u32 at = PACKET_HEAD;
    if (m_wPayloadCount >= 64)
        ZepPrintf(TRUE, FALSE, "[dataobject]too much number of payload in a packet:[%d], more than container\n",
                  m_wPayloadCount);
    // Any count above 63 loses its high bits here, which is why the line above logs it.
    pBase[at++] = static_cast<u8>(kPayloadFlags | (m_wPayloadCount & 0x3F));
    const u8* pStage = m_pbyStaging.get();
    for (const TAsfPayloadEntry* e = m_pPayloadHead; e; e = e->pNext) {
        u8* p = pBase + at;
        p[0] = e->byStream;
        p[1] = e->byMediaObjectNumber;
        StoreU32(p + 2, e->dwOffset);
        p[6] = e->byReplicatedLength;
        std::memcpy(p + 7, pStage + e->wReplicatedAt, e->byReplicatedLength);
        StoreU16(p + 7 + e->byReplicatedLength, e->wPayloadLength);
        // 9 bytes are stream, object, offset, replicated length and the u16 payload length. With 8
        // replicated bytes, that is kPayloadHead.
        at += 9u + e->byReplicatedLength;
        std::memcpy(pBase + at, pStage + e->wDataAt, e->wPayloadLength);
        at += e->wPayloadLength;
    }
    // The payloads fill exactly what was counted for them.
    std::memset(pBase + at, 0, PACKET_SIZE - at);
    const u16 wCount = m_wPayloadCount;
    // The list and staging are cleared before the check, so a failed packet is dropped either way.
    FreePayloadList();
    m_dwBytesUsed = 0;
    m_dwStagingUsed = 0;
    m_dwLastWriteTick = dwNow;
    // PackSample added the same head sizes and lengths to m_dwBytesUsed. Example: PACKET_HEAD + 18
    // + 100 + 17 + 50 must equal the offset reached here.
    if (at != PACKET_SIZE - wPadding) {
        ZepPrintf(TRUE, FALSE, "write payload parsing information abnormal\n");
        return ASF_ERR_WRITE;
    }
    if (AsfLib().PrintLevel() && AsfDumpSwitches(static_cast<u16>(AsfLib().PrintLevel())).bDataPacket)
        ZepPrintf(TRUE, FALSE, "Packet No. [%llu]  ---  Length [%d], payloads [%u]\n",
                  static_cast<unsigned long long>(m_qwPacketCount), static_cast<int>(PACKET_SIZE), wCount);
    if (!WriteFile(pBase, PACKET_SIZE)) {
        ZepPrintf(TRUE, FALSE, "write data to file error in CVxvASFDataObject--writemultipayloadlist()\n");
        return ASF_ERR_WRITE;
    }
    return ASF_OK;
}

void CVxvASFDataObject::FreePayloadList() {
    for (TAsfPayloadEntry* e = m_pPayloadHead; e;) {
        TAsfPayloadEntry* n = e->pNext;
        FreeMultiPayloadList(reinterpret_cast<u8*>(e));
        e = n;
    }
    m_pPayloadHead = m_pPayloadTail = nullptr;
    m_wPayloadCount = 0;
}

// Splits one sample into payloads. In a fresh packet, a large remainder goes out in single-payload
// packets; everything else queues in the current multi-payload packet. That packet is flushed when
// it is nearly full or holds MAX_PAYLOADS.
u16 CVxvASFDataObject::PackSample(u8 byStream, u32 dwMediaObject, const u8* pbyData, u32 dwSize, bool bKey,
                                  u32 dwTime) {
    // Only key samples of streams with an index table are counted.
    TAsfIndexTable* pTable = bKey ? IndexTable(byStream) : nullptr;
    const u8 byStreamByte = static_cast<u8>(byStream | (bKey ? 0x80 : 0));
    // The property flags declare the object number as one byte, so it wraps every 256 samples.
    const u8 byObject = static_cast<u8>(dwMediaObject);
    u16 wResult = ASF_OK;
    u32 dwOffset = 0;
    bool bFirstPacket = true;
    while (dwOffset < dwSize) {
        if (m_dwBytesUsed == 0) OpenPacket(dwTime);
        if (pTable) {
            // Counts each loop step, one for each packet this key sample reaches. Its first packet
            // number is zero-based, since OpenPacket has already incremented the count.
            ++pTable->wKeyPacketCount;
            if (bFirstPacket) pTable->dwKeyPacket = static_cast<u32>(m_qwPacketCount - 1);
        }
        bFirstPacket = false;
        const u32 dwRemaining = dwSize - dwOffset;
        if (m_dwBytesUsed == PACKET_HEAD && dwRemaining >= PACKET_SIZE - 53) {
            // The remainder goes on in the next step, which opens a new packet.
            const u32 dwLength = std::min(dwRemaining, SINGLE_PAYLOAD_MAX);
            if (const u16 w = WriteSinglePayload(byStreamByte, byObject, dwOffset, dwSize, dwTime, pbyData + dwOffset,
                                                 dwLength))
                wResult = w;
            dwOffset += dwLength;
            continue;
        }
        auto* e = reinterpret_cast<TAsfPayloadEntry*>(NewMultiPayloadList());
        if (!e) return ASF_ERR_NO_MEMORY;
        e = new (e) TAsfPayloadEntry{};
        // The head cost is added first, so the payload length below fits in what remains.
        m_dwBytesUsed += m_wPayloadCount == 0 ? kFirstPayloadHead : kPayloadHead;
        const u32 dwLength = std::min(dwRemaining, PACKET_SIZE - m_dwBytesUsed);
        e->wPayloadIndex = m_wPayloadCount;
        e->byStream = byStreamByte;
        e->byMediaObjectNumber = byObject;
        e->dwOffset = dwOffset;
        e->byReplicatedLength = kReplicatedLength;
        u8* pStage = m_pbyStaging.get();
        // Staging offsets are kept as u16, and staging holds PACKET_SIZE bytes.
        e->wReplicatedAt = static_cast<u16>(m_dwStagingUsed);
        StoreU32(pStage + m_dwStagingUsed, dwSize);
        StoreU32(pStage + m_dwStagingUsed + 4, dwTime);
        m_dwStagingUsed += kReplicatedLength;
        e->wDataAt = static_cast<u16>(m_dwStagingUsed);
        e->wPayloadLength = static_cast<u16>(dwLength);
        if (dwLength == 0) ZepPrintf(TRUE, FALSE, "[asfdataobject]add multiple payload: payload len is 0\n");
        std::memcpy(pStage + m_dwStagingUsed, pbyData + dwOffset, dwLength);
        m_dwStagingUsed += dwLength;
        m_dwBytesUsed += dwLength;
        dwOffset += dwLength;
        if (m_pPayloadTail) m_pPayloadTail->pNext = e;
        else m_pPayloadHead = e;
        m_pPayloadTail = e;
        ++m_wPayloadCount;
        // More than 20 free bytes leaves room for another 17-byte head plus data. Otherwise the
        // packet is written now.
        if (PACKET_SIZE - m_dwBytesUsed > 20 && m_wPayloadCount < MAX_PAYLOADS) continue;
        if (const u16 w = WriteMultiPayloadList()) {
            ZepPrintf(TRUE, FALSE, "[asfdataobject]writemultiple payload error:[%d]\n", w);
            wResult = w;
        }
    }
    return wResult;
}

u16 CVxvASFDataObject::WriteSample(u16 wDuration, u32* pdwPosition, u8 byStream, const u8* pbyData, u32 dwSize,
                                   u32 dwKey, u32 dwTime) {
    // BeginWriting must have run first.
    if (!m_pbyPacket || !m_bStarted) return ASF_ERR_PARAM;
    if (!m_bWriteOver) m_dwLatestEndTime = std::max(m_dwLatestEndTime, dwTime + wDuration);
    // The write file's position is taken before this sample is packed.
    if (pdwPosition) {
        const std::int64_t at = m_pWriteFile ? ::ftello(m_pWriteFile) : 0;
        *pdwPosition = static_cast<u32>(at < 0 ? 0 : at);
    }
    if (!m_bWriteOver) {
        if (m_bFirstSample) {
            m_bFirstSample = false;
            m_dwFirstTime = m_dwIndexTime = m_dwLatestTime = dwTime;
        }
        m_dwLatestTime = std::max(m_dwLatestTime, dwTime);
        // A timestamp earlier than the previous one is raised to it, so times stay non-decreasing.
        if (dwTime < m_dwPrevTime) {
            ZepPrintf(TRUE, FALSE, "**********************************************\n");
            ZepPrintf(TRUE, FALSE,
                      "generally frame time stamp doesn't increase monotonily in CVxvASFData\n if not the last Null "
                      "frame, it is an error!\n");
            ZepPrintf(TRUE, FALSE, "StreamNumber: %u, TimeStamp:%u, previous timeStamp:%u\n", byStream, dwTime,
                      m_dwPrevTime);
            ZepPrintf(TRUE, FALSE, "***********************************************\n");
            dwTime = m_dwPrevTime;
        }
        // An empty sample still updates the times above, then is skipped without error.
        if (!pbyData || dwSize == 0) {
            ZepPrintf(TRUE, FALSE,
                      "[asfdataobject]writesample: error param  param:inStreamID:[%u], piDataBuffer:[0x%x], "
                      "inBufferSize:[%u], inTimeStamp:[%u], inDuration:[%u], m_bIsWriteOver:[%u]\n",
                      byStream, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pbyData)), dwSize, dwTime,
                      wDuration, 0u);
            return ASF_OK;
        }
        m_dwPrevTime = dwTime;
    }
    u16 wResult = ASF_OK;
    if (!m_bWriteOver) {
        // memchr finds the stream byte among the registered numbers.
        if (byStream < 1 || byStream > 63 ||
            !std::memchr(m_abyStreamNumber, byStream, sizeof m_abyStreamNumber)) {
            ZepPrintf(TRUE, FALSE,
                      "cvxvasfdataobject---getstreamsample----there is no valid stream number,must add stream property "
                      "at first\n");
            return ASF_OK;
        }
        if (dwSize > MAX_SAMPLE) {
            ZepPrintf(TRUE, FALSE, "a frame size > %u\n", MAX_SAMPLE);
            return ASF_ERR_NO_SPACE;
        }
        // Per-stream counter; the post-increment gives the first sample object number 0.
        const u32 dwObject = m_abyMediaObject[byStream]++;
        ++m_adwSampleCount[byStream];
        // A key sample clears the table's key packet data, so PackSample records this frame's
        // packets.
        if (dwKey)
            if (TAsfIndexTable* t = IndexTable(byStream)) {
                t->dwKeyPacket = 0;
                t->wKeyPacketCount = 0;
            }
        wResult = PackSample(byStream, dwObject, pbyData, dwSize, dwKey != 0, dwTime);
        // Only a memory failure skips indexing. Other errors are returned after it.
        if (wResult == ASF_ERR_NO_MEMORY) return wResult;
    }
    GenerateIndex();
    // In end mode, the partly filled packet is flushed.
    if (m_bWriteOver && m_dwBytesUsed) {
        if (const u16 w = WriteMultiPayloadList()) {
            ZepPrintf(TRUE, FALSE, "[asfdataobject]writemultiple payload error:[%d]\n", w);
            wResult = w;
        }
    }
    return wResult;
}

// Appends index entries to each table, one for each INDEX_INTERVAL_MS elapsed since m_dwIndexTime.
// Each entry holds the latest key frame's first packet and packet count.
void CVxvASFDataObject::GenerateIndex() {
    // The first pass moves the index time 1 ms past the first sample.
    const u32 dwSpan = m_dwLatestTime > m_dwIndexTime ? m_dwLatestTime - m_dwIndexTime : 0;
    if (dwSpan < INDEX_INTERVAL_MS && !m_bForce) return;
    // Example: span 2.5 intervals gives n = 2, two entries, and the index time moves on 2
    // intervals.
    const u32 n = dwSpan / INDEX_INTERVAL_MS;
    for (auto& p : m_vIndexTables) {
        TAsfIndexTable& t = *p;
        const TAsfIndexEntry tKey{t.dwKeyPacket, t.wKeyPacketCount};
        auto append = [&](const TAsfIndexEntry& e, u64 qwCount) {
            for (u64 i = 0; i < qwCount; ++i) {
                if (t.vEntries.size() >= kMaxIndexEntries) {
                    ZepPrintf(TRUE, FALSE, "[GenerateIndex]Error, memory leak found!\n");
                    return;
                }
                t.vEntries.push_back(e);
            }
        };
        if (t.bFirstEntry) {
            // For a table added after the first sample: example, first time 0 and index time 3
            // intervals + 1 gives 4 empty entries before the key entry.
            if (m_dwIndexTime != m_dwFirstTime)
                append({0, 0}, (m_dwIndexTime - m_dwFirstTime) / INDEX_INTERVAL_MS + 1u);
            append(tKey, 1);
            t.bFirstEntry = false;
        } else {
            append(tKey, n);
        }
        t.dwTime += INDEX_INTERVAL_MS;
        t.wMaxPacketCount = std::max(t.wMaxPacketCount, t.wKeyPacketCount);
    }
    m_dwIndexTime += m_bForce ? 1 : INDEX_INTERVAL_MS * n;
    m_bForce = false;
}

// Finishes the data object. It flushes the last packet and indexes, then rewrites the header at
// qwDataPosition with the real size and packet count, and returns to the end of the file.
u16 CVxvASFDataObject::EndWriting(u64 qwDataPosition) {
    if (!m_bStarted) return ASF_ERR_PARAM;
    m_bWriteOver = true;
    // With m_bWriteOver set, no sample is packed: only indexing and the flush run.
    u16 wResult = WriteSample(0, nullptr, 0, nullptr, 0, 0, 0);
    if (wResult) ZepPrintf(TRUE, FALSE, "return value: [%d] is not 0 in endwriting of dataObject class!\n", wResult);
    const u64 qwEnd = m_pWriteFile ? static_cast<u64>(std::max<std::int64_t>(::ftello(m_pWriteFile), 0)) : 0;
    if (!SeekWriteFile(m_pWriteFile, qwDataPosition)) return ASF_ERR_WRITE;
    // Example: 10 packets give HEADER_SIZE + 10 * PACKET_SIZE. From that, ReadHeader derives a
    // packet length of PACKET_SIZE.
    const u16 w = WriteHeader(HEADER_SIZE + static_cast<u64>(PACKET_SIZE) * m_qwPacketCount, m_qwPacketCount, m_tFileId);
    // Seeks back to the end so later objects follow the data.
    SeekWriteFile(m_pWriteFile, qwEnd);
    m_bWriteOver = false;
    // An error from the flush takes precedence over a header write error.
    return wResult ? wResult : w;
}
