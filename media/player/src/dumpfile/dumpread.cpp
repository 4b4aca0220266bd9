// The dump readers of the dump players.
#include "dumpfile/dumpread.h"

#include <cstring>
#include <new>

#include "nexort/nexolog.h"
#include "portframe.h"

// Both names come from one stem, so a dump's data and record files always share it. pData and
// pInfo must be non-null and are written only when true is returned. Example: "cam1.264" with
// ".dat" and ".info" gives "cam1.dat" and "cam1.info".
bool DumpNamesFromPath(const char* szPath, const char* szDataExt, const char* szInfoExt, std::string* pData,
                       std::string* pInfo) {
    if (!szPath) return false;
    // kDumpNameBytes 512 minus 4 keeps at most 508 stem characters; whatever follows the first '.'
    // is dropped.
    constexpr std::size_t kStemMax = kDumpNameBytes - 4;  // room for the longest extension's tail
    // strchr finds the first '.', so for "a.b.c" the stem is "a".
    const char* dot = std::strchr(szPath, '.');
    if (!dot) {
        *pData = szPath;
        *pInfo = szPath;
        return true;
    }
    const std::string stem(szPath, std::min<std::size_t>(static_cast<std::size_t>(dot - szPath), kStemMax));
    *pData = stem + szDataExt;
    *pInfo = stem + szInfoExt;
    return true;
}

// A new buffer replaces the old one without copying it. Nothing is lost, because ReadPayload fills
// the buffer afresh for each frame.
u8* CDumpPayload::Fit(u32 n) {
    if (n > kDumpMaxPayload) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "dump frame of %u bytes is beyond %u: read ends", n, kDumpMaxPayload);
        return nullptr;
    }
    // Example: cap 4096 and n 10000 doubles to 8192, then 16384. Once cap passes 8 MiB the next
    // step is kDumpMaxPayload itself, so the loop ends for any n that passed the check above.
    if (n > m_dwCap || !m_pBuf) {
        // Grows by doubling to spare reallocations on a rising size.
        u32 cap = m_dwCap ? m_dwCap : 4096;
        while (cap < n) cap = cap > kDumpMaxPayload / 2 ? kDumpMaxPayload : cap * 2;
        m_pBuf.reset(new (std::nothrow) u8[cap]);
        // A failed allocation leaves m_dwCap 0 and m_pBuf null, so the next call starts again from
        // 4096.
        m_dwCap = m_pBuf ? cap : 0;
        if (!m_pBuf) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "dump frame of %u bytes: no memory", n);
            return nullptr;
        }
    }
    return m_pBuf.get();
}

namespace {

DumpFilePtr OpenRead(const char* szPath, const char* szMode) {
    return DumpFilePtr(szPath ? std::fopen(szPath, szMode) : nullptr);
}

// Reads the payload of n bytes that follows a record: DUMPREAD_FRAME with
// *pp at it, DUMPREAD_END for a short data file, DUMPREAD_ERROR beyond the
// limit.
int ReadPayload(std::FILE* f, CDumpPayload& buf, u32 n, u8** pp) {
    // Fit runs even for n 0, so a zero-length frame still gets a non-null *pp once a buffer
    // exists.
    u8* p = buf.Fit(n);
    if (!p) return DUMPREAD_ERROR;
    // A short read of the data file ends the dump the same way a missing record does, and *pp is
    // left alone.
    if (n && std::fread(p, 1, n, f) != n) return DUMPREAD_END;
    *pp = p;
    return DUMPREAD_FRAME;
}

}  // namespace

bool CDumpRawReader::Open(const char* szData, const char* szInfo, bool bVideo) {
    return Attach(OpenRead(szData, "rb"), OpenRead(szInfo, "rb"), bVideo);
}

// Close comes first, so a failed Attach leaves the reader closed and the next one detects the
// layout anew. A file passed in but not kept is closed when its pointer goes out of scope.
bool CDumpRawReader::Attach(DumpFilePtr pData, DumpFilePtr pInfo, bool bVideo) {
    Close();
    if (!pData || !pInfo) return false;
    m_pData = std::move(pData);
    m_pInfo = std::move(pInfo);
    m_bVideo = bVideo;
    return true;
}

int CDumpRawReader::Next(tagRawData* pFrame) {
    if (!m_pData || !m_pInfo) return DUMPREAD_END;
    static_assert(sizeof(TDumpRawRecord) == sizeof(TDumpRawRecordLegacy));
    u8 abyRec[sizeof(TDumpRawRecord)];
    // Both layouts are 56 bytes, so one read serves either. The bytes are copied out with memcpy
    // rather than cast, which keeps alignment and type rules.
    if (std::fread(abyRec, 1, sizeof abyRec, m_pInfo.get()) != sizeof abyRec) return DUMPREAD_END;
    if (m_nLayout == kUnknown) {
        // The first record decides: a payload type of the expected class at
        // offset 8 is the current layout.
        TDumpRawRecord rec;
        std::memcpy(&rec, abyRec, sizeof rec);
        // The check below 255 stops the narrowing cast from wrapping: 0x107 would otherwise be
        // read as type 7. In the legacy layout offset 8 holds the reserved word instead.
        const bool bCurrent =
            rec.m_dwMediaType < 255 && ClassifyMediaType(static_cast<u8>(rec.m_dwMediaType)) == (m_bVideo ? 1 : 0);
        m_nLayout = bCurrent ? kCurrent : kLegacy;
    }
    tagRawData raw;
    if (m_nLayout == kCurrent) {
        TDumpRawRecord rec;
        std::memcpy(&rec, abyRec, sizeof rec);
        raw = RawDataOfDumpRecord(rec, m_bVideo);
    } else {
        TDumpRawRecordLegacy rec;
        std::memcpy(&rec, abyRec, sizeof rec);
        raw = RawDataOfLegacyRecord(rec, m_bVideo);
    }
    const int r = ReadPayload(m_pData.get(), m_tPayload, raw.m_dwDataLen, &raw.m_pbyData);
    // *pFrame is written only for a whole frame, so on END or ERROR the caller's copy is
    // unchanged.
    if (r == DUMPREAD_FRAME) *pFrame = raw;
    return r;
}

void CDumpRawReader::Rewind() {
    // Only the file positions go back. m_nLayout keeps its value, so a rewound reader skips
    // detection.
    if (m_pData) std::rewind(m_pData.get());
    if (m_pInfo) std::rewind(m_pInfo.get());
}

void CDumpRawReader::Close() {
    m_pData.reset();
    m_pInfo.reset();
    // Resetting the layout lets the next Attach detect it from its own first record.
    m_nLayout = kUnknown;
}

bool CDumpFrameReader::Open(const char* szData, const char* szInfo) {
    return Attach(OpenRead(szData, "rb"), OpenRead(szInfo, "rb"));
}

bool CDumpFrameReader::Attach(DumpFilePtr pData, DumpFilePtr pInfo) {
    Close();
    if (!pData || !pInfo) return false;
    m_pData = std::move(pData);
    m_pInfo = std::move(pInfo);
    return true;
}

int CDumpFrameReader::Next(__tVXFrameInfo* pFrame) {
    if (!m_pData || !m_pInfo) return DUMPREAD_END;
    TDumpFrameRecord rec;
    // The 64-byte record is read straight into the struct, since this dump has a single layout.
    if (std::fread(&rec, 1, sizeof rec, m_pInfo.get()) != sizeof rec) return DUMPREAD_END;
    __tVXFrameInfo f = FrameInfoOfDumpRecord(rec);
    const int r = ReadPayload(m_pData.get(), m_tPayload, f.m_dwLength, &f.m_pData);
    if (r == DUMPREAD_FRAME) *pFrame = f;
    return r;
}

void CDumpFrameReader::Rewind() {
    if (m_pData) std::rewind(m_pData.get());
    if (m_pInfo) std::rewind(m_pInfo.get());
}

void CDumpFrameReader::Close() {
    m_pData.reset();
    m_pInfo.reset();
}

bool CDumpLengthReader::Open(const char* szPath) { return Attach(OpenRead(szPath, "r")); }

// No Close comes first here; assigning the pointer closes any earlier file.
bool CDumpLengthReader::Attach(DumpFilePtr pFile) {
    m_pFile = std::move(pFile);
    return m_pFile != nullptr;
}

bool CDumpLengthReader::Next(i32* pnLen) {
    int n = 0;
    // fscanf returns EOF at the end and 0 at text that is not a number; both end the read.
    if (!m_pFile || std::fscanf(m_pFile.get(), "%d", &n) != 1) return false;
    *pnLen = n;
    return true;
}

void CDumpLengthReader::Rewind() {
    if (m_pFile) std::rewind(m_pFile.get());
}
