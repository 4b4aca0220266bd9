// The ASF file's reading side: the record-file header, the header walk, the
// stream descriptions as the callers take them, positioning through the
// simple index and the frames in file order.
#include <algorithm>
#include <cstring>
#include <new>

#include "asffile.h"
#include "platform/clock.h"
#include "zep/zeplog.h"

namespace {

constexpr u16 kFormatTagIn = 41222;  // the callers' AAC tag
// The audio format tag as the file stores it. GetStreamProperty hands such streams to callers
// under kFormatTagIn instead.
constexpr u16 kFormatTagAac = 255;
// Upper bound on the objects the header walk visits, whatever the top header's object count says.
// The walk stops there even if header bytes remain.
constexpr u32 kMaxHeaderObjects = 61;
constexpr u32 kStreamOther = 7;  // a stream that is neither audio nor video

// What the file stores as a video compression id, and what callers take.
u32 CallerCompression(u32 dw) {
    // One stored compression code and the caller code it becomes.
    struct TMap {
        u32 from;
        u32 to;
    };
    static constexpr TMap kMap[] = {
        {VxmFourCC("H264"), VxmFourCC("VXH4")}, {VxmFourCC("h264"), VxmFourCC("VXH4")},
        {VxmFourCC("H265"), VxmFourCC("VXH5")}, {VxmFourCC("h265"), VxmFourCC("VXH5")},
        {VxmFourCC("SVAC"), VxmFourCC("SVAC")}, {VxmFourCC("svac"), VxmFourCC("SVAC")},
        {VxmFourCC("XVID"), VxmFourCC("VXM4")}, {VxmFourCC("xvid"), VxmFourCC("VXM4")},
    };
    // Linear search over the pairs. Both letter cases of a code map to one caller code, e.g.
    // "h264" and "H264" both give "VXH4".
    for (const TMap& m : kMap)
        if (m.from == dw) return m.to;
    // A code not in the table passes through unchanged.
    return dw;
}

// True when the library's print level is non-zero. It gates the open trace in ReadOpen.
bool LibPrint() { return AsfLib().PrintLevel() != 0; }

// Only logs an allocation size with its site number, and only when the library's memory printing
// is on. It allocates nothing itself.
void MemPrint(int nSite, const char* szWhere, u64 qwBytes) {
    if (AsfLib().MemPrint())
        ZepPrintf(TRUE, FALSE, "[asflib %02d ]%s ZepAllocMem mem: %d at tick:%d\n", nSite, szWhere,
                  static_cast<int>(qwBytes), static_cast<int>(plat::TickCount32()));
}

}  // namespace

// Reads the 12-byte record header that comes before the ASF header, checks its magic, version 1
// and decoder id 3, then reads any extension bytes that follow. On success it stores the header in
// m_tRecord and *ptHeader and sets m_qwRecordLength to the header length. ReadOpen uses that
// length as the offset of the ASF header.
u16 CVxvASFFile::ReadRecordHeader(TQejFileHeader* ptHeader) {
    u8 head[12];
    if (std::fread(head, 1, sizeof head, m_pFile) != sizeof head) {
        ZepPrintf(TRUE, FALSE, "file read fail\n");
        return ASF_ERR_UNKNOWN;
    }
    // Fields are copied one by one from the raw bytes, so struct padding and layout do not matter.
    // The integers are taken in host byte order.
    TQejFileHeader t{};
    std::memcpy(t.m_achMagic, head, 4);
    std::memcpy(&t.m_wVersion, head + 4, 2);
    std::memcpy(&t.m_wHeaderLength, head + 6, 2);
    std::memcpy(&t.m_wReserved, head + 8, 2);
    std::memcpy(&t.m_wDecoderId, head + 10, 2);
    if (std::memcmp(t.m_achMagic, "QEJF", 4) != 0) {
        ZepPrintf(TRUE, FALSE, "this is not qej file\n");
        return ASF_ERR_QEJ_FILE;
    }
    if (t.m_wVersion != 1) {
        ZepPrintf(TRUE, FALSE, "qej file version[%d] can't be analysed\n", t.m_wVersion);
        return ASF_ERR_QEJ_FILE;
    }
    if (t.m_wDecoderId != 3) {
        ZepPrintf(TRUE, FALSE, "it's not vaxo's record file, decoder id[%d]\n", t.m_wDecoderId);
        return ASF_ERR_QEJ_FILE;
    }
    // A header length below its own 12 bytes would put the ASF header
    // inside the record.
    if (t.m_wHeaderLength < sizeof head) {
        ZepPrintf(TRUE, FALSE, "qej file header length[%d] too short\n", t.m_wHeaderLength);
        return ASF_ERR_QEJ_FILE;
    }
    // Bytes past the fixed 12, e.g. a header length of 40 gives 28 extension bytes read into
    // m_abyExtension.
    const u32 dwExtension = t.m_wHeaderLength - 12u;
    // Over 1023 the extension is neither stored nor read and m_wExtensionLength stays 0.
    // m_qwRecordLength still takes the full header length, so the ASF header is still looked for
    // past it.
    if (dwExtension > 1023) {
        ZepPrintf(TRUE, FALSE, "qej file ext data more than 1024 bytes\n");
    } else {
        t.m_wExtensionLength = static_cast<u16>(dwExtension);
        if (dwExtension && std::fread(t.m_abyExtension, 1, dwExtension, m_pFile) != dwExtension) {
            ZepPrintf(TRUE, FALSE, "read file fail\n");
            return ASF_ERR_UNKNOWN;
        }
    }
    // Record state is committed only after every check and read has passed. A failure leaves
    // m_tRecord and m_qwRecordLength as they were.
    m_tRecord = t;
    *ptHeader = t;
    m_qwRecordLength = t.m_wHeaderLength;
    return ASF_OK;
}

// Opens szPath and parses it up to the first frame: the optional record header (only when ptHeader
// is given), the ASF top header object, the header objects, the data object header and the simple
// index. Every failure after fopen goes through fail, which closes the file again, so the object
// is never left half open.
u16 CVxvASFFile::ReadOpen(const char* szPath, u16 wPrintLevel, TQejFileHeader* ptHeader) {
    if (!szPath) {
        ZepPrintf(TRUE, FALSE, "file name pointer to read open is null in CVxvASFFile\n");
        return ASF_ERR_PARAM;
    }
    // Any file already open on this object is closed first.
    Close();
    m_pFile = std::fopen(szPath, "rb");
    if (LibPrint())
        ZepPrintf(TRUE, FALSE, "asf reader open file:[%s], file desc:[0x%x]\n", szPath,
                  m_pFile ? static_cast<unsigned>(::fileno(m_pFile)) : 0u);
    if (!m_pFile) {
        ZepPrintf(TRUE, FALSE, "fopen %s return error in CVxvASFFile\n", szPath);
        return ASF_ERR_OPEN;
    }
    m_pReadFile = m_pFile;
    ApplyPrintLevel(wPrintLevel);
    auto fail = [this](u16 w) {
        Close();
        return w;
    };
    // Without ptHeader no record header is read, and the ASF header is looked for at whatever
    // offset m_qwRecordLength holds.
    if (ptHeader)
        if (const u16 w = ReadRecordHeader(ptHeader)) return fail(w);

    // The top header object starts right after the record header.
    m_tTop.SetFilePosition(m_pFile, m_qwRecordLength);
    // The reserved bytes must hold 1 and 2. A header GUID with other reserved values is still
    // rejected.
    if (!m_tTop.ReadObject() || m_tTop.m_tGuid != AsfGuid(ASF_GUID_HEADER) || m_tTop.m_byReserved1 != 1 ||
        m_tTop.m_byReserved2 != 2) {
        // The "not ASF" line prints only for a wrong GUID. The general message prints for every
        // failure of this check.
        if (m_tTop.m_tGuid != AsfGuid(ASF_GUID_HEADER)) ZepPrintf(TRUE, FALSE, "The file is not ASF!\n");
        ZepPrintf(TRUE, FALSE,
                  "[asflib] the file to open is not asf series,please enter a valid file---CVxvASFFile\n");
        return fail(ASF_ERR_INVALID_FILE);
    }
    m_tTop.DumpObject();
    // The header size bounds the walk in ReadHeaderObject. Added to the record length, it also
    // gives the data object's offset.
    m_qwHeaderSize = m_tTop.m_qwObjectSize;
    m_dwHeaderObjects = m_tTop.m_dwNumberOfHeaderObjects;

    u16 w = ReadHeaderObject();
    // The data object follows the header. Its read takes the broadcast flag and maximum packet
    // size from File Properties, so ReadHeaderObject must succeed first.
    if (w == ASF_OK)
        w = m_tData.ReadHeader(m_pFile, m_qwRecordLength + m_qwHeaderSize, (m_tFileInfo.m_dwFlags & 1) ? TRUE : FALSE,
                               m_tFileInfo.m_dwMaxPacketSize);
    if (w) {
        ZepPrintf(TRUE, FALSE, "[asflib] invalid asf file\n");
        return fail(w);
    }
    m_tData.DumpObject();
    m_tSimpleIndex.m_pReadFile = m_pFile;
    // Broadcast files get no index. Otherwise the simple index is read at record + header + data
    // sizes, e.g. record 12, header 5000 and data 100000 put it at 105012.
    if (m_tData.m_bBroadcast ||
        m_tSimpleIndex.ReadSimpleIndexObject(m_qwRecordLength + m_qwHeaderSize + m_tData.m_qwObjectSize) != ASF_OK) {
        // Played without an index: seeks start at the first packet.
        ZepPrintf(TRUE, FALSE, "[asffile]readopen: readsimpleindexobject fail\n");
        // A failed index read does not fail the open. Reset clears the index and m_bHasIndex is
        // not set here, so IndexPacket reports no index.
        m_tSimpleIndex.Reset();
    } else {
        m_bHasIndex = true;
        m_tSimpleIndex.DumpObject();
    }

    MemPrint(8, "ReadOpen", sizeof(TVxmFrameData));
    MemPrint(9, "ReadOpen", CVxvASFDataObject::MAX_SAMPLE);
    // One MAX_SAMPLE-byte buffer holds every frame ReadNextFrame delivers. Nothrow new turns an
    // allocation failure into ASF_ERR_NO_MEMORY instead of an exception.
    m_pbyFrameBuffer.reset(new (std::nothrow) u8[CVxvASFDataObject::MAX_SAMPLE]);
    if (!m_pbyFrameBuffer) {
        ZepPrintf(TRUE, FALSE, "[asffile]alloc mem for m_pStreamDataPayload fail!\n");
        return fail(ASF_ERR_NO_MEMORY);
    }
    // The frame descriptor starts cleared and pointed at the buffer. ReadNextFrame points it there
    // again before each read.
    m_tFrame = {};
    m_tFrame.m_pbyFrame = m_pbyFrameBuffer.get();
    return ASF_OK;
}

// Reads the whole header object into m_vHeader and walks its child objects in order, handing each
// known one to ReadOneHeaderObject. The walk ends at the first unknown GUID, after
// kMaxHeaderObjects objects, or when under 24 bytes remain. File Properties, Stream Properties and
// Header Extension must then all have been seen.
u16 CVxvASFFile::ReadHeaderObject() {
    // The whole header must lie in the file before it is read into memory.
    const std::int64_t nLength = FileLength(m_pFile);
    // The subtraction is clamped so that a record length past the file end gives zero room instead
    // of wrapping. E.g. a 10000-byte file with a 12-byte record allows a header of at most 9988
    // bytes.
    if (nLength < 0 || m_qwHeaderSize < CVxvASFTopHeaderObject::SIZE ||
        m_qwHeaderSize > static_cast<u64>(nLength) - std::min<u64>(m_qwRecordLength, static_cast<u64>(nLength))) {
        ZepPrintf(TRUE, FALSE, "[asffile]header object size [%llu] does not fit the file\n",
                  static_cast<unsigned long long>(m_qwHeaderSize));
        return ASF_ERR_INVALID_FILE;
    }
    MemPrint(10, "ReadHeaderObject", m_qwHeaderSize);
    try {
        // assign may throw bad_alloc for a large declared size, which is mapped to
        // ASF_ERR_NO_MEMORY.
        m_vHeader.assign(m_qwHeaderSize, 0);
    } catch (const std::bad_alloc&) {
        ZepPrintf(TRUE, FALSE, "[asffile]alloc mem for m_pHeadobject fail\n");
        return ASF_ERR_NO_MEMORY;
    }
    // The top object read has moved the file position, so the code seeks back to the header start
    // before reading it whole.
    if (FSeek(SEEK_SET, m_pFile, m_qwRecordLength) == -1 ||
        std::fread(m_vHeader.data(), 1, m_vHeader.size(), m_pFile) != m_vHeader.size()) {
        m_vHeader.clear();
        return ASF_ERR_READ;
    }
    // Stream records and counters start empty, so a repeated walk does not add to an earlier
    // one's.
    m_vStreams.clear();
    m_wAudioStreams = m_wVideoStreams = 0;
    u64 at = CVxvASFTopHeaderObject::SIZE;
    // 24 bytes is the GUID plus 64-bit size that every object begins with. A shorter tail is not
    // parsed.
    for (u32 n = 0; n < kMaxHeaderObjects && at + 24 <= m_qwHeaderSize; ++n) {
        CVxvASFObjectUnit cur;
        // The cursor reads the in-memory copy from offset at. Only the GUID and size are taken
        // here.
        cur.AttachBuffer(static_cast<const u8*>(m_vHeader.data()), at, m_qwHeaderSize);
        TVxvGUID g{};
        u64 qwSize = 0;
        cur.GetGUID(&g);
        cur.GetU64(&qwSize);
        u32 idx = ASF_GUID_COUNT;
        AsfGuidLookup(&g, &idx);
        // An unknown GUID ends the walk without error, and objects after it are not read.
        if (idx >= ASF_GUID_COUNT) break;
        // An object must lie inside the header: the walk never leaves it.
        if (qwSize < 24 || qwSize > m_qwHeaderSize - at) {
            ZepPrintf(TRUE, FALSE, "[asffile]header object [%s] of size [%llu] at [%llu] passes the header end\n",
                      AsfGuidName(idx), static_cast<unsigned long long>(qwSize), static_cast<unsigned long long>(at));
            return ASF_ERR_INVALID_FILE;
        }
        if (const u16 w = ReadOneHeaderObject(idx, at)) return w;
        // Advances by the declared size, which may exceed what the object's parser consumed.
        at += qwSize;
    }
    // Content, bitrate, error correction and the rest are optional. Only these three are required.
    if (!m_bHasFileProperties || !m_bHasStreamProperties || !m_bHasExtension) {
        ZepPrintf(TRUE, FALSE, "asf file error, not all mandatory header object in CvxvASFFile\n");
        return ASF_ERR_INVALID_FILE;
    }
    m_bHeaderRead = true;
    return ASF_OK;
}

// Parses the known object dwGuid at offset qwAt of m_vHeader into its member object and records
// what callers later read from it. A parse failure returns ASF_ERR_READ, which stops the walk and
// the open.
u16 CVxvASFFile::ReadOneHeaderObject(u32 dwGuid, u64 qwAt) {
    const u8* pb = m_vHeader.data();
    const u64 qwLen = m_qwHeaderSize;
    // Attaches the object to the shared header buffer, reads it, then detaches at once so no
    // object keeps a view of m_vHeader after this call. It dumps only on success.
    auto parse = [&](CVxvASFHeaderObjectBase& o) {
        const bool ok = o.AttachBuffer(pb, qwAt, qwLen) && o.Read();
        o.DetachBuffer();
        if (ok) o.DumpObject();
        return ok;
    };
    switch (dwGuid) {
    case ASF_GUID_FILE_PROPERTIES: {
        if (!parse(m_tFileProperties)) {
            ZepPrintf(TRUE, FALSE, "get file Property from object error in CVxvASFFile\n");
            return ASF_ERR_READ;
        }
        const CVxvASFFilePropertiesObject& f = m_tFileProperties;
        // These values fill m_tFileInfo, which FileInfo and StartPacket read. They also preset the
        // data object's packet size and broadcast flag before ReadOpen reads that object.
        m_tFileInfo.m_qwFileLength = f.m_qwFileSize;
        m_tFileInfo.m_qwCreationTime = f.m_qwCreationDate;
        m_tFileInfo.m_qwCount = f.m_qwDataPacketsCount;
        m_tFileInfo.m_qwPlayDuration = f.m_qwPlayDuration;
        m_tFileInfo.m_qwSendDuration = f.m_qwSendDuration;
        m_tFileInfo.m_qwPreroll = f.m_qwPreroll;
        m_tFileInfo.m_dwFlags = f.m_dwFlags & 1;  // the broadcast flag
        m_tFileInfo.m_dwMinPacketSize = f.m_dwMinimumDataPacketSize;
        m_tFileInfo.m_dwMaxPacketSize = f.m_dwMaximumDataPacketSize;
        m_tData.m_dwPacketSize = f.m_dwMaximumDataPacketSize;
        m_tData.m_bBroadcast = (f.m_dwFlags & 1) ? TRUE : FALSE;
        m_bHasFileProperties = true;
        return ASF_OK;
    }
    case ASF_GUID_STREAM_PROPERTIES: {
        // m_tStreamProperties is reused for every Stream Properties object, so each new record
        // copies what it needs from it now.
        if (!parse(m_tStreamProperties)) return ASF_ERR_READ;
        // At most MAX_STREAMS records are kept. One more fails the whole open.
        if (m_vStreams.size() >= MAX_STREAMS) return ASF_ERR_TOO_MANY_STREAMS;
        auto r = std::unique_ptr<TAsfStreamRecord>(new (std::nothrow) TAsfStreamRecord);
        if (!r) return ASF_ERR_NO_MEMORY;
        if (const u16 w = GetStreamPropertyFromStreamPropertyObject(m_tStreamProperties, qwAt, r.get())) {
            ZepPrintf(TRUE, FALSE, "GetStreamProperty from object error in CvxvASFFile\n");
            return w;
        }
        // byPosition is the record's index in m_vStreams, the same index callers pass to
        // GetStreamInfo and GetStreamProperty.
        r->byPosition = static_cast<u8>(m_vStreams.size());
        if (r->tProperty.m_wStreamType == VXM_STREAM_VIDEO) ++m_wVideoStreams;
        else if (r->tProperty.m_wStreamType == VXM_STREAM_AUDIO) ++m_wAudioStreams;
        m_vStreams.push_back(std::move(r));
        m_bHasStreamProperties = true;
        return ASF_OK;
    }
    case ASF_GUID_HEADER_EXTENSION:
        if (!parse(m_tExtension)) return ASF_ERR_READ;
        m_bHasExtension = true;
        return ASF_OK;
    case ASF_GUID_ERROR_CORRECTION: {
        if (!parse(m_tErrorCorrection)) return ASF_ERR_READ;
        // The data as it stands, after GUID, size, type and length.
        const u8* p = pb + qwAt + 44;
        m_vErrorCorrectionData.assign(p, p + m_tErrorCorrection.m_dwErrorCorrectionDataLength);
        m_bHasErrorCorrection = true;
        return ASF_OK;
    }
    case ASF_GUID_CONTENT_DESCRIPTION:
        if (!parse(m_tContent)) return ASF_ERR_READ;
        m_bHasContent = true;
        return ASF_OK;
    case ASF_GUID_STREAM_BITRATE:
        if (!parse(m_tBitrate)) return ASF_ERR_READ;
        m_bHasBitrate = true;
        return ASF_OK;
    case ASF_GUID_PADDING:
        return parse(m_tPadding) ? ASF_OK : ASF_ERR_READ;
    case ASF_GUID_INDEX_PARAMETERS:
        return parse(m_tIndexParameters) ? ASF_OK : ASF_ERR_READ;
    case ASF_GUID_USER_INFO:
        return parse(m_tUserInfo) ? ASF_OK : ASF_ERR_READ;
    // Other GUIDs that AsfGuidLookup knows are accepted unparsed, and the walk steps past them by
    // their size.
    default:
        return ASF_OK;  // known, not needed
    }
}

// Fills a stream record's caller-facing property from a parsed Stream Properties object located at
// qwAt. It copies the audio or video fields, the codec data and the error-correction bytes. Forms
// other than audio and video are kept with type kStreamOther, and their type-specific bytes serve
// as codec data.
u16 CVxvASFFile::GetStreamPropertyFromStreamPropertyObject(const CVxvASFStreamPropertiesObject& o, u64 qwAt,
                                                            TAsfStreamRecord* pRecord) {
    TVxmStreamProperty& p = pRecord->tProperty;
    p = {};
    // Bits 0-6 of the flags give the stream number and bit 15 the encrypted flag, e.g. flags
    // 0x8002 give stream 2, encrypted.
    p.m_byStreamNumber = static_cast<u8>(o.m_wFlags & 0x7F);
    p.m_dwReserved = (o.m_wFlags >> 15) & 1;  // encrypted content
    switch (o.m_eForm) {
    case CVxvASFStreamPropertiesObject::EForm::Audio: {
        const TAsfAudioMedia& a = o.m_tAudio;
        p.m_wStreamType = VXM_STREAM_AUDIO;
        p.m_tAudio.m_wFormatTag = a.wFormatTag;
        p.m_tAudio.m_wChannels = a.wChannels;
        p.m_tAudio.m_dwSamplesPerSec = a.dwSamplesPerSec;
        p.m_tAudio.m_dwAvgBytesPerSec = a.dwAvgBytesPerSec;
        p.m_tAudio.m_wBlockAlign = a.wBlockAlign;
        p.m_tAudio.m_wBitsPerSample = a.wBitsPerSample;
        p.m_tAudio.m_wCodecDataSize = a.wCodecSpecificDataSize;
        MemPrint(11, "GetStreamPropertyFromStreamPropertyObject", a.vCodecData.size());
        pRecord->vCodecData = a.vCodecData;
        break;
    }
    case CVxvASFStreamPropertiesObject::EForm::Video: {
        const TAsfVideoMedia& v = o.m_tVideo;
        p.m_wStreamType = VXM_STREAM_VIDEO;
        p.m_tVideo.m_dwEncodedWidth = v.dwEncodedWidth;
        p.m_tVideo.m_dwEncodedHeight = v.dwEncodedHeight;
        p.m_tVideo.m_wFormatDataSize = v.wFormatDataSize;
        p.m_tVideo.m_dwHeaderSize = v.dwHeaderSize;
        p.m_tVideo.m_dwImageWidth = v.dwImageWidth;
        p.m_tVideo.m_dwImageHeight = v.dwImageHeight;
        // The video header's reserved field is handed to callers as the planes count.
        p.m_tVideo.m_wPlanes = v.wReserved;
        p.m_tVideo.m_wBitsPerPixel = v.wBitsPerPixelCount;
        p.m_tVideo.m_dwCompression = v.dwCompressionId;
        p.m_tVideo.m_dwImageSize = v.dwImageSize;
        p.m_tVideo.m_dwXPelsPerMeter = v.dwHorizontalPixelsPerMeter;
        p.m_tVideo.m_dwYPelsPerMeter = v.dwVerticalPixelsPerMeter;
        p.m_tVideo.m_dwColorsUsed = v.dwColorsUsedCount;
        p.m_tVideo.m_dwColorsImportant = v.dwImportantColorsCount;
        MemPrint(12, "GetStreamPropertyFromStreamPropertyObject", v.vCodecData.size());
        pRecord->vCodecData = v.vCodecData;
        break;
    }
    default:
        p.m_wStreamType = kStreamOther;
        MemPrint(13, "GetStreamPropertyFromStreamPropertyObject", o.m_vOtherTypeData.size());
        pRecord->vCodecData = o.m_vOtherTypeData;
        ZepPrintf(TRUE, FALSE, "not supported media stream type in CVxvASFFile\n");
        break;
    }
    u32 idx = ASF_GUID_COUNT;
    AsfGuidLookup(&o.m_tErrorCorrectionType, &idx);
    // Audio spread maps to 1, no error correction to 0, and any other or unknown GUID to 2.
    p.m_dwErrorCorrectionType = idx == ASF_GUID_AUDIO_SPREAD ? 1 : idx == ASF_GUID_NO_ERROR_CORRECTION ? 0 : 2;
    // The error-correction data as it stands at the end of the object (the
    // object's read checked that both blocks lie inside it).
    p.m_dwErrorCorrectionDataLength = o.m_dwErrorCorrectionDataLength;
    // The error-correction block follows the fixed part and the type-specific data, e.g. a
    // type-specific length of 60 puts it at qwAt + FIXED_SIZE + 60.
    const u8* pData = m_vHeader.data() + qwAt + CVxvASFStreamPropertiesObject::FIXED_SIZE + o.m_dwTypeSpecificDataLength;
    MemPrint(14, "GetStreamPropertyFromStreamPropertyObject", o.m_dwErrorCorrectionDataLength);
    pRecord->vErrorCorrectionData.assign(pData, pData + o.m_dwErrorCorrectionDataLength);
    return ASF_OK;
}

// Returns the file properties together with the stream counts from the last header walk.
TVxmFileInfo CVxvASFFile::FileInfo() const {
    TVxmFileInfo t = m_tFileInfo;
    t.m_wAudioStreams = m_wAudioStreams;
    t.m_wVideoStreams = m_wVideoStreams;
    return t;
}

// Reports a stream's type and the sizes of its error-correction and codec data, so a caller can
// size buffers before calling GetStreamProperty. The three out pointers must not be null.
u16 CVxvASFFile::GetStreamInfo(u8 byIndex, u16* pwType, u32* pdwEcLength, u32* pdwCodecDataSize) const {
    if (!m_bHasStreamProperties) return ASF_ERR_NO_VALUE;
    // byIndex is a position in file order, not a stream number.
    if (byIndex >= m_vStreams.size()) return ASF_ERR_INDEX;
    const TAsfStreamRecord& r = *m_vStreams[byIndex];
    *pwType = r.tProperty.m_wStreamType;
    *pdwEcLength = r.tProperty.m_dwErrorCorrectionDataLength;
    *pdwCodecDataSize = static_cast<u32>(r.vCodecData.size());
    return ASF_OK;
}

// Copies stream byIndex's property into *pt, and its error-correction and codec bytes into buffers
// the caller names in *pt. Rate and sample count come from the user-info object and bitrate from
// the bitrate object. The compression id and AAC format tag are translated for callers.
u16 CVxvASFFile::GetStreamProperty(u8 byIndex, TVxmStreamProperty* pt) const {
    if (!pt) return ASF_ERR_PARAM;
    if (byIndex >= m_vStreams.size()) return ASF_ERR_INDEX;
    const TAsfStreamRecord& r = *m_vStreams[byIndex];
    const TVxmStreamProperty& f = r.tProperty;
    // The caller's buffers and their sizes: data goes into them only when
    // both are given, and then the size must be the file's.
    u8* const pEc = pt->m_pbyErrorCorrectionData;
    const u32 dwEc = pt->m_dwErrorCorrectionDataLength;
    const bool bEc = pEc && dwEc;
    if (bEc && dwEc != f.m_dwErrorCorrectionDataLength) return ASF_ERR_PARAM;
    const bool bVideo = f.m_wStreamType == VXM_STREAM_VIDEO;
    const bool bAudio = f.m_wStreamType == VXM_STREAM_AUDIO;
    u8* pCodec = nullptr;
    bool bCodec = false;
    if (bVideo && pt->m_wStreamType == VXM_STREAM_VIDEO) {
        pCodec = pt->m_tVideo.m_pbyCodecData;
        // Video codec data is considered only when the caller's header size exceeds 40. The size
        // must then equal the file's.
        bCodec = pCodec && pt->m_tVideo.m_dwHeaderSize > 40;
        if (bCodec && pt->m_tVideo.m_dwHeaderSize != f.m_tVideo.m_dwHeaderSize) return ASF_ERR_PARAM;
    } else if (bAudio && pt->m_wStreamType == VXM_STREAM_AUDIO) {
        pCodec = pt->m_tAudio.m_pbyCodecData;
        bCodec = pCodec && pt->m_tAudio.m_wCodecDataSize;
        if (bCodec && pt->m_tAudio.m_wCodecDataSize != r.vCodecData.size()) return ASF_ERR_PARAM;
    }
    *pt = f;
    pt->m_pbyErrorCorrectionData = pEc;
    if (bEc) std::memcpy(pEc, r.vErrorCorrectionData.data(), r.vErrorCorrectionData.size());
    if (bVideo) pt->m_tVideo.m_pbyCodecData = pCodec;
    if (bAudio) pt->m_tAudio.m_pbyCodecData = pCodec;
    // Nothing is copied when the file has no codec bytes for this stream.
    if (bCodec && !r.vCodecData.empty()) std::memcpy(pCodec, r.vCodecData.data(), r.vCodecData.size());
    // Both return 0 when no user-info record names this stream number.
    pt->m_dwRate = m_tUserInfo.FrameRate(f.m_byStreamNumber);
    pt->m_dwSampleCount = m_tUserInfo.SampleCount(f.m_byStreamNumber);
    // The last matching bitrate record wins. Without a match m_dwBitrate stays 0, as the record's
    // property was built from a zeroed struct.
    if (m_bHasBitrate)
        for (const TAsfBitrateRecord& b : m_tBitrate.m_vRecords)
            if ((b.wFlags & 0x7F) == f.m_byStreamNumber) pt->m_dwBitrate = b.dwAverageBitrate;
    if (bVideo) pt->m_tVideo.m_dwCompression = CallerCompression(f.m_tVideo.m_dwCompression);
    if (bAudio && f.m_tAudio.m_wFormatTag == kFormatTagAac) pt->m_tAudio.m_wFormatTag = kFormatTagIn;
    return ASF_OK;
}

// Maps the file-level error-correction GUID to a caller code. Unlike the per-stream mapping, the
// header GUID gives 5.
u16 CVxvASFFile::GetErrorCorrectionType(u16* pwType) const {
    if (!m_bHasErrorCorrection) return ASF_ERR_NO_VALUE;
    if (!pwType) return ASF_ERR_PARAM;
    u32 idx = ASF_GUID_COUNT;
    AsfGuidLookup(&m_tErrorCorrection.m_tErrorCorrectionType, &idx);
    *pwType = idx == ASF_GUID_NO_ERROR_CORRECTION ? 0 : idx == ASF_GUID_AUDIO_SPREAD ? 1 : idx == ASF_GUID_HEADER ? 5 : 2;
    return ASF_OK;
}

// *pdwLength is zeroed before the check, so a file without the object reports 0. The pointer must
// not be null.
u16 CVxvASFFile::GetErrorCorrectionDataLength(u32* pdwLength) const {
    *pdwLength = 0;
    if (!m_bHasErrorCorrection) return ASF_ERR_NO_VALUE;
    *pdwLength = static_cast<u32>(m_vErrorCorrectionData.size());
    return ASF_OK;
}

u16 CVxvASFFile::GetErrorCorrectionData(u8* pbyBuffer, u32 dwLength) const {
    if (!m_bHasErrorCorrection) return ASF_ERR_NO_VALUE;
    // The length must equal the stored data size exactly. A zero-length object accepts 0 and
    // copies nothing.
    if (!pbyBuffer || dwLength != m_vErrorCorrectionData.size()) return ASF_ERR_PARAM;
    if (dwLength) std::memcpy(pbyBuffer, m_vErrorCorrectionData.data(), dwLength);
    return ASF_OK;
}

// Gives the stored lengths of the four text fields so a caller can size buffers for
// GetContentDescription. The rating length is not reported.
u16 CVxvASFFile::GetContentDescriptionLength(u16* pwTitle, u16* pwAuthor, u16* pwCopyright,
                                             u16* pwDescription) const {
    if (!m_bHasContent) {
        ZepPrintf(TRUE, FALSE, "there is no contentDescriptionObject in this asf file, in CVxvASFFile\n");
        return ASF_ERR_NO_VALUE;
    }
    *pwTitle = m_tContent.m_awLength[CVxvASFContentDescriptionObject::TITLE];
    *pwAuthor = m_tContent.m_awLength[CVxvASFContentDescriptionObject::AUTHOR];
    *pwCopyright = m_tContent.m_awLength[CVxvASFContentDescriptionObject::COPYRIGHT];
    *pwDescription = m_tContent.m_awLength[CVxvASFContentDescriptionObject::DESCRIPTION];
    return ASF_OK;
}

u16 CVxvASFFile::GetContentDescription(TVxmContentDescription* p) const {
    if (!m_bHasContent) {
        ZepPrintf(TRUE, FALSE, "the asf file has no contentdescriptionpropertyobject in CVxvASFFile\n");
        return ASF_ERR_NO_VALUE;
    }
    if (!p) {
        ZepPrintf(TRUE, FALSE, "argumet piocontentDescriptionProperty pointer is null in CVxvASFFile\n");
        return ASF_ERR_PARAM;
    }
    // All four lengths are checked before anything is copied, so one bad length copies nothing.
    const u16 awLen[] = {p->m_wTitleLength, p->m_wAuthorLength, p->m_wCopyrightLength, p->m_wDescriptionLength};
    u8* const apby[] = {p->m_pbyTitle, p->m_pbyAuthor, p->m_pbyCopyright, p->m_pbyDescription};
    for (int i = 0; i < 4; ++i)
        if (awLen[i] > m_tContent.m_avText[i].size()) {
            ZepPrintf(TRUE, FALSE,
                      "argument pioContentDescriptionProperty's length data member > the file's object's length in "
                      "CVxvASFFile\n");
            return ASF_ERR_PARAM;
        }
    for (int i = 0; i < 4; ++i)
        if (awLen[i] && apby[i]) std::memcpy(apby[i], m_tContent.m_avText[i].data(), awLen[i]);
    return ASF_OK;
}

void CVxvASFFile::DumpTableOfContents() {
    m_tData.DumpObject();
    m_tData.DumpObjectTOC();
}

// Matches on the stream number from the file, not the position in m_vStreams.
bool CVxvASFFile::HasStream(u8 byNumber) const {
    return std::any_of(m_vStreams.begin(), m_vStreams.end(),
                       [byNumber](const auto& s) { return s->tProperty.m_byStreamNumber == byNumber; });
}

u16 CVxvASFFile::IndexPacket(u32 dwMs, u32* pdwPacket) const {
    *pdwPacket = 0;
    if (!m_bHasIndex) {
        ZepPrintf(TRUE, FALSE, "No Index.\n");
        return ASF_ERR_NOT_OPENED;
    }
    return m_tSimpleIndex.LookupByTime(dwMs, pdwPacket);
}

// Turns a seek time into a start packet. The preroll is taken off before the index lookup and
// added back into *pdwMs. E.g. preroll 3000 and 10000 ms look up 7000 and leave 10000. 2000 ms
// looks up 0 and returns 3000.
u32 CVxvASFFile::StartPacket(u32* pdwMs) const {
    if (m_tFileInfo.m_dwFlags == 1) return 0;  // broadcast: no index
    const u64 qwPreroll = m_tFileInfo.m_qwPreroll;
    const u32 t = *pdwMs > qwPreroll ? static_cast<u32>(*pdwMs - qwPreroll) : 0;
    u32 dwPacket = 0;
    // The result is not checked. Without an index the packet is 0, the first packet.
    IndexPacket(t, &dwPacket);
    *pdwMs = static_cast<u32>(t + qwPreroll);
    return dwPacket;
}

// Moves reading to packet dwPacket and drops any frame peeked by NextFrameTime, so the next read
// starts afresh in the new packet.
u16 CVxvASFFile::SeekPacket(u32 dwPacket) {
    if (!m_pFile) return ASF_ERR_NOT_OPENED;
    m_bNextValid = false;
    m_byLastStreamNum = 0;
    m_dwLastFrameNum = m_dwNextFrameTime = 0;
    m_bNextKey = false;
    const u16 w = m_tData.SeekToPacket(dwPacket);
    // An empty file has nothing to read ahead: its end shows at the next frame.
    return w == ASF_ERR_FILE_END ? static_cast<u16>(ASF_OK) : w;
}

// Peeks the next frame in file order and records its stream, object number, time and key flag
// without reading its payload. Frames of stream numbers outside 1-63, or not declared in the
// header, are dropped and the scan goes on. When no frame remains, it returns the data object's
// error, such as file end.
u16 CVxvASFFile::NextFrameTime() {
    if (!m_pFile) return ASF_ERR_NOT_OPENED;
    for (;;) {
        u8 byStream = 0;
        u32 dwObject = 0, dwTime = 0, dwKey = 0;
        if (const u16 w = m_tData.NextFrame(&byStream, &dwObject, &dwTime, &dwKey)) return w;
        if (byStream >= 1 && byStream <= 63 && HasStream(byStream)) {
            m_byLastStreamNum = byStream;
            m_dwLastFrameNum = dwObject;
            m_dwNextFrameTime = dwTime;
            m_bNextKey = dwKey != 0;
            m_bNextValid = true;
            return ASF_OK;
        }
        const u16 w = m_tData.DropFrame(dwObject, byStream);
        // A drop that fails only with no value or frame check is tolerated and the scan goes on.
        // Any other error ends it.
        if (w && w != ASF_ERR_NO_VALUE && w != ASF_ERR_FRAME_CHECK) return w;
    }
}

// Reads the frame that NextFrameTime found, peeking first if no peek is pending, into the shared
// frame buffer. m_tFrame describes that frame until the next call.
u16 CVxvASFFile::ReadNextFrame() {
    if (!m_pFile || !m_pbyFrameBuffer) return ASF_ERR_NOT_OPENED;
    if (!m_bNextValid)
        if (const u16 w = NextFrameTime()) return w;
    // The peek is consumed before the read, so even after a failed read the next call peeks a new
    // frame.
    m_bNextValid = false;
    m_tFrame.m_pbyFrame = m_pbyFrameBuffer.get();
    const u16 w = m_tData.ReadFrame(m_dwLastFrameNum, m_byLastStreamNum, &m_tFrame, CVxvASFDataObject::MAX_SAMPLE);
    if (w == ASF_ERR_NO_SPACE) {
        // Larger than the frame buffer: the frame goes out empty.
        ZepPrintf(TRUE, FALSE, "[asffile]frame stream:%u object:%u is larger than %u bytes, delivered empty\n",
                  m_byLastStreamNum, m_dwLastFrameNum, CVxvASFDataObject::MAX_SAMPLE);
        m_tFrame.m_dwFrameSize = 0;
        return ASF_OK;
    }
    return w;
}
