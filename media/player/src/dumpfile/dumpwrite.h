#pragma once
// Writers of the debug dump files: the file families a dump switch opens and
// closes and the per-frame writes. They take no lock: the owner (the device
// proxy's dump lock, the re-encoder's dump lock) holds its own around every
// switch and write.
#include <array>
#include <cstdio>

#include "dumpfile/dumpread.h"

// The name of a dump file: base followed by suffix in a kDumpNameBytes
// buffer; false (with a log line) when it does not fit or base is null.
bool DumpFileName(const char* szBase, const char* szSuffix, std::array<char, kDumpNameBytes>* pName);

// One compressed stream family: BASE.dat, BASE.txt and BASE.info with a
// suffix after the base ("" or "2" for the second sound stream).
class CRawDump {
public:
    // Opens the files not open yet: 0, or -1 when one cannot be created (the
    // ones opened before stay open) or a name does not fit (nothing opened).
    int Open(const char* szBase, const char* szSuffix);
    void Close();
    bool IsOn() const { return m_bOn; }
    void SetOn(bool bOn) { m_bOn = bOn; }
    // Payload to .dat, "%d\n" to .txt, the record to .info, each flushed; a
    // file that is not open is skipped. bVideo picks the record's view.
    void Write(const tagRawData& raw, bool bVideo);

private:
    DumpFilePtr m_pDat, m_pTxt, m_pInfo;
    bool m_bOn = false;
};

// A compressed video family with the cyclic mode (save type 1): every key
// frame counts, and when the count exceeds the interval the files are made
// again empty under the remembered base path and the frame starts them.
class CCyclicRawDump {
public:
    // Off (bOn 0 or a null path) closes the files; on opens the files not
    // open, remembers the base path, save type and interval and restarts
    // the key-frame count. 0 or -1 (a path too long opens nothing).
    int Switch(const char* szPath, BOOL32 bOn, i32 nSaveType, i32 nKeyInterval);
    void Write(const tagRawData& raw);
    bool IsOn() const { return m_tFiles.IsOn(); }

private:
    CRawDump m_tFiles;
    std::array<char, kDumpNameBytes> m_szBase{};
    i32 m_nSaveType = 0;
    i32 m_nKeyInterval = 0;
    i32 m_nKeyCount = 0;
};

// One decoded family: the data file (pixels or sound) and its 64-byte
// records.
class CFrameDump {
public:
    // Opens the two files not open yet, named base + szDataSuffix and base +
    // szInfoSuffix: 0 or -1 (as CRawDump::Open).
    int Open(const char* szBase, const char* szDataSuffix, const char* szInfoSuffix);
    void Close();
    std::FILE* Data() const { return m_pData.get(); }
    std::FILE* Info() const { return m_pInfo.get(); }
    // n bytes to the data file, flushed when asked; false on a short write.
    bool WriteData(const void* p, std::size_t n, bool bFlush);
    // The frame's record to the .info file, flushed when asked; false when
    // the file is not open.
    bool WriteRecord(const __tVXFrameInfo& frame, bool bFlush);

private:
    DumpFilePtr m_pData, m_pInfo;
};

// The capture dump: the payloads to PATH, their lengths as lines to
// PATH.txt.
class CCaptureDump {
public:
    // 0 or -1 (a path too long opens nothing); off closes both.
    int Switch(const char* szPath, BOOL32 bOn);
    bool IsOn() const { return m_bOn; }
    void Write(const void* p, u32 n);

private:
    DumpFilePtr m_pData, m_pLen;
    std::array<char, kDumpNameBytes> m_szLenName{};
    bool m_bOn = false;
};
