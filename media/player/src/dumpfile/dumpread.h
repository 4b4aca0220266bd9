#pragma once
// Readers of the debug dump files for the dump players: a compressed-frame
// dump (56-byte records with their .dat), a decoded-frame dump (64-byte
// records with their .yuv or .pcm) and a length file (.txt, "%d" numbers).
//
// A payload length comes from each record; the payload buffer grows to it up
// to kDumpMaxPayload bytes, and a larger length ends the read with a log
// line. Nothing is read past a buffer. A reader belongs to one thread.
#include <cstdio>
#include <memory>
#include <string>

#include "dumpfile/dumprec.h"

constexpr u32 kDumpMaxPayload = 16u * 1024 * 1024;

struct TDumpFileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using DumpFilePtr = std::unique_ptr<std::FILE, TDumpFileClose>;

// The data and record names of a dump from one path with an extension: the
// characters before the first '.' (at most 508 of them) followed by szDataExt
// and by szInfoExt (".info", or ".txt" for a length file). A path without a
// '.' is used unchanged for both. False for a null path.
bool DumpNamesFromPath(const char* szPath, const char* szDataExt, const char* szInfoExt, std::string* pData,
                       std::string* pInfo);

// The payload buffer of a reader: grows on demand, never beyond
// kDumpMaxPayload.
class CDumpPayload {
public:
    // Room for n bytes, or null (with a log line) when n is beyond the limit
    // or memory is short.
    u8* Fit(u32 n);
    u8* Data() { return m_pBuf.get(); }

private:
    std::unique_ptr<u8[]> m_pBuf;
    u32 m_dwCap = 0;
};

enum : int { DUMPREAD_END = 0, DUMPREAD_FRAME = 1, DUMPREAD_ERROR = -1 };

// A compressed-frame dump. The layout (current or legacy) is decided once
// from the first record: its payload type at offset 8 below 255 and of the
// expected class (ClassifyMediaType: 1 video, 0 audio) means the current
// layout; otherwise the reader goes back and reads the legacy one.
class CDumpRawReader {
public:
    // Opens both files; false when one cannot be opened.
    bool Open(const char* szData, const char* szInfo, bool bVideo);
    // Takes two open files (the fuzz target's way in).
    bool Attach(DumpFilePtr pData, DumpFilePtr pInfo, bool bVideo);
    // The next frame: DUMPREAD_FRAME with *pFrame filled and m_pbyData at
    // the payload (valid until the next call), DUMPREAD_END at the end of
    // the record file or a short payload, DUMPREAD_ERROR for a length
    // beyond the limit.
    int Next(tagRawData* pFrame);
    // Both files back to their start; the layout stays as detected.
    void Rewind();
    bool Legacy() const { return m_nLayout == kLegacy; }
    void Close();

private:
    enum { kUnknown = 0, kCurrent = 1, kLegacy = 2 };
    DumpFilePtr m_pData, m_pInfo;
    bool m_bVideo = true;
    int m_nLayout = kUnknown;
    CDumpPayload m_tPayload;
};

// A decoded-frame dump: 64-byte records, each followed in the data file by
// its length field's bytes.
class CDumpFrameReader {
public:
    bool Open(const char* szData, const char* szInfo);
    bool Attach(DumpFilePtr pData, DumpFilePtr pInfo);
    // As CDumpRawReader::Next, with m_pData at the bytes.
    int Next(__tVXFrameInfo* pFrame);
    void Rewind();
    void Close();

private:
    DumpFilePtr m_pData, m_pInfo;
    CDumpPayload m_tPayload;
};

// A length file: decimal numbers separated by white space, read with "%d".
class CDumpLengthReader {
public:
    bool Open(const char* szPath);
    bool Attach(DumpFilePtr pFile);
    // The next number; false at the end or at text that is not a number.
    bool Next(i32* pnLen);
    void Rewind();
    void Close() { m_pFile.reset(); }

private:
    DumpFilePtr m_pFile;
};
