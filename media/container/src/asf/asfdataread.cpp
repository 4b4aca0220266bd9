// The data object's reading side: the header, the table of contents of the
// payloads of each group of packets, and frames put back together from it.
// Every length comes from the file: each copy is kept inside its packet slot
// and inside the caller's frame buffer.
#include <algorithm>
#include <cstring>
#include <new>

#include "asfdataobject.h"
#include "asflib.h"
#include "platform/clock.h"
#include "zep/zeplog.h"

namespace {

// A bounded little-endian reader over one packet.
struct TPacketReader {
    const u8* p;
    // Exclusive read limit. ParsePacket lowers it once the padding length is known, so every later
    // read stops before the padding.
    u32 dwEnd;
    // Read cursor from the start of the packet. Callers keep dwAt <= dwEnd, so the subtraction in
    // Le and Skip cannot wrap.
    u32 dwAt = 0;

    bool U8(u32* v) {
        if (dwAt + 1 > dwEnd) return false;
        *v = p[dwAt++];
        return true;
    }
    // Checks n against the room left rather than dwAt + n against dwEnd, so a large n cannot
    // overflow the sum. On failure neither the cursor nor *v changes.
    bool Le(u32 n, u32* v) {
        if (n > dwEnd - dwAt) return false;
        u32 x = 0;
        // Little-endian assembly: bytes 0x34 0x12 with n = 2 give 0x1234.
        for (u32 i = 0; i < n; ++i) x |= static_cast<u32>(p[dwAt + i]) << (8 * i);
        dwAt += n;
        *v = x;
        return true;
    }
    // A field by its two-bit length type: absent, u8, u16 or u32.
    bool Typed(u32 dwType, u32* v) {
        // dwType & 3 picks the width, so callers pass a flag byte shifted right without masking
        // it. Type 0 reads nothing and leaves *v at 0. For example, flags 0x5D give 0x5D >> 6 = 1
        // (u8) and (0x5D >> 2) & 3 = 3 (u32).
        static constexpr u32 kBytes[4] = {0, 1, 2, 4};
        *v = 0;
        return Le(kBytes[dwType & 3], v);
    }
    bool Skip(u32 n) {
        if (n > dwEnd - dwAt) return false;
        dwAt += n;
        return true;
    }
};

bool PrintData() { return AsfLib().PrintLevel() != 0; }

}  // namespace

// Loads the data object header at qwPosition. It then derives m_dwPacketLength, the part of each
// m_dwPacketSize slot that ParsePacket reads. It must run before GenerateObjectTableOfContent,
// which reads from m_pReadFile.
u16 CVxvASFDataObject::ReadHeader(FILE* pFile, u64 qwPosition, BOOL32 bBroadcast, u32 dwPacketSize) {
    // Drops any entries left from an earlier file, because packet numbers restart here.
    FreeToc();
    m_pReadFile = pFile;
    m_qwDataPosition = m_qwStartPosition = qwPosition;
    if (!pFile || !SeekReadFile(qwPosition)) return ASF_ERR_READ;
    u8 head[HEADER_SIZE];
    if (std::fread(head, 1, sizeof head, pFile) != sizeof head) {
        ZepPrintf(TRUE, FALSE, "read data from file err in CVxvASFDataObject\n");
        return ASF_ERR_READ;
    }
    // Parses from the local copy. The Get calls follow the header layout: GUID, object size, file
    // ID, packet count, reserved.
    AttachBuffer(static_cast<const u8*>(head), 0, sizeof head);
    GetGUID(&m_tGuid);
    GetU64(&m_qwObjectSize);
    GetGUID(&m_tFileId);
    GetU64(&m_qwTotalDataPackets);
    GetU16(&m_wReserved);
    DetachBuffer();
    m_qwCurrentPacket = 0;
    m_bBroadcast = bBroadcast;
    // The upper bound on dwPacketSize also bounds the ring allocation, which is slots times this
    // size.
    if (m_tGuid != AsfGuid(ASF_GUID_DATA) || dwPacketSize == 0 || dwPacketSize > MAX_READ_PACKET)
        return ASF_ERR_INVALID_FILE;
    // The ring is sized by packet size, so it is rebuilt on the next group read.
    m_pbyRing.reset();
    m_vRingPacket.clear();
    m_dwPacketSize = dwPacketSize;
    if (bBroadcast) {
        // A recording that was never ended: its header still says 50 bytes
        // and no packets. Every whole packet after the header counts.
        const std::int64_t len = FileLength(pFile);
        if (len < 0) return ASF_ERR_READ;
        const u64 qwLength = static_cast<u64>(len);
        // Example: a 10,050-byte file with the object at 0 and 1,000-byte packets gives (10,050 -
        // HEADER_SIZE) / 1,000 whole packets. A trailing partial packet is not counted.
        m_qwObjectSize = qwLength > qwPosition ? qwLength - qwPosition : 0;
        m_qwTotalDataPackets = m_qwObjectSize > HEADER_SIZE ? (m_qwObjectSize - HEADER_SIZE) / dwPacketSize : 0;
        m_dwPacketLength = dwPacketSize;
    } else {
        // The packet length divides by the packet count.
        if (m_qwTotalDataPackets == 0 || m_qwObjectSize < HEADER_SIZE) return ASF_ERR_INVALID_FILE;
        // Example: object size HEADER_SIZE + 32,000 with 10 packets gives 3,200. The min with
        // dwPacketSize keeps parsing inside a slot.
        const u64 qwLength = (m_qwObjectSize - HEADER_SIZE) / m_qwTotalDataPackets;
        if (qwLength == 0) return ASF_ERR_INVALID_FILE;
        m_dwPacketLength = static_cast<u32>(std::min<u64>(qwLength, dwPacketSize));
    }
    return ASF_OK;
}

// Returns a packet's bytes only while its ring slot still holds that packet. Packets a multiple of
// the slot count apart share a slot, so a later group may have overwritten it; in that case the
// result is nullptr.
const u8* CVxvASFDataObject::RingSlot(u64 qwPacket) const {
    if (!m_pbyRing) return nullptr;
    const u32 slot = static_cast<u32>(qwPacket % m_vRingPacket.size());
    if (m_vRingPacket[slot] != qwPacket) return nullptr;
    return m_pbyRing.get() + static_cast<size_t>(slot) * m_dwPacketSize;
}

// Copies t into storage from NewAsfTocEntry and stamps it with the running payload number. It then
// appends it at the tail, so the list stays in file order.
u16 CVxvASFDataObject::AddTocEntry(const TAsfTocEntry& t) {
    u8* raw = NewAsfTocEntry();
    if (!raw) {
        ZepPrintf(TRUE, FALSE, "alloc mem for tocEntry abnormal -dataobject\n");
        return ASF_ERR_NO_MEMORY;
    }
    auto* e = new (raw) TAsfTocEntry(t);
    e->dwPayloadNumber = m_dwPayloadNumber++;
    e->pNext = nullptr;
    if (m_pTocTail) m_pTocTail->pNext = e;
    else m_pTocHead = e;
    m_pTocTail = e;
    return ASF_OK;
}

// Saves pNext before freeing each node, then clears both ends so AddTocEntry starts a new list.
void CVxvASFDataObject::FreeToc() {
    for (TAsfTocEntry* e = m_pTocHead; e;) {
        TAsfTocEntry* n = e->pNext;
        FreeAsfTocEntry(reinterpret_cast<u8*>(e));
        e = n;
    }
    m_pTocHead = m_pTocTail = nullptr;
}

// pPrev must be the node just before p, or nullptr when p is the head. Moving the tail back keeps
// AddTocEntry appending at the right place. Returns p's successor.
TAsfTocEntry* CVxvASFDataObject::Unlink(TAsfTocEntry* pPrev, TAsfTocEntry* p) {
    TAsfTocEntry* n = p->pNext;
    if (pPrev) pPrev->pNext = n;
    else m_pTocHead = n;
    if (m_pTocTail == p) m_pTocTail = pPrev;
    FreeAsfTocEntry(reinterpret_cast<u8*>(p));
    return n;
}

// Turns one packet of dwLength bytes into TOC entries. Each entry records the packet number and
// where its payload bytes sit, relative to the packet start. WalkFrame later copies them from the
// ring with these offsets.
u16 CVxvASFDataObject::ParsePacket(u64 qwPacket, const u8* pby, u32 dwLength) {
    TPacketReader r{pby, dwLength};
    u32 b = 0;
    if (!r.U8(&b)) return ASF_ERR_READ;
    // Bit 0x80 marks error correction data, with its length in the low 4 bits. It is skipped, and
    // the byte after it is the length type flags.
    if (b & 0x80) {
        if ((b >> 5) & 3) ZepPrintf(TRUE, FALSE, "DataObject: ErrorCorrectionData Cannot be recognised !\n");
        if (!r.Skip(b & 0x0F) || !r.U8(&b)) return ASF_ERR_READ;
        if (b & 0x80) {
            ZepPrintf(TRUE, FALSE,
                      "DataObject: Data Packet starts with ErrorCorrectionData ---err in CVxvASFDataObject !\n");
            return ASF_ERR_READ;
        }
    }
    // Bit 0 marks multiple payloads. Bit pairs 5-6, 1-2 and 3-4 give the widths of packet length,
    // sequence and padding, read in that order below.
    const u32 dwLengthFlags = b;
    u32 dwProperty = 0, dwPacketLength = 0, dwSequence = 0, dwPadding = 0, dwSendTime = 0, dwDuration = 0;
    if (!(r.U8(&dwProperty) && r.Typed(dwLengthFlags >> 5, &dwPacketLength) && r.Typed(dwLengthFlags >> 1, &dwSequence) &&
          r.Typed(dwLengthFlags >> 3, &dwPadding) && r.Le(4, &dwSendTime) && r.Le(2, &dwDuration)))
        return ASF_ERR_READ;
    // An explicit packet length may shorten the packet, never lengthen it.
    const u32 dwPacket = dwPacketLength && dwPacketLength < dwLength ? dwPacketLength : dwLength;
    // The padding must fit between the parsed head and the packet end. Cutting it off dwEnd keeps
    // payload reads out of it.
    if (r.dwAt > dwPacket || dwPadding > dwPacket - r.dwAt) return ASF_ERR_READ;
    r.dwEnd = dwPacket - dwPadding;
    const bool bMultiple = dwLengthFlags & 1;
    u32 dwCount = 1, dwLengthType = 0;
    if (bMultiple) {
        u32 f = 0;
        if (!r.U8(&f)) return ASF_ERR_READ;
        // Low 6 bits are the payload count. The top 2 bits are the width of each payload's length;
        // 0 would leave lengths absent, so it is rejected.
        dwCount = f & 0x3F;
        dwLengthType = f >> 6;
        if (dwCount == 0 || dwLengthType == 0) {
            ZepPrintf(TRUE, FALSE, "dataobject-generateTOC-multiplePayload abnormal:[%d]\n", ASF_ERR_INVALID_FILE);
            return ASF_ERR_INVALID_FILE;
        }
    }
    for (u32 i = 0; i < dwCount; ++i) {
        u32 dwStream = 0, dwObject = 0, dwOffset = 0, dwReplicated = 0;
        // Property flag pairs, from the top: stream, object number, offset, replicated length.
        // They are read in that order for each payload.
        if (!(r.Typed(dwProperty >> 6, &dwStream) && r.Typed(dwProperty >> 4, &dwObject) &&
              r.Typed(dwProperty >> 2, &dwOffset) && r.Typed(dwProperty, &dwReplicated)))
            return ASF_ERR_READ;
        TAsfTocEntry t{};
        t.dwPacketNumber = static_cast<u32>(qwPacket);
        // Low 7 bits are the stream number and the top bit flags a key frame, the same layout
        // PackSample writes.
        t.byObjectNumber = static_cast<u8>(dwStream & 0x7F);
        t.byIsKeyFrame = (dwStream & 0x80) ? 1 : 0;
        t.dwMediaObjectNumber = dwObject;
        t.dwSendTime = dwSendTime;
        u32 dwDelta = 0;
        // Replicated length 1 marks a compressed payload. The offset field then holds the
        // presentation time, and one delta byte follows.
        const bool bCompressed = dwReplicated == 1;
        if (bCompressed) {
            if (!r.U8(&dwDelta)) return ASF_ERR_READ;
            t.dwPresentationTime = dwOffset;
        } else {
            // Otherwise the first 8 replicated bytes are the object's total size and presentation
            // time, and the rest is skipped.
            if (dwReplicated < 8) {
                ZepPrintf(TRUE, FALSE,
                          bMultiple ? "[asfdataobject]replicate data length abmornal in multipayload\n"
                                    : "[asfdataobject]replicate data length abmornal in singlepayload\n");
                return ASF_ERR_INVALID_FILE;
            }
            t.dwOffIntoMediaObject = dwOffset;
            // Through locals: the entry's fields are packed.
            u32 dwTotal = 0, dwTime = 0;
            if (!(r.Le(4, &dwTotal) && r.Le(4, &dwTime) && r.Skip(dwReplicated - 8))) return ASF_ERR_READ;
            t.dwObjectTotalSize = dwTotal;
            t.dwPresentationTime = dwTime;
        }
        // A single payload runs to dwEnd. Multiple payloads each carry an explicit length, checked
        // against the room left.
        u32 dwData = r.dwEnd - r.dwAt;
        if (bMultiple) {
            if (!r.Typed(dwLengthType, &dwData) || dwData > r.dwEnd - r.dwAt) return ASF_ERR_READ;
        }
        const u32 dwDataAt = r.dwAt;
        // Advancing past the data moves the cursor to the next payload head.
        r.dwAt += dwData;
        if (!bCompressed) {
            t.dwObjectDataLength = dwData;
            t.dwObjectDataPosition = dwDataAt;
            if (const u16 w = AddTocEntry(t)) return w;
            continue;
        }
        // Sub-payloads: a length byte and that many bytes each.
        u32 at = dwDataAt;
        const u32 end = dwDataAt + dwData;
        // Each sub-payload becomes a whole object of its own, at offset 0 with total size equal to
        // its length, so WalkFrame treats it as complete. Example: object 5, time 1,000, delta 40
        // gives object 5 at 1,000, then object 6 at 1,040.
        for (u32 k = 0; at < end; ++k) {
            const u32 dwSub = pby[at++];
            if (dwSub > end - at) return ASF_ERR_READ;
            TAsfTocEntry s = t;
            s.dwMediaObjectNumber = dwObject + k;
            s.dwPresentationTime = t.dwPresentationTime + k * dwDelta;
            s.dwObjectTotalSize = s.dwObjectDataLength = dwSub;
            s.dwObjectDataPosition = at;
            if (const u16 w = AddTocEntry(s)) return w;
            at += dwSub;
        }
    }
    return ASF_OK;
}

// Reads the next group of at most GROUP_PACKETS packets into the ring and parses each one into the
// TOC. Callers call it again whenever a search runs out of entries.
u16 CVxvASFDataObject::GenerateObjectTableOfContent() {
    if (!m_pReadFile) return ASF_ERR_READ;
    // ASF_ERR_FILE_END is the normal stop signal that FindFirst, WalkFrame and NextFrame map or
    // pass through.
    if (m_qwCurrentPacket >= m_qwTotalDataPackets) return ASF_ERR_FILE_END;
    const u64 qwCount = std::min<u64>(GROUP_PACKETS, m_qwTotalDataPackets - m_qwCurrentPacket);
    if (!m_pbyRing) {
        // A short file needs no more slots than it has packets.
        const size_t slots = static_cast<size_t>(std::min<u64>(RING_PACKETS, m_qwTotalDataPackets));
        const size_t bytes = slots * m_dwPacketSize;
        if (AsfLib().MemPrint())
            ZepPrintf(TRUE, FALSE, "[asflib 03 ]GenerateObjectTableOfContent ZepAllocMem mem: %d at tick:%d\n",
                      static_cast<int>(bytes), static_cast<int>(plat::TickCount32()));
        m_pbyRing.reset(new (std::nothrow) u8[bytes]);
        if (!m_pbyRing) return ASF_ERR_NO_MEMORY;
        // ~0 marks a slot as holding no packet, so RingSlot misses until a read fills it.
        m_vRingPacket.assign(slots, ~0ull);
    }
    // Example: data at 1,000, 3,200-byte packets, packet 4 gives 1,000 + HEADER_SIZE + 12,800.
    if (!SeekReadFile(m_qwDataPosition + HEADER_SIZE + static_cast<u64>(m_dwPacketSize) * m_qwCurrentPacket))
        return ASF_ERR_READ;
    for (u64 i = 0; i < qwCount; ++i) {
        const u64 qwPacket = m_qwCurrentPacket;
        const u32 slot = static_cast<u32>(qwPacket % m_vRingPacket.size());
        u8* p = m_pbyRing.get() + static_cast<size_t>(slot) * m_dwPacketSize;
        // The slot is invalidated before the read, so a failed read cannot leave it matching its
        // old packet.
        m_vRingPacket[slot] = ~0ull;
        if (std::fread(p, 1, m_dwPacketSize, m_pReadFile) != m_dwPacketSize) {
            ZepPrintf(TRUE, FALSE, "read data from file err in CVxvASFDataObject\n");
            return ASF_ERR_READ;
        }
        m_vRingPacket[slot] = qwPacket;
        // Parsing uses m_dwPacketLength, which can be shorter than the slot that was read.
        if (const u16 w = ParsePacket(qwPacket, p, m_dwPacketLength)) {
            ZepPrintf(TRUE, FALSE, "dataobject-generateTOC-payload abnormal:[%d]\n", w);
            return w;
        }
        ++m_qwCurrentPacket;
    }
    return ASF_OK;
}

// Finds the first entry of a stream and object, together with its predecessor for Unlink. If none
// exists, it reads groups until one appears or the data ends.
u16 CVxvASFDataObject::FindFirst(u8 byStream, u32 dwMediaObject, TAsfTocEntry** ppPrev, TAsfTocEntry** pp) {
    TAsfTocEntry* pSearchPrev = nullptr;
    for (;;) {
        TAsfTocEntry* pPrev = pSearchPrev;
        for (TAsfTocEntry* e = pPrev ? pPrev->pNext : m_pTocHead; e; pPrev = e, e = e->pNext) {
            if (e->byObjectNumber == byStream && e->dwMediaObjectNumber == dwMediaObject) {
                *ppPrev = pPrev;
                *pp = e;
                return ASF_OK;
            }
        }
        // Only the entries the next group adds are new.
        pSearchPrev = m_pTocTail;
        if (const u16 w = GenerateObjectTableOfContent()) {
            if (w != ASF_ERR_FILE_END) ZepPrintf(TRUE, FALSE, "Read File Failed in ExtractFirstTOC. Ret = %d\n", w);
            return w;
        }
    }
}

// Gathers the fragments of one media object, in list order, until the one that reaches its total
// size. Each fragment is unlinked as it is visited. With ptFrame null the frame is only discarded.
u16 CVxvASFDataObject::WalkFrame(u32 dwMediaObject, u8 byStream, TVxmFrameData* ptFrame, u32 dwCapacity) {
    TAsfTocEntry* pPrev = nullptr;
    TAsfTocEntry* e = nullptr;
    if (const u16 w = FindFirst(byStream, dwMediaObject, &pPrev, &e))
        return w == ASF_ERR_FILE_END ? static_cast<u16>(ASF_ERR_NO_VALUE) : w;
    if (ptFrame) {
        ptFrame->m_byStreamNumber = e->byObjectNumber;
        ptFrame->m_dwFrameId = e->dwMediaObjectNumber;
        ptFrame->m_dwKeyFrame = e->byIsKeyFrame;
        ptFrame->m_dwTimeStamp = e->dwPresentationTime;
        ptFrame->m_dwFrameSize = 0;
    }
    u16 wResult = ASF_OK;
    u32 dwCopied = 0;
    bool bComplete = false, bDataEnd = false;
    for (;;) {
        // After the first error, copying stops, but the walk goes on, so the frame's fragments
        // still leave the TOC.
        if (ptFrame && wResult == ASF_OK) {
            // nullptr when a later group reused this packet's slot.
            const u8* pSlot = RingSlot(e->dwPacketNumber);
            if (e->dwObjectDataPosition >= m_dwPacketSize) {
                ZepPrintf(TRUE, FALSE, "ptTOC->ObjectDataPosition >= m_dwPacketLength \n");
                wResult = ASF_ERR_READ;
            } else if (!pSlot || e->dwObjectDataLength > m_dwPacketSize - e->dwObjectDataPosition) {
                wResult = ASF_ERR_READ;
            } else if (!ptFrame->m_pbyFrame || e->dwObjectDataLength > dwCapacity - dwCopied) {
                wResult = ASF_ERR_NO_SPACE;
            } else {
                std::memcpy(ptFrame->m_pbyFrame + dwCopied, pSlot + e->dwObjectDataPosition, e->dwObjectDataLength);
                dwCopied += e->dwObjectDataLength;
            }
        }
        // Widened to u64 so the sum cannot wrap. Example: total 5,000, offset 3,200, length 1,800
        // gives 5,000, which marks the last fragment.
        const bool bLast = static_cast<u64>(e->dwOffIntoMediaObject) + e->dwObjectDataLength >= e->dwObjectTotalSize;
        // Saved before Unlink frees e.
        const u32 dwTime = e->dwPresentationTime;
        Unlink(pPrev, e);
        if (bLast) {
            bComplete = true;
            break;
        }
        // The next fragment: same stream, object and time. A later frame of
        // the stream ends the search.
        e = nullptr;
        // Each fragment search starts from the head again, tracking pPrev so Unlink gets the right
        // predecessor.
        TAsfTocEntry* pSearchPrev = nullptr;
        bool bEnded = false;
        for (;;) {
            pPrev = pSearchPrev;
            for (TAsfTocEntry* c = pPrev ? pPrev->pNext : m_pTocHead; c; pPrev = c, c = c->pNext) {
                if (c->byObjectNumber != byStream) continue;
                if (c->dwMediaObjectNumber == dwMediaObject && c->dwPresentationTime == dwTime) {
                    e = c;
                    break;
                }
                // A later time on the same stream means this frame's remaining fragments are not
                // coming. With e still null, this ends in ASF_ERR_FRAME_CHECK.
                if (c->dwPresentationTime > dwTime) {
                    bEnded = true;
                    break;
                }
            }
            if (e || bEnded) break;
            pSearchPrev = m_pTocTail;
            if (const u16 w = GenerateObjectTableOfContent()) {
                if (w != ASF_ERR_FILE_END) {
                    ZepPrintf(TRUE, FALSE, "Read File Failed in ExtractFrameNextTOC. Ret = %d\n", w);
                    if (wResult == ASF_OK) wResult = w;
                }
                // Also set on a read error, but wResult already holds that error, so the check
                // below keeps it.
                bDataEnd = true;
                break;
            }
        }
        if (!e) break;
    }
    // A frame whose last fragment never came: the data ended (a recording
    // that was cut off), or the file lacks it.
    if (!bComplete && wResult == ASF_OK) wResult = bDataEnd ? ASF_ERR_NO_VALUE : ASF_ERR_FRAME_CHECK;
    // A failed frame reports size 0 even when some bytes were copied.
    if (ptFrame) ptFrame->m_dwFrameSize = wResult == ASF_OK ? dwCopied : 0;
    return wResult;
}

// Reports the head entry's stream, object, time and key flag without consuming anything. A
// following ReadFrame or DropFrame removes it.
u16 CVxvASFDataObject::NextFrame(u8* pbyStream, u32* pdwMediaObject, u32* pdwTime, u32* pdwKey) {
    for (;;) {
        // Leading fragments with a nonzero offset belong to frames that started before the packets
        // read, for example after SeekToPacket.
        while (m_pTocHead && m_pTocHead->dwOffIntoMediaObject != 0) {
            // A frame whose start is not among the packets read.
            if (PrintData()) ZepPrintf(TRUE, FALSE, "OffsetIntoMediaObject != 0\n");
            // FindFirst matches the head itself first, so each pass removes at least one entry and
            // the loop ends. The incomplete results are expected here.
            const u16 w = WalkFrame(m_pTocHead->dwMediaObjectNumber, m_pTocHead->byObjectNumber, nullptr, 0);
            if (w && w != ASF_ERR_NO_VALUE && w != ASF_ERR_FRAME_CHECK) return w;
        }
        if (m_pTocHead) break;
        const u16 w = GenerateObjectTableOfContent();
        if (w == ASF_ERR_FILE_END) return ASF_ERR_NO_VALUE;
        if (w) return w;
    }
    if (pbyStream) *pbyStream = m_pTocHead->byObjectNumber;
    if (pdwMediaObject) *pdwMediaObject = m_pTocHead->dwMediaObjectNumber;
    if (pdwTime) *pdwTime = m_pTocHead->dwPresentationTime;
    if (pdwKey) *pdwKey = m_pTocHead->byIsKeyFrame;
    return ASF_OK;
}

u16 CVxvASFDataObject::ReadFrame(u32 dwMediaObject, u8 byStream, TVxmFrameData* ptFrame, u32 dwCapacity) {
    // A null frame is refused, so that ReadFrame never silently acts as DropFrame.
    if (!ptFrame) return ASF_ERR_PARAM;
    return WalkFrame(dwMediaObject, byStream, ptFrame, dwCapacity);
}

u16 CVxvASFDataObject::DropFrame(u32 dwMediaObject, u8 byStream) {
    return WalkFrame(dwMediaObject, byStream, nullptr, 0);
}

u16 CVxvASFDataObject::SeekToPacket(u64 qwPacket) {
    // qwPacket equal to the total is allowed, and the read then reports ASF_ERR_FILE_END.
    if (qwPacket > m_qwTotalDataPackets) return ASF_ERR_FILE_END;
    FreeToc();
    // The ring is kept, because its slots stay tagged by packet number.
    m_qwCurrentPacket = qwPacket;
    return GenerateObjectTableOfContent();
}

void CVxvASFDataObject::DumpObject() {
    if (!m_wDumpFlag) return;
    constexpr char k[] = "CVxvASFDataObject";
    Print("%s::DumpObject - Dumping Object Unit.\n", k);
    Print("%s::DumpObject - GUID: ", k);
    AsfGuidPrint(m_tGuid);
    Print("%s::DumpObject - Object Size: %llu\n", k, static_cast<unsigned long long>(m_qwObjectSize));
    Print("%s::DumpObject - FileID: ", k);
    AsfGuidPrint(m_tFileId);
    Print("%s::DumpObject - TotalDataPackets: %llu\n", k, static_cast<unsigned long long>(m_qwTotalDataPackets));
    Print("%s::DumpObject - Reserved: %x\n", k, m_wReserved);
    Print("\n");
}

void CVxvASFDataObject::DumpObjectTOC() {
    if (!m_wDumpFlag) return;
    // Printed in list order, which is file order minus the entries already consumed.
    for (const TAsfTocEntry* e = m_pTocHead; e; e = e->pNext)
        Print("TOC payload [%u] packet [%u] stream [%u] object [%u] offset [%u] key [%u] time [%u] send [%u] size [%u] "
              "length [%u] at [%u]\n",
              e->dwPayloadNumber, e->dwPacketNumber, e->byObjectNumber, e->dwMediaObjectNumber,
              e->dwOffIntoMediaObject, e->byIsKeyFrame, e->dwPresentationTime, e->dwSendTime, e->dwObjectTotalSize,
              e->dwObjectDataLength, e->dwObjectDataPosition);
}
