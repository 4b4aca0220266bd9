// The dump file families: opened by the switches, written frame by frame.
#include "dumpfile/dumpwrite.h"

#include <cstring>

#include "nexort/nexolog.h"
#include "portframe.h"

// snprintf returns the length it would have written, so 512 or more means the name was cut.
// Example: a 507-character base with ".info" makes n 512 and is refused.
bool DumpFileName(const char* szBase, const char* szSuffix, std::array<char, kDumpNameBytes>* pName) {
    if (!szBase) return false;
    const int n = std::snprintf(pName->data(), pName->size(), "%s%s", szBase, szSuffix);
    if (n < 0 || static_cast<std::size_t>(n) >= pName->size()) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "dump path too long (%zu bytes): nothing opened", std::strlen(szBase));
        (*pName)[0] = '\0';
        return false;
    }
    return true;
}

namespace {

using TName = std::array<char, kDumpNameBytes>;

// Opens a file not open yet: false when it cannot be created.
bool OpenIfClosed(DumpFilePtr& f, const TName& name) {
    // An open file is kept as it is. A new one is opened "wb", which empties any existing file of
    // that name.
    if (!f) f.reset(std::fopen(name.data(), "wb"));
    if (f) return true;
    NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "dump file %s cannot be created", name.data());
    return false;
}

void WriteFlushed(std::FILE* f, const void* p, std::size_t n) {
    if (!f) return;
    // Each write is flushed at once, so the files carry every frame written so far while the dump
    // runs.
    if (n) std::fwrite(p, 1, n, f);
    std::fflush(f);
}

void WriteLengthLine(std::FILE* f, u32 n) {
    if (!f) return;
    // Printed with "%d" to match the length reader's fscanf.
    std::fprintf(f, "%d\n", static_cast<int>(n));
    std::fflush(f);
}

}  // namespace

int CRawDump::Open(const char* szBase, const char* szSuffix) {
    TName dat, txt, info;
    const std::string suffix(szSuffix ? szSuffix : "");
    if (!DumpFileName(szBase, (suffix + ".dat").c_str(), &dat) || !DumpFileName(szBase, (suffix + ".txt").c_str(), &txt) ||
        !DumpFileName(szBase, (suffix + ".info").c_str(), &info))
        return -1;
    if (!OpenIfClosed(m_pDat, dat) || !OpenIfClosed(m_pTxt, txt) || !OpenIfClosed(m_pInfo, info)) return -1;
    return 0;
}

void CRawDump::Close() {
    m_pDat.reset();
    m_pTxt.reset();
    m_pInfo.reset();
    // Clearing m_bOn makes later Write calls return at once until SetOn(true).
    m_bOn = false;
}

void CRawDump::Write(const tagRawData& raw, bool bVideo) {
    if (!m_bOn) return;
    // A null payload writes no bytes, yet its length line and record are still written, so .txt
    // and .info keep one entry per frame.
    WriteFlushed(m_pDat.get(), raw.m_pbyData, raw.m_pbyData ? raw.m_dwDataLen : 0);
    WriteLengthLine(m_pTxt.get(), raw.m_dwDataLen);
    const TDumpRawRecord rec = DumpRawRecordOf(raw, bVideo);
    WriteFlushed(m_pInfo.get(), &rec, sizeof rec);
}

int CCyclicRawDump::Switch(const char* szPath, BOOL32 bOn, i32 nSaveType, i32 nKeyInterval) {
    if (!szPath || !bOn) {
        m_tFiles.Close();
        return 0;
    }
    TName longest;
    // ".info" is the longest suffix of the family, so if it fits, all three do. Checking before
    // the copy below keeps the remembered base unchanged on a long path.
    if (!DumpFileName(szPath, ".info", &longest)) return -1;  // the longest name of the family
    // The cyclic restart passes the remembered path itself.
    if (szPath != m_szBase.data()) std::snprintf(m_szBase.data(), m_szBase.size(), "%s", szPath);
    m_nSaveType = nSaveType;
    m_nKeyInterval = nKeyInterval;
    m_nKeyCount = 0;
    const int r = m_tFiles.Open(m_szBase.data(), "");
    // Turned on even when Open returned -1; Write then skips each file that is not open.
    m_tFiles.SetOn(true);
    return r;
}

void CCyclicRawDump::Write(const tagRawData& raw) {
    if (!m_tFiles.IsOn()) return;
    // Only save type 1 counts, and only key frames (frame type 0 in the low seven bits). Switch
    // resets the count to 0, so the key frame that begins a set is not counted. With interval 2,
    // each set begun here holds three key frames, and the fourth begins the next set.
    if (m_nSaveType == 1 && (raw.video.m_byFrameType & 0x7F) == 0 && ++m_nKeyCount > m_nKeyInterval) {
        // A new file set, begun by this key frame.
        m_tFiles.Close();
        // Close first makes OpenIfClosed create the files again, emptying the earlier set's files
        // under the same names.
        Switch(m_szBase.data(), 1, m_nSaveType, m_nKeyInterval);
    }
    // The record is always written with its video view.
    m_tFiles.Write(raw, true);
}

int CFrameDump::Open(const char* szBase, const char* szDataSuffix, const char* szInfoSuffix) {
    TName data, info;
    if (!DumpFileName(szBase, szDataSuffix, &data) || !DumpFileName(szBase, szInfoSuffix, &info)) return -1;
    if (!OpenIfClosed(m_pData, data) || !OpenIfClosed(m_pInfo, info)) return -1;
    return 0;
}

void CFrameDump::Close() {
    m_pData.reset();
    m_pInfo.reset();
}

// A missing file or a null pointer counts as success with nothing written; only a short fwrite
// returns false.
bool CFrameDump::WriteData(const void* p, std::size_t n, bool bFlush) {
    if (!m_pData || !p) return true;
    const bool bWhole = std::fwrite(p, 1, n, m_pData.get()) == n;
    if (bFlush) std::fflush(m_pData.get());
    return bWhole;
}

// True means the record was handed to an open file.
bool CFrameDump::WriteRecord(const __tVXFrameInfo& frame, bool bFlush) {
    if (!m_pInfo) return false;
    const TDumpFrameRecord rec = DumpFrameRecordOf(frame);
    std::fwrite(&rec, 1, sizeof rec, m_pInfo.get());
    if (bFlush) std::fflush(m_pInfo.get());
    return true;
}

int CCaptureDump::Switch(const char* szPath, BOOL32 bOn) {
    if (!szPath || !bOn) {
        m_pData.reset();
        m_pLen.reset();
        m_bOn = false;
        return 0;
    }
    TName data;
    // The data file is the path itself (empty suffix), and the length file's name is kept in
    // m_szLenName.
    if (!DumpFileName(szPath, "", &data) || !DumpFileName(szPath, ".txt", &m_szLenName)) return -1;
    const int r = OpenIfClosed(m_pData, data) && OpenIfClosed(m_pLen, m_szLenName) ? 0 : -1;
    // Turned on even when a file failed to open; Write skips any file that is not open.
    m_bOn = true;
    return r;
}

void CCaptureDump::Write(const void* p, u32 n) {
    if (!m_bOn) return;
    // A null p writes no bytes, but its length line still goes to .txt: n 100 adds "100".
    WriteFlushed(m_pData.get(), p, p ? n : 0);
    WriteLengthLine(m_pLen.get(), n);
}
