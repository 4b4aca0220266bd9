#pragma once
// One ASF file: its header objects, data object and simple index, its file
// handle and the optional record-file header. The writing side lives in
// asffile.cpp, the reading side in asffileread.cpp; the file layout is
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

    // ---- reading ----
    // Opens the file for reading: the record-file header when ptHeader is
    // given (the record comes back filled), the header walk, the data
    // object's header and the simple index. 1 fopen failed; 2 not ASF or a
    // mandatory object missing; 6 null path; 9 no memory; 10 the header
    // could not be read; 19 a short read of the record header; 20 no valid
    // record header; else 0.
    u16 ReadOpen(const char* szPath, u16 wPrintLevel, TQejFileHeader* ptHeader);
    // Walks the Header Object (at most 61 objects), every object kept inside
    // the header.
    u16 ReadHeaderObject();
    bool HeaderRead() const { return m_bHeaderRead; }
    bool ReadOpened() const { return m_pFile != nullptr && m_bHeaderRead; }
    // The file information; the stream counts are filled as well.
    TVxmFileInfo FileInfo() const;
    u16 StreamCount() const { return static_cast<u16>(m_vStreams.size()); }
    u32 HeaderObjectCount() const { return m_dwHeaderObjects; }
    u16 GetStreamInfo(u8 byIndex, u16* pwType, u32* pdwErrorCorrectionDataLength, u32* pdwCodecDataSize) const;
    u16 GetStreamProperty(u8 byIndex, TVxmStreamProperty* ptProperty) const;
    u16 GetErrorCorrectionType(u16* pwType) const;
    u16 GetErrorCorrectionDataLength(u32* pdwLength) const;
    u16 GetErrorCorrectionData(u8* pbyBuffer, u32 dwLength) const;
    u16 GetContentDescriptionLength(u16* pwTitle, u16* pwAuthor, u16* pwCopyright, u16* pwDescription) const;
    u16 GetContentDescription(TVxmContentDescription* ptDescription) const;
    void DumpTableOfContents();

    // ---- positioning and frames ----
    // The packet to start from for a time in ms (the simple index, or packet
    // 0 for a broadcast file or one without an index); *pdwMs becomes the
    // time of that index entry's start when an index is used.
    u32 StartPacket(u32* pdwMs) const;
    // Drops what was read ahead and continues at the packet.
    u16 SeekPacket(u32 dwPacket);
    // Finds the next frame of one of the file's streams: its stream, object
    // number, time and key flag. 5 at the end of the data.
    u16 NextFrameTime();
    // Reads the next frame into the frame record. A frame that does not fit
    // the 2 MiB buffer is delivered empty.
    u16 ReadNextFrame();
    TVxmFrameData* Frame() { return &m_tFrame; }
    u32 NextTime() const { return m_dwNextFrameTime; }
    bool NextIsKey() const { return m_bNextKey; }
    u8 NextStream() const { return m_byLastStreamNum; }
    u32 NextObject() const { return m_dwLastFrameNum; }

    // What the tests look at.
    u64 HeaderSize() const { return m_qwHeaderSize; }
    u64 RecordHeaderLength() const { return m_qwRecordLength; }
    const CVxvASFDataObject& DataObject() const { return m_tData; }

private:
    u16 WriteHeadObjectLocked();
    u16 SetStreamProperty(TAsfStreamRecord& r, const TVxmStreamProperty& p);
    void FillStreamNumbers();
    void WriteSimpleIndexObjects();
    u16 ReadRecordHeader(TQejFileHeader* ptHeader);
    u16 ReadOneHeaderObject(u32 dwGuid, u64 qwAt);
    u16 GetStreamPropertyFromStreamPropertyObject(const CVxvASFStreamPropertiesObject& o, u64 qwAt,
                                                  TAsfStreamRecord* pRecord);
    bool HasStream(u8 byNumber) const;
    u16 IndexPacket(u32 dwMs, u32* pdwPacket) const;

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

    // ---- reading: the objects found by the header walk ----
    bool m_bHeaderRead = false;
    bool m_bHasFileProperties = false;
    bool m_bHasStreamProperties = false;
    bool m_bHasExtension = false;
    bool m_bHasErrorCorrection = false;
    bool m_bHasContent = false;
    bool m_bHasBitrate = false;
    bool m_bHasIndex = false;
    CVxvASFErrorCorrectionObject m_tErrorCorrection;
    std::vector<u8> m_vErrorCorrectionData;  // the Error Correction Object's data as it stands
    // The frame record and its 2 MiB buffer.
    TVxmFrameData m_tFrame{};
    std::unique_ptr<u8[]> m_pbyFrameBuffer;
    // The next frame to read; valid after NextFrameTime.
    bool m_bNextValid = false;
    u8 m_byLastStreamNum = 0;
    u32 m_dwLastFrameNum = 0;
    u32 m_dwNextFrameTime = 0;
    bool m_bNextKey = false;
};
