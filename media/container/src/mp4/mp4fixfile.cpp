// Repair of unfinished recordings.
#include "mp4fixfile.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fileio.h"
#include "mp4layout.h"
#include "mp4sideindex.h"
#include "vxmfile/vxmmp4writer.h"
#include "zep/zeplog.h"

namespace {

constexpr u32 kCopyBlock = 64 * 1024;

// A side index file and what its check found.
struct TSideFile {
    CFileIO file;
    std::int64_t qwSize = 0;  // the moov's size; 0 when invalid
    bool bValid = false;
};

// Opens a side file and checks it: its first size field S, and the 28 bytes
// that end every moov at S - 28.
void CheckSideFile(const char* szPath, bool bIndex, TSideFile& side) {
    if (side.file.Open(szPath) != FILEIO_OK) {
        ZepPrintf(TRUE, FALSE, bIndex ? "[mp4lib]-Open(), Open MoovName Error!\n" : "[mp4lib]-Open(), MoovbakName File Error!\n");
        return;
    }
    u8 bySize[4] = {};
    if (side.file.Read(sizeof bySize, bySize) != FILEIO_OK) {
        ZepPrintf(TRUE, FALSE,
                  bIndex ? "[mp4lib]-GetFileSize(), Get Moov Size Error!\n" : "[mp4lib]-GetFileSize(), Get MoovbakName Size Error!\n");
        return;
    }
    const std::int64_t s = static_cast<i32>(Mp4Be32(bySize));  // a set top bit counts as negative
    char szTail[sizeof mp4::kMoovTail] = {};
    const bool bTail = s >= static_cast<std::int64_t>(sizeof szTail) &&
                       side.file.Seek(static_cast<u64>(s) - sizeof szTail) &&
                       side.file.Read(sizeof szTail, szTail) == FILEIO_OK &&
                       std::memcmp(szTail, mp4::kMoovTail, sizeof szTail) == 0;
    const bool bRewound = side.file.Seek(0);
    if (!bTail || !bRewound) {
        ZepPrintf(TRUE, FALSE, bIndex ? "[mp4lib]-Open(), check MoovName Error!\n" : "[mp4lib]-Open(), check MoovbakName Error!\n");
        return;
    }
    side.qwSize = s;
    side.bValid = true;
}

// Where the first chunk starts: after ftyp, which follows the vendor header
// when there is one; 24 when no ftyp is found.
u64 FirstChunk(CFileIO& rec, u64 qwFileSize) {
    u8 by[mp4::kVendorHeaderSize + 8] = {};
    if (!rec.Seek(0) || rec.Read(qwFileSize < sizeof by ? 8 : sizeof by, by) != FILEIO_OK) return sizeof mp4::kFtyp;
    for (const u32 dwAt : {0u, mp4::kVendorHeaderSize}) {
        if (dwAt && std::memcmp(by, mp4::kVendorHeader, mp4::kVendorHeaderSize) != 0) continue;
        const u32 dwSize = Mp4Be32(by + dwAt);
        if (Mp4Be32(by + dwAt + 4) == Mp4BoxType("ftyp") && dwSize >= 8 && dwAt + dwSize <= qwFileSize)
            return dwAt + dwSize;
    }
    return sizeof mp4::kFtyp;
}

// What the chunk walk found.
enum class EWalk {
    Append,    // the index goes at the position found
    Complete,  // the file already ends in a whole moov: nothing to repair
    Refused,   // a chunk the walk cannot follow: no place is safe
};

// A moov at qwAt that runs to the end of the file and ends in the mark every
// moov of the writer ends in: the recording was ended.
bool IsWholeMoov(CFileIO& rec, u64 qwAt, u64 qwSize, u64 qwFileSize) {
    char szTail[sizeof mp4::kMoovTail] = {};
    return qwSize >= mp4::kBoxHeader + sizeof szTail && qwAt + qwSize == qwFileSize &&
           rec.Seek(qwAt + qwSize - sizeof szTail) && rec.Read(sizeof szTail, szTail) == FILEIO_OK &&
           std::memcmp(szTail, mp4::kMoovTail, sizeof szTail) == 0;
}

// The chunk walk: where the index goes. It follows every mdat box (the
// writer's chunks, of any size); an unfinished last chunk (size field 8)
// is to get its real size (*pqwPatchAt, 0 when none); an unfinished moov (of
// an end of writing or a repair that did not finish) is replaced. Reads only:
// 0, or 11 for a last chunk too big for its size field.
u16 WalkChunks(CFileIO& rec, u64 qwFileSize, u64 qwStart, u64* pqwIndexAt, bool* pbReplaces, EWalk* peWalk,
               u64* pqwPatchAt) {
    *peWalk = EWalk::Append;
    u64 qwLeft = qwFileSize > qwStart ? qwFileSize - qwStart : 0;  // R
    u64 qwFull = 0;                                                 // F
    for (;;) {
        u8 byHead[12] = {};
        const u16 wRead = rec.Read(sizeof byHead, byHead);
        if (wRead != FILEIO_OK) {
            ZepPrintf(TRUE, FALSE, "[mp4demo] read failed! nReadRet = %d\n", wRead);
            *pqwIndexAt = qwStart + qwFull;
            return 0;
        }
        const std::int64_t h = static_cast<i32>(Mp4Be32(byHead));  // H, negative with its top bit set
        const u32 dwType = Mp4Be32(byHead + 4);
        if (dwType == Mp4BoxType("moov")) {
            if (h > 0 && IsWholeMoov(rec, qwStart + qwFull, static_cast<u64>(h), qwFileSize)) {
                *peWalk = EWalk::Complete;
                return 0;
            }
            *pqwIndexAt = qwStart + qwFull;
            *pbReplaces = true;
            return 0;
        }
        if (h == 8) {
            // The unfinished chunk runs to the end of the file.
            if (qwLeft > 0xFFFFFFFFull) {
                ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), last chunk of %llu bytes too big for its size field\n",
                          static_cast<unsigned long long>(qwLeft));
                return VXM_MP4_ERR_NO_FILE;
            }
            *pqwPatchAt = qwStart + qwFull;
            *pqwIndexAt = qwFileSize;
            return 0;
        }
        if (h < 0) {
            // A declared chunk of 2 GiB or more: the index would land inside
            // it or past recorded bytes that the walk cannot see.
            ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), chunk at %llu with size field 0x%08X cannot be followed\n",
                      static_cast<unsigned long long>(qwStart + qwFull), static_cast<u32>(h));
            *peWalk = EWalk::Refused;
            return 0;
        }
        if (h < 8) {
            // No box of any writer: nothing after the last full chunk is
            // known, so nothing recorded there is written over.
            *pqwIndexAt = std::max(qwFileSize, qwStart + qwFull);
            return 0;
        }
        const u64 qwChunk = static_cast<u64>(h);
        if (qwLeft < qwChunk) {
            // The last chunk of a fixed-size recording: its declared end.
            *pqwIndexAt = qwStart + qwFull + qwChunk;
            return 0;
        }
        qwLeft -= qwChunk;
        if (dwType != Mp4BoxType("mdat")) {
            // Not a chunk of the writer: the index goes after it.
            *pqwIndexAt = qwStart + qwFull + qwChunk;
            return 0;
        }
        qwFull += qwChunk;
        if (!rec.Seek(qwStart + qwFull)) {
            *pqwIndexAt = qwStart + qwFull;
            return 0;
        }
    }
}

// The index file's bytes when it is a journal; empty otherwise (the older
// form: a whole moov in each of two files).
std::vector<u8> ReadJournal(const char* szPath) {
    CFileIO f;
    u64 qwSize = 0;
    u8 byHead[mp4side::kHeaderSize] = {};
    if (f.Open(szPath) != FILEIO_OK || !f.GetSize(&qwSize) || qwSize < sizeof byHead ||
        f.Read(sizeof byHead, byHead) != FILEIO_OK || !Mp4IsSideJournal(byHead, sizeof byHead) ||
        qwSize > 0xFFFFFFFFull || !f.Seek(0))
        return {};
    std::vector<u8> b(qwSize);
    if (f.Read(static_cast<u32>(qwSize), b.data()) != FILEIO_OK) return {};
    return b;
}

// Copies the moov of S bytes from the side file to the recording's position.
u16 CopyIndex(CFileIO& side, u64 qwTotal, CFileIO& rec) {
    std::unique_ptr<u8[]> pBuf(new u8[kCopyBlock]);
    u64 qwDone = 0;
    while (qwDone < qwTotal) {
        const u32 n = static_cast<u32>(std::min<u64>(kCopyBlock, qwTotal - qwDone));
        if (const u16 r = side.Read(n, pBuf.get())) {
            ZepPrintf(TRUE, FALSE,
                      "[mp4lib]-FixFile(), Read Index File Error, nRet = %d, HasReadOkBytes = %u, TotalIndexSize = %llu\n",
                      r, static_cast<unsigned>(qwDone), static_cast<unsigned long long>(qwTotal));
            return r;
        }
        if (const u16 w = rec.Write(n, pBuf.get())) {
            ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), write index failed! nWriteRet=%d, TotalWriteBytes=%u, NeedWriteBytes=%llu\n",
                      w, static_cast<unsigned>(qwDone), static_cast<unsigned long long>(qwTotal));
            return w;
        }
        qwDone += n;
    }
    return 0;
}

}  // namespace

u16 Mp4FixFile(const char* szMediaPath, const char* szIndexPath) {
    if (!szMediaPath || !szIndexPath) return VXM_MP4_ERR_PARAM;
    ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), pFileName=%s, pMoovName=%s!\n", szMediaPath, szIndexPath);
    const std::string media = szMediaPath;
    const std::string bak = media.substr(0, media.size() - std::min<size_t>(media.size(), 4)) + mp4::kIndexBakSuffix;
    // A recording named like a side file would be appended to itself and deleted.
    if (media == szIndexPath || media == bak) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), %s is the name of a side index file!\n", szMediaPath);
        return VXM_MP4_ERR_PARAM;
    }

    CFileIO rec;
    if (rec.OpenReadWrite(szMediaPath) != FILEIO_OK) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), Open(%s) error!\n", szMediaPath);
        return VXM_MP4_ERR_OPEN;
    }
    u64 qwFileSize = 0;
    if (!rec.GetSize(&qwFileSize)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), GetFileSize() Error!\n");
        return VXM_MP4_ERR_SIZE;
    }
    const u64 qwStart = FirstChunk(rec, qwFileSize);
    if (!rec.Seek(qwStart)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), SeekToBegin(24) Error!\n");
        return VXM_MP4_ERR_SEEK;
    }

    u64 qwIndexAt = 0;
    bool bReplaces = false;
    u64 qwPatchAt = 0;
    EWalk eWalk = EWalk::Append;
    if (const u16 w = WalkChunks(rec, qwFileSize, qwStart, &qwIndexAt, &bReplaces, &eWalk, &qwPatchAt)) return w;
    if (eWalk == EWalk::Complete) {
        // Ended, and only the side files were left behind: the final moov
        // describes more than any index, so it stays.
        ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), %s has its moov, nothing to repair\n", szMediaPath);
        rec.Close();
        ::unlink(szIndexPath);
        ::unlink(bak.c_str());
        return 0;
    }
    if (eWalk == EWalk::Refused) return VXM_MP4_ERR_NO_INDEX;  // the side files stay

    // The index: built from a journal's committed batches, or the newer
    // valid moov of the older form's two files. Without one nothing is
    // written.
    CWriterBytes built;
    TSideFile index, spare;
    TSideFile* pChosen = nullptr;
    if (const std::vector<u8> journal = ReadJournal(szIndexPath); !journal.empty()) {
        TSideIndex side;
        Mp4ReadSideIndex(journal, std::min(qwFileSize, qwIndexAt), side);
        ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), %s: %u batches, %llu samples\n", szIndexPath, side.dwBatches,
                  static_cast<unsigned long long>(side.qwSamples));
        if (side.qwSamples == 0) return VXM_MP4_ERR_NO_INDEX;
        if (const int n = Mp4SideIndexMoov(side, built)) {
            ZepPrintf(TRUE, FALSE, "[mp4lib]-FixFile(), no moov from %s: %d\n", szIndexPath, n);
            return VXM_MP4_ERR_NO_INDEX;
        }
    } else {
        CheckSideFile(szIndexPath, true, index);
        ZepPrintf(TRUE, FALSE, "[mp4lib]szFileName:%s, m_szMoovbakName:%s.\n", szMediaPath, bak.c_str());
        CheckSideFile(bak.c_str(), false, spare);
        pChosen = index.qwSize >= spare.qwSize ? &index : &spare;
        if (!pChosen->bValid) {
            ZepPrintf(TRUE, FALSE, "Open Two File Error.\n");
            return VXM_MP4_ERR_NO_INDEX;
        }
    }
    const u64 qwMoov = pChosen ? static_cast<u64>(pChosen->qwSize) : built.Length();

    if (qwPatchAt) {
        // The unfinished chunk runs to the end of the file.
        u8 bySize[4];
        Mp4PutBe32(bySize, static_cast<u32>(qwFileSize - qwPatchAt));
        if (!rec.Seek(qwPatchAt)) return VXM_MP4_ERR_SEEK;
        if (const u16 w = rec.Write(sizeof bySize, bySize)) return w;
    }
    if (!rec.Seek(qwIndexAt)) return VXM_MP4_ERR_SEEK;
    if (pChosen) {
        if (const u16 w = CopyIndex(pChosen->file, qwMoov, rec)) return w;
    } else if (const u16 w = rec.Write(static_cast<u32>(qwMoov), built.Bytes().data())) {
        return w;
    }
    // Nothing follows moov: the rest of a replaced index is cut off.
    if (bReplaces && !rec.Truncate(qwIndexAt + qwMoov)) return VXM_MP4_ERR_NO_FILE;
    rec.Close();
    index.file.Close();
    spare.file.Close();
    ::unlink(szIndexPath);
    ::unlink(bak.c_str());
    return 0;
}
