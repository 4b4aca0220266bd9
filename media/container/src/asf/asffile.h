#pragma once
// One ASF file: its header objects, data object and simple index, its file
// handle and the optional record-file header. This is the writing side; the
// file layout is
//   record-file header (R bytes, optional) | Header Object (H bytes) |
//   Data Object header (50) | packets (8000 each) | Simple Index Objects.
// H is fixed at the first header write: streams added later shrink the
// Padding Object, so the data object never moves.
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "asfdataobject.h"
#include "asfheaderobjects.h"
#include "asflib.h"
#include "asfobjectunit.h"
#include "vxmfile/vxmasf.h"

// A stream as the file keeps it: the caller's record with its own copies of
// the codec-specific and error-correction data.
struct TAsfStreamRecord {
    TVxmStreamProperty tProperty{};
    std::vector<u8> vCodecData;
    std::vector<u8> vErrorCorrectionData;
    u8 byPosition = 0;
};

class CVxvASFFile : public CVxvASFObjectUnit, public IAsfDebugFile {
public:
    static constexpr u32 HEADER_RESERVE = 1054;  // Header Object header and first Padding Object
    static constexpr u32 MAX_STREAMS = 128;

    CVxvASFFile();
    ~CVxvASFFile() override;

    // 6 null path or a header record whose lengths disagree; 13 fopen failed;
    // 19 a short write of the record header; else 0.
    u16 WriteOpen(const char* szPath, u16 wPrintLevel, const TQejFileHeader* ptHeader);
    u16 AddStream(TVxmStreamProperty* ptProperty);
    u16 SetContentDescriptionProperty(const TVxmContentDescription* ptDescription);
    u16 BeginWriting();
    u16 WriteSample(u8 byStream, const u8* pbyData, u32 dwSize, u32 dwKey, u32 dwTime, u32 dwDuration,
                    u32* pdwPosition);
    u16 EndWriting();
    // Builds the header objects and their sizes.
    u16 SetHeadObject();
    // Builds the header and writes it at R.
    u16 WriteHeadObject();
    // Flushes and closes the file and restores the constructed state.
    void Close();
    void SetFileInfo(const TVxmFileInfo& t) { m_tFileInfo = t; }
    void SetIndexFlag(u16 w) { m_wGenerateIndex = w; }
    void ApplyPrintLevel(u16 wLevel);
    void PrintWriteState() const;

    // IAsfDebugFile
    void SetDebugLevel(int nLevel) override { m_nDebugLevel = nLevel; }
    int DebugLevel() const override { return m_nDebugLevel; }
    TAsfDebugInfo DebugInfo() const override;

    // What the tests look at.
    u64 HeaderSize() const { return m_qwHeaderSize; }
    u64 RecordHeaderLength() const { return m_qwRecordLength; }
    const CVxvASFDataObject& DataObject() const { return m_tData; }

private:
    u16 WriteHeadObjectLocked();
    u16 SetStreamProperty(TAsfStreamRecord& r, const TVxmStreamProperty& p);
    void FillStreamNumbers();
    void WriteSimpleIndexObjects();

    // Guarded by m_mtxFile (the file lock) in AddStream, BeginWriting,
    // WriteSample and EndWriting; the writer's lock guards the rest.
    std::mutex m_mtxFile;
    FILE* m_pFile = nullptr;  // owned: closed by Close
    TQejFileHeader m_tRecord{};
    u64 m_qwRecordLength = 0;  // R
    u64 m_qwHeaderSize = 0;    // H, 0 until the first build
    u32 m_dwHeaderObjects = 0;
    std::vector<u8> m_vHeader;
    TVxmFileInfo m_tFileInfo{};
    std::vector<std::unique_ptr<TAsfStreamRecord>> m_vStreams;  // in the order they were added
    u16 m_wAudioStreams = 0;
    u16 m_wVideoStreams = 0;
    std::vector<u8> m_avText[4];  // title, author, copyright, description
    u16 m_wGenerateIndex = 1;
    int m_nDebugLevel = 0;
    bool m_bWriteFinished = false;
    u32 m_dwMaxBitrate = 0;

    CVxvASFTopHeaderObject m_tTop;
    CVxvASFFilePropertiesObject m_tFileProperties;
    CVxvASFStreamPropertiesObject m_tStreamProperties;
    CVxvIndexParameterObject m_tIndexParameters;
    CVxvASFStreamBitratePropertiesObject m_tBitrate;
    CVxvASFUserInfoObject m_tUserInfo;
    CVxvASFHeaderExtensionObject m_tExtension;
    CVxvASFContentDescriptionObject m_tContent;
    CVxvASFPaddingObject m_tPadding;
    CVxvASFDataObject m_tData;
    CVxvASFSimpleIndexObject m_tSimpleIndex;
};
