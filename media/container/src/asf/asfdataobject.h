#pragma once
// The ASF Data Object of one file. Writing packs samples into data packets
// of 8000 bytes (one payload per packet for the middle of a large sample,
// several per packet otherwise) and keeps a simple-index table per video
// stream. Reading takes packets in groups of 16 into a ring, parses them into
// a table of contents (TOC) of payload entries and puts frames back together
// from it.
#include <cstddef>
#include <memory>
#include <vector>

#include "asfheaderobjects.h"
#include "asfobjectunit.h"
#include "vxmfile/vxmfileinterface.h"

// A TOC entry, as it lives in an entry of the TOC pool.
#pragma pack(push, 1)
struct TAsfTocEntry {
    u32 dwPayloadNumber;
    u32 dwPacketNumber;         // packet that holds the payload
    u8 byObjectNumber;          // stream number
    u32 dwMediaObjectNumber;
    u32 dwOffIntoMediaObject;   // 0 for a compressed payload
    u8 byIsKeyFrame;
    u32 dwPresentationTime;     // ms
    u32 dwSendTime;             // the packet's send time
    u32 dwObjectTotalSize;      // media object size
    u32 dwObjectDataLength;     // payload data bytes
    u32 dwObjectDataPosition;   // offset of the payload data inside its packet
    TAsfTocEntry* pNext;
};
#pragma pack(pop)
static_assert(sizeof(TAsfTocEntry) <= 49, "a TOC entry fits its pool entry");
static_assert(offsetof(TAsfTocEntry, pNext) == 38);

// A payload of the open packet, as it lives in an entry of the payload pool.
// Its replicated data and its bytes lie in the staging buffer.
#pragma pack(push, 1)
struct TAsfPayloadEntry {
    u16 wPayloadIndex;
    u8 byMediaObjectNumber;
    u32 dwOffset;
    u8 byReplicatedLength;
    u16 wReplicatedAt;   // offset of the replicated data in the staging buffer
    u16 wPayloadLength;
    u16 wDataAt;         // offset of the payload bytes in the staging buffer
    u8 byStream;         // stream number, bit 7 for a key frame
    TAsfPayloadEntry* pNext;
};
#pragma pack(pop)
static_assert(sizeof(TAsfPayloadEntry) <= 34, "a payload entry fits its pool entry");

// The simple-index table of one video stream.
struct TAsfIndexTable {
    u16 wStreamNumber = 0;
    u32 dwKeyPacket = 0;        // packet in which the latest key frame starts
    u16 wKeyPacketCount = 0;    // packets that key frame spans
    u16 wMaxPacketCount = 0;
    u32 dwTime = 0;             // advanced by 1000 on every index pass
    bool bFirstEntry = true;
    std::vector<TAsfIndexEntry> vEntries;
};

class CVxvASFDataObject : public CVxvASFObjectUnit {
public:
    static constexpr u32 PACKET_SIZE = 8000;
    static constexpr u32 HEADER_SIZE = 50;
    static constexpr u32 PACKET_HEAD = 13;       // before the payloads
    static constexpr u32 SINGLE_PAYLOAD_HEAD = 15;
    static constexpr u32 SINGLE_PAYLOAD_MAX = PACKET_SIZE - PACKET_HEAD - SINGLE_PAYLOAD_HEAD;  // 7972
    static constexpr u32 MAX_SAMPLE = 0x200000;  // 2 MiB
    static constexpr u32 MAX_PAYLOADS = 63;
    static constexpr u32 INDEX_INTERVAL_MS = 1000;
    static constexpr u32 GROUP_PACKETS = 16;
    // Packets the reader keeps: a frame of MAX_SAMPLE spans about 263.
    static constexpr u32 RING_PACKETS = 512;
    // Largest packet the reader takes.
    static constexpr u32 MAX_READ_PACKET = 0x10000;

    CVxvASFDataObject();
    ~CVxvASFDataObject() override;

    // Back to the constructed state: every TOC and payload entry goes back to
    // its pool, the tables and the ring are freed.
    void Reset();

    // ---- writing ----
    // 9 no memory, 11 header write failed, else 0. The header goes to the
    // write file's current position.
    u16 BeginWriting();
    // 6 no packet buffer, 8 sample over 2 MiB, 9 no pool entry, 11 packet
    // write failed, else 0.
    u16 WriteSample(u16 wDuration, u32* pdwPosition, u8 byStream, const u8* pbyData, u32 dwSize, u32 dwKey,
                    u32 dwTime);
    // Writes the open packet and rewrites the header at qwDataPosition.
    u16 EndWriting(u64 qwDataPosition);
    // 6 for a position above 127 or a number outside 1..63.
    u16 SetStreamNumber(u8 byPosition, u8 byNumber);
    void ClearStreamNumbers();
    // The stream's simple-index table, made when missing.
    void AddIndexTable(u16 wStreamNumber);
    TAsfIndexTable* IndexTable(u16 wStreamNumber);
    const std::vector<std::unique_ptr<TAsfIndexTable>>& IndexTables() const { return m_vIndexTables; }
    u32 SampleCount(u8 byStream) const { return byStream < 128 ? m_adwSampleCount[byStream] : 0; }
    u64 PacketCount() const { return m_qwPacketCount; }
    u64 Preroll() const { return m_qwPreroll; }
    u32 LatestEndTime() const { return m_dwLatestEndTime; }
    bool Started() const { return m_bStarted; }

    TVxvGUID m_tFileId{};

    // ---- reading ----
    // Reads the 50-byte header at qwPosition of the read file. A broadcast
    // file (a recording that was never ended) counts the whole packets that
    // stand after the header; a finished one with no packets is invalid (2).
    // dwPacketSize: the File Properties Object's maximum data packet size.
    u16 ReadHeader(FILE* pFile, u64 qwPosition, BOOL32 bBroadcast, u32 dwPacketSize);
    u16 GenerateObjectTableOfContent();
    // 5 at the end of the data.
    u16 NextFrame(u8* pbyStream, u32* pdwMediaObject, u32* pdwTime, u32* pdwKey);
    // Copies the frame into ptFrame->m_pbyFrame, which holds dwCapacity
    // bytes. 0; 8 when the frame does not fit, 10 when a fragment could not
    // be had (the frame is dropped either way).
    u16 ReadFrame(u32 dwMediaObject, u8 byStream, TVxmFrameData* ptFrame, u32 dwCapacity = MAX_SAMPLE);
    u16 DropFrame(u32 dwMediaObject, u8 byStream);
    u16 SeekToPacket(u64 qwPacket);
    void DumpObject() override;
    void DumpObjectTOC();

    u64 m_qwTotalDataPackets = 0;
    u64 m_qwCurrentPacket = 0;
    u32 m_dwPacketSize = PACKET_SIZE;
    u32 m_dwPacketLength = PACKET_SIZE;  // bytes of each packet that are parsed
    BOOL32 m_bBroadcast = FALSE;
    u16 m_wReserved = 0;
    const TAsfTocEntry* TocHead() const { return m_pTocHead; }

private:
    // writing
    u16 PackSample(u8 byStream, u32 dwMediaObject, const u8* pbyData, u32 dwSize, bool bKey, u32 dwTime);
    void OpenPacket(u32 dwTime);
    u16 WriteSinglePayload(u8 byStream, u8 byMediaObject, u32 dwOffset, u32 dwSize, u32 dwTime,
                           const u8* pbyData, u32 dwLength);
    u16 WriteMultiPayloadList();
    void FreePayloadList();
    void GenerateIndex();
    u16 WriteHeader(u64 qwSize, u64 qwPackets, const TVxvGUID& tFileId);
    void PutPacketHead(u8 byLengthFlags, u16 wPadding, u16 wDuration);

    // reading
    u16 ParsePacket(u64 qwPacket, const u8* pby, u32 dwLength);
    u16 AddTocEntry(const TAsfTocEntry& t);
    void FreeToc();
    TAsfTocEntry* Unlink(TAsfTocEntry* pPrev, TAsfTocEntry* p);
    // Finds the first entry of the frame; generates more when needed.
    u16 FindFirst(u8 byStream, u32 dwMediaObject, TAsfTocEntry** ppPrev, TAsfTocEntry** pp);
    u16 WalkFrame(u32 dwMediaObject, u8 byStream, TVxmFrameData* ptFrame, u32 dwCapacity);
    const u8* RingSlot(u64 qwPacket) const;

    // ---- writing state ----
    bool m_bStarted = false;
    std::unique_ptr<u8[]> m_pbyPacket;    // PACKET_SIZE + 8 bytes
    std::unique_ptr<u8[]> m_pbyStaging;   // PACKET_SIZE bytes
    u32 m_dwStagingUsed = 0;
    u32 m_dwBytesUsed = 0;                // 0: no packet open
    u32 m_dwPacketSendTime = 0;
    u32 m_dwLastWriteTick = 0;
    u32 m_dwOpenTick = 0;
    TAsfPayloadEntry* m_pPayloadHead = nullptr;  // pool entries, owned until written
    TAsfPayloadEntry* m_pPayloadTail = nullptr;
    u16 m_wPayloadCount = 0;
    u8 m_abyStreamNumber[128] = {};
    u8 m_abyMediaObject[128] = {};
    u32 m_adwSampleCount[128] = {};
    u32 m_dwLatestEndTime = 0;
    u32 m_dwPrevTime = 0;
    bool m_bFirstSample = true;
    u32 m_dwFirstTime = 0;
    u32 m_dwIndexTime = 0;
    bool m_bForce = true;
    u32 m_dwLatestTime = 0;
    bool m_bWriteOver = false;
    u64 m_qwPacketCount = 0;
    u64 m_qwPreroll = 0;
    std::vector<std::unique_ptr<TAsfIndexTable>> m_vIndexTables;  // in the order of creation

    // ---- reading state ----
    u64 m_qwDataPosition = 0;
    std::unique_ptr<u8[]> m_pbyRing;      // RING_PACKETS x m_dwPacketSize
    std::vector<u64> m_vRingPacket;       // the packet each slot holds
    TAsfTocEntry* m_pTocHead = nullptr;   // pool entries, owned
    TAsfTocEntry* m_pTocTail = nullptr;
    u32 m_dwPayloadNumber = 0;
};
