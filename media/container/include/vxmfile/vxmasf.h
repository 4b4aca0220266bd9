#pragma once
// The ASF recording writer behind IVxmFileWriter, and the record-file header
// that may stand in front of the ASF content.
#include <cstddef>
#include <memory>

#include "vxmfile/vxmfileinterface.h"
#include "vxmfile/vxmmp4writer.h"

// The record-file header, exchanged with the caller as 1040 bytes. Its first
// 12 bytes and then m_wExtensionLength bytes of the extension go to the file
// in host order (little-endian on the target); the ASF header starts at
// m_wHeaderLength, which must be 12 + m_wExtensionLength.
struct TQejFileHeader {
    char m_achMagic[4];         // 0    "QEJF"
    u16 m_wVersion;             // 4    1
    u16 m_wHeaderLength;        // 6    12 + extension length
    u16 m_wReserved;            // 8    written unchanged
    u16 m_wDecoderId;           // 10   3
    u16 m_wExtensionLength;     // 12   at most 1024; not written
    u16 m_wReserved2;           // 14   not written
    u8 m_abyExtension[1024];    // 16   opaque to the library
};
static_assert(sizeof(TQejFileHeader) == 1040);
static_assert(offsetof(TQejFileHeader, m_wHeaderLength) == 6);
static_assert(offsetof(TQejFileHeader, m_wDecoderId) == 10);
static_assert(offsetof(TQejFileHeader, m_wExtensionLength) == 12);
static_assert(offsetof(TQejFileHeader, m_abyExtension) == 16);

class CVxvASFFile;

// One recording into an ASF file: Open, BeginWriting and AddStream (in
// either order), WriteSample per frame, EndWriting, Close. A recording that
// is never ended stays readable: its header keeps the broadcast flag, and
// its packets are counted from the file length.
//
// Results are the ASF library's codes (AsfErrorText): 24 while the ASF
// library is not started, 15 before the first Open, 3 when not open.
class CVxvASFFileWriter final : public CVxmBaseFileWriter {
public:
    CVxvASFFileWriter();
    ~CVxvASFFileWriter() override;

    // pHeader: a TQejFileHeader or null. dwCreationTime: the creation time
    // stored in the header (0: now).
    u16 Open(const char* szPath, void* pHeader, u32 dwCreationTime) override;
    // Video compression ids "VXH4", "VXM4", "VXH5" become "H264", "XVID",
    // "H265" in the caller's record, audio format tag 41222 becomes 255.
    // Stream numbers 1..63; a number already added replaces its properties.
    u16 AddStream(TVxmStreamProperty* ptProperty) override;
    u16 BeginWriting() override;
    u16 WriteSample(u8 byStreamNumber, const u8* pbyData, u32 dwSize, u32 dwKeyFrame, u32 dwTimeMs,
                    u32 dwDurationMs, u32* pdwPosition) override;
    u16 EndWriting() override;
    u16 Close() override;
    u16 SetFileInfo(TVxmFileInfo* ptInfo) override;
    // Lengths in bytes (UTF-16LE text).
    u16 SetContentDescription(TVxmContentDescription* ptDescription) override;
    u16 SetIndexFlag(u16 wFlag) override;
    u16 SetPrintLevel(u16 wLevel) override;
    const char* GetErrorText(u16 wCode) override;
    u16 HexDump(const u8* pbyData, u32 dwLength) override;
    u16 PrintWriteState() override;

private:
    // 24, 15 or 3 when the operation cannot run, else 0.
    u16 Check(bool bOpen) const;
    u16 CloseLocked();

    // Guarded by m_lock.
    bool m_bOpened = false;
    std::unique_ptr<CVxvASFFile> m_pFile;  // made by the first Open
    u16 m_wPrintLevel = 900;
};
