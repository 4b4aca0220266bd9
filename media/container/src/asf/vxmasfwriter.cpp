// The ASF file writer: a locked shell over one CVxvASFFile.
#include <new>

#include "asffile.h"
#include "asflib.h"
#include "platform/clock.h"
#include "vxmfile/vxmasf.h"
#include "zep/zeplog.h"

// Wraps one CVxvASFFile for writing and guards every call with m_lock. The first Open creates the
// file object, and later Opens reuse it after closing the previous recording. Each Open registers
// the object with AsfLib, and each close or the destructor removes it. The calls run in this
// order: Open, AddStream, BeginWriting, WriteSample repeated, EndWriting, then Close. Check makes
// each writing call refuse to run until the library is started and a file is open.
CVxvASFFileWriter::CVxvASFFileWriter() = default;

// Takes the lock so that destruction cannot overlap a call in flight, then unregisters and closes
// the file as CloseLocked does.
CVxvASFFileWriter::~CVxvASFFileWriter() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pFile) {
        AsfLib().RemoveFile(m_pFile.get());
        m_pFile->Close();
    }
}

// With bOpen false, only a file object is required, so SetPrintLevel and PrintWriteState still
// work after Close. Before the first Open they return ASF_ERR_NULL.
u16 CVxvASFFileWriter::Check(bool bOpen) const {
    if (!AsfLib().Started()) return ASF_ERR_NOT_STARTED;
    if (!m_pFile) {
        ZepPrintf(TRUE, FALSE, "argument [%s] pointer is null\n", "asf file in writer");
        return ASF_ERR_NULL;
    }
    if (bOpen && !m_bOpened) return ASF_ERR_NOT_OPENED;
    return ASF_OK;
}

u16 CVxvASFFileWriter::Open(const char* szPath, void* pHeader, u32 dwCreationTime) {
    if (!AsfLib().Started()) return ASF_ERR_NOT_STARTED;
    if (!szPath) {
        ZepPrintf(TRUE, FALSE, "argument [%s] pointer is null\n", "filename in file writer");
        return ASF_ERR_NULL;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // Ends any recording already in progress, so a second Open never leaves the previous file
    // registered or open.
    CloseLocked();
    if (!m_pFile) {
        // The nothrow form turns a failed allocation into ASF_ERR_NO_MEMORY instead of an
        // exception.
        m_pFile.reset(new (std::nothrow) CVxvASFFile);
        if (!m_pFile) return ASF_ERR_NO_MEMORY;
        if (AsfLib().MemPrint())
            ZepPrintf(TRUE, FALSE, "[asflib 75 ] class CVxvASFFile new *** mem: %d at tick:%d\n",
                      static_cast<int>(sizeof(CVxvASFFile)), static_cast<int>(plat::TickCount32()));
    }
    AsfLib().AddFile(szPath, m_pFile.get());
    // Uses the print level stored by an earlier SetPrintLevel, which is why that level outlives
    // Close. Open's result is this call's code.
    const u16 w = m_pFile->WriteOpen(szPath, m_wPrintLevel, static_cast<const TQejFileHeader*>(pHeader));
    m_bOpened = true;
    // Fills in only the creation time; every other field stays zero until SetFileInfo replaces the
    // whole record.
    TVxmFileInfo tInfo{};
    tInfo.m_qwCreationTime = dwCreationTime;
    m_pFile->SetFileInfo(tInfo);
    return w;
}

u16 CVxvASFFileWriter::AddStream(TVxmStreamProperty* ptProperty) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(true)) return w;
    return m_pFile->AddStream(ptProperty);
}

u16 CVxvASFFileWriter::BeginWriting() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(true)) return w;
    // The header object must be written before writing begins. If it fails, BeginWriting is never
    // reached.
    if (const u16 w = m_pFile->WriteHeadObject()) return w;
    return m_pFile->BeginWriting();
}

u16 CVxvASFFileWriter::WriteSample(u8 byStreamNumber, const u8* pbyData, u32 dwSize, u32 dwKeyFrame, u32 dwTimeMs,
                                   u32 dwDurationMs, u32* pdwPosition) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(true)) return w;
    return m_pFile->WriteSample(byStreamNumber, pbyData, dwSize, dwKeyFrame, dwTimeMs, dwDurationMs, pdwPosition);
}

u16 CVxvASFFileWriter::EndWriting() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(true)) return w;
    return m_pFile->EndWriting();
}

// Always returns ASF_OK. Without a file object it only clears the opened flag, so Close before any
// Open succeeds.
u16 CVxvASFFileWriter::CloseLocked() {
    if (m_pFile) {
        AsfLib().RemoveFile(m_pFile.get());
        m_pFile->Close();
    }
    m_bOpened = false;
    return ASF_OK;
}

u16 CVxvASFFileWriter::Close() {
    if (!AsfLib().Started()) return ASF_ERR_NOT_STARTED;
    std::lock_guard<std::mutex> lock(m_lock);
    return CloseLocked();
}

u16 CVxvASFFileWriter::SetFileInfo(TVxmFileInfo* ptInfo) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(true)) return w;
    // Check runs first, so an unopened writer reports that state rather than a null argument.
    if (!ptInfo) return ASF_ERR_PARAM;
    m_pFile->SetFileInfo(*ptInfo);
    return ASF_OK;
}

u16 CVxvASFFileWriter::SetContentDescription(TVxmContentDescription* ptDescription) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(true)) return w;
    return m_pFile->SetContentDescriptionProperty(ptDescription);
}

u16 CVxvASFFileWriter::SetIndexFlag(u16 wFlag) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(true)) return w;
    m_pFile->SetIndexFlag(wFlag);
    return ASF_OK;
}

u16 CVxvASFFileWriter::SetPrintLevel(u16 wLevel) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(false)) return w;
    m_wPrintLevel = wLevel;
    m_pFile->ApplyPrintLevel(wLevel);
    return ASF_OK;
}

const char* CVxvASFFileWriter::GetErrorText(u16 wCode) { return AsfErrorText(wCode); }

// Neither takes the lock nor calls Check, so it works before Open and even when the library is not
// started.
u16 CVxvASFFileWriter::HexDump(const u8* pbyData, u32 dwLength) {
    AsfHexDump(pbyData, dwLength);
    return ASF_OK;
}

u16 CVxvASFFileWriter::PrintWriteState() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (const u16 w = Check(false)) return w;
    m_pFile->PrintWriteState();
    return ASF_OK;
}
