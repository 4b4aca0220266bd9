#pragma once
// The header objects of an ASF file and the Simple Index Object. Each has a
// set operation (fills it from the writer's records), a write operation
// (serialises it through the cursor into the header buffer), a read
// operation (parses it from the cursor, which stands at the object's GUID)
// and a dump. Read and write answer 1 or 0; a read checks every count and
// length against the object's own size and the buffer before it copies.
#include <vector>

#include "asfobjectunit.h"
#include "vxmfile/vxmfileinterface.h"

struct TAsfSpreadAudio {
    u8 bySpan = 0;
    u16 wVirtualPacketLength = 0;
    u16 wVirtualChunkLength = 0;
    u16 wSilenceDataLength = 0;
    std::vector<u8> vSilenceData;
};

// Base of the header objects: the read bounds of the object being parsed.
class CVxvASFHeaderObjectBase : public CVxvASFObjectUnit {
public:
    BOOL32 ReadObject() override { return Read(); }
    virtual BOOL32 Read() = 0;

protected:
    // Reads GUID and size and notes where the object began. Fails for a
    // size below 24.
    BOOL32 ReadHead();
    // True when the object (by its size) and the buffer both hold n more bytes.
    bool Holds(u64 qwNeed) const;
    // Copies n bytes into v after Holds(n).
    BOOL32 GetVector(std::vector<u8>& v, u64 qwLength);
    // The memory print of an allocation, numbered by its call site.
    static void MemPrint(int nSite, const char* szFunction, u64 qwBytes);
    static void MemPrintShort(int nSite, u64 qwBytes);
    // The audio spread form of error-correction data of dwLength bytes.
    BOOL32 ReadSpreadAudio(TAsfSpreadAudio& t, u32 dwLength, const char* szMsg);
    // "<class>::DumpObject - Dumping Object Unit." and the GUID line.
    void DumpHead(const char* szClass) const;

    u64 m_qwReadStart = 0;  // buffer offset of the object's GUID
};

// ---- Stream Properties ----

struct TAsfAudioMedia {
    u16 wFormatTag = 0;
    u16 wChannels = 0;
    u32 dwSamplesPerSec = 0;
    u32 dwAvgBytesPerSec = 0;
    u16 wBlockAlign = 0;
    u16 wBitsPerSample = 0;
    u16 wCodecSpecificDataSize = 0;
    std::vector<u8> vCodecData;
};

struct TAsfVideoMedia {
    u32 dwEncodedWidth = 0;
    u32 dwEncodedHeight = 0;
    u8 byReservedFlags = 0;
    u16 wFormatDataSize = 0;
    // The bitmap information header.
    u32 dwHeaderSize = 0;
    u32 dwImageWidth = 0;
    u32 dwImageHeight = 0;
    u16 wReserved = 0;
    u16 wBitsPerPixelCount = 0;
    u32 dwCompressionId = 0;
    u32 dwImageSize = 0;
    u32 dwHorizontalPixelsPerMeter = 0;
    u32 dwVerticalPixelsPerMeter = 0;
    u32 dwColorsUsedCount = 0;
    u32 dwImportantColorsCount = 0;
    std::vector<u8> vCodecData;  // header size - 40 bytes
};


class CVxvASFStreamPropertiesObject : public CVxvASFHeaderObjectBase {
public:
    static constexpr u64 FIXED_SIZE = 78;
    enum class EForm { None, Audio, Video, Other };

    // 6 for a null or inconsistent record, else 0.
    u16 SetASFStreamPropertiesObject(const TVxmStreamProperty* ptRecord);
    BOOL32 WriteASFStreamPropertiesObject();
    BOOL32 Write() { return WriteASFStreamPropertiesObject(); }
    BOOL32 ReadASFStreamPropertiesObject();
    BOOL32 Read() override { return ReadASFStreamPropertiesObject(); }
    void DumpObject() override;
    void Reset();

    TVxvGUID m_tStreamType{};
    TVxvGUID m_tErrorCorrectionType{};
    u64 m_qwTimeOffset = 0;
    u32 m_dwTypeSpecificDataLength = 0;
    u32 m_dwErrorCorrectionDataLength = 0;
    u16 m_wFlags = 0;
    u32 m_dwReserved = 0;
    EForm m_eForm = EForm::None;
    TAsfAudioMedia m_tAudio;
    TAsfVideoMedia m_tVideo;
    std::vector<u8> m_vOtherTypeData;
    TAsfSpreadAudio m_tSpread;
    std::vector<u8> m_vErrorCorrectionData;  // as written or read (not spread)

};

// Reading only.
class CVxvASFErrorCorrectionObject : public CVxvASFHeaderObjectBase {
public:
    BOOL32 ReadASFErrorCorrectionObject();
    BOOL32 Read() override { return ReadASFErrorCorrectionObject(); }
    void DumpObject() override;
    void Reset();

    TVxvGUID m_tErrorCorrectionType{};
    u32 m_dwErrorCorrectionDataLength = 0;
    TAsfSpreadAudio m_tSpread;
    std::vector<u8> m_vErrorCorrectionData;
};

// ---- Index Parameters ----

struct TAsfIndexSpecifier {
    u16 wStreamNumber;
    u16 wIndexType;
};

class CVxvIndexParameterObject : public CVxvASFHeaderObjectBase {
public:
    BOOL32 Set(u16 wCount, const TAsfIndexSpecifier* ptSpecifiers);
    BOOL32 Write();
    BOOL32 Read() override;
    void Reset();

    u32 m_dwIndexEntryTimeInterval = 0;
    u16 m_wIndexSpecifiersCount = 0;
    std::vector<TAsfIndexSpecifier> m_vSpecifiers;  // as set; a read passes over them
};

// ---- Content Description ----

class CVxvASFContentDescriptionObject : public CVxvASFHeaderObjectBase {
public:
    BOOL32 Set(const TVxmContentDescription* ptRecord);
    BOOL32 Write();
    BOOL32 Read() override;
    void DumpObject() override;
    void Reset();

    // Title, author, copyright, description, rating; lengths in bytes.
    enum { TITLE, AUTHOR, COPYRIGHT, DESCRIPTION, RATING, COUNT };
    u16 m_awLength[COUNT] = {};
    std::vector<u8> m_avText[COUNT];
};

// ---- Padding ----

class CVxvASFPaddingObject : public CVxvASFHeaderObjectBase {
public:
    static constexpr u32 FIRST_SIZE = 1024;
    // Growth g of the other header objects since the first build: size 1024 - g.
    // 0 for a growth beyond 1000.
    BOOL32 SetASFPaddingObject(u32 dwGrowth);
    BOOL32 Write();
    BOOL32 ReadASFPaddingObject();
    BOOL32 Read() override { return ReadASFPaddingObject(); }
    void DumpObject() override;
    void Reset();

    std::vector<u8> m_vPaddingData;
};

// ---- Simple Index ----

#pragma pack(push, 1)
struct TAsfIndexEntry {
    u32 dwPacketNumber;
    u16 wPacketCount;
};
#pragma pack(pop)
static_assert(sizeof(TAsfIndexEntry) == 6);

class CVxvASFSimpleIndexObject : public CVxvASFHeaderObjectBase {
public:
    static constexpr u64 FIXED_SIZE = 56;
    static constexpr u32 READ_BUFFER = 131128;

    // The table stays the caller's; it must outlive the writes.
    BOOL32 Set(const TVxvGUID* ptFileId, u32 dwEntryBytes, u32 dwEntryCount, u32 dwMaxPacketCount,
               const TAsfIndexEntry* ptEntries);
    // Writes the object to the write file: 1 when both writes succeeded.
    BOOL32 Write();
    // Reads the object at a position of the read file: 0, 9 or 10.
    u16 ReadSimpleIndexObject(u64 qwPosition);
    // Parses a whole object from memory into an owned table.
    BOOL32 PraseIndexRawData(const u8* pbyData, u64 qwLength);
    BOOL32 Read() override;
    void DumpObject() override;
    void Reset();
    // 0 with the packet number of the entry of the time; 3 when there are none.
    u16 LookupByTime(u32 dwMs, u32* pdwPacketNumber) const;

    TVxvGUID m_tFileId{};
    u64 m_qwIndexEntryTimeInterval = 0;
    u32 m_dwMaximumPacketCount = 0;
    u32 m_dwIndexEntriesCount = 0;
    const TAsfIndexEntry* Entries() const { return m_bOwned ? m_vOwned.data() : m_ptEntries; }

private:
    const TAsfIndexEntry* m_ptEntries = nullptr;  // the caller's table after Set
    std::vector<TAsfIndexEntry> m_vOwned;         // the table after a read
    bool m_bOwned = false;
    std::vector<u8> m_vReadBuffer;
};

// ---- Header Extension ----

class CVxvASFHeaderExtensionObject : public CVxvASFHeaderObjectBase {
public:
    BOOL32 Set();
    BOOL32 Write();
    BOOL32 ReadASFHeaderExtensionObject();
    BOOL32 Read() override { return ReadASFHeaderExtensionObject(); }
    void DumpObject() override;
    void Reset();

    TVxvGUID m_tReservedField1{};
    u16 m_wReservedField2 = 0;
    u32 m_dwHeaderExtensionDataSize = 0;
    std::vector<u8> m_vData;
};

// ---- user information (the system's own object) ----

struct TAsfUserFrameInfo {
    u32 dwStreamNum;
    u32 dwFrameRate;
    u32 dwSampleCount;
};
static_assert(sizeof(TAsfUserFrameInfo) == 12);

class CVxvASFUserInfoObject : public CVxvASFHeaderObjectBase {
public:
    BOOL32 Set(const TAsfUserFrameInfo* ptRecords, u16 wCount);
    BOOL32 Write();
    BOOL32 Read() override;
    void DumpObject() override;
    void Reset();
    // Of the first record of the stream number's low 8 bits; 0 when none.
    u32 FrameRate(u32 dwStreamNumber) const;
    u32 SampleCount(u32 dwStreamNumber) const;

    u32 m_dwVersion = 0;
    u32 m_dwCount = 0;
    std::vector<TAsfUserFrameInfo> m_vRecords;
};

// ---- File Properties ----

class CVxvASFFilePropertiesObject : public CVxvASFHeaderObjectBase {
public:
    static constexpr u64 SIZE = 104;
    // bBroadcast: the file is still being written. The File ID is drawn once
    // per object life (and after Reset).
    BOOL32 Set(const TVxmFileInfo* ptInfo, BOOL32 bBroadcast, u32 dwMaximumBitrate);
    BOOL32 Write();
    BOOL32 Read() override;
    void DumpObject() override;
    void Reset();

    TVxvGUID m_tFileId{};
    u64 m_qwFileSize = 0;
    u64 m_qwCreationDate = 0;  // 100 ns since 1601-01-01, UTC
    u64 m_qwDataPacketsCount = 0;
    u64 m_qwPlayDuration = 0;
    u64 m_qwSendDuration = 0;
    u64 m_qwPreroll = 0;
    u32 m_dwFlags = 0;
    u32 m_dwMinimumDataPacketSize = 0;
    u32 m_dwMaximumDataPacketSize = 0;
    u32 m_dwMaximumBitrate = 0;
    bool m_bNewFileId = true;
};
// The current time as an ASF date: 100 ns units since 1601-01-01, UTC.
u64 AsfNowFileTime();

// ---- Stream Bitrate Properties ----

#pragma pack(push, 1)
struct TAsfBitrateRecord {
    u16 wFlags;  // the stream number
    u32 dwAverageBitrate;
};
#pragma pack(pop)
static_assert(sizeof(TAsfBitrateRecord) == 6);

class CVxvASFStreamBitratePropertiesObject : public CVxvASFHeaderObjectBase {
public:
    BOOL32 SetASFStreamBitratePropertiesObject(const TAsfBitrateRecord* ptRecords, u16 wCount);
    BOOL32 Write();
    BOOL32 ReadASFStreamBitratePropertiesObject();
    BOOL32 Read() override { return ReadASFStreamBitratePropertiesObject(); }
    void DumpObject() override;
    void Reset();

    u16 m_wCount = 0;
    std::vector<TAsfBitrateRecord> m_vRecords;
};
