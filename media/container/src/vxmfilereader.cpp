// The core of the file interfaces: the reader factory, the codec-to-media-type
// map and the debug commands.
#include <strings.h>

#include <cstring>
#include <new>

#include "vxmedia/mediatype.h"
#include "vxmfile/vxmfileinterface.h"
#include "vxmfiledebug.h"
#include "vxmfilereader.h"
#include "vxmasfreader.h"
#include "vxmmp4reader.h"
#include "zep/zeplog.h"

// Looks only at the last dot and its next four characters, ignoring case: "a.MP4" gives Mp4,
// "x.mp4.bak" gives None and ".mp4x" still matches. Paths of 4 characters or fewer are refused.
EVxmReaderKind VxmReaderKindOfPath(const char* szPath) {
    if (!szPath) return EVxmReaderKind::None;
    if (std::strlen(szPath) <= 4) {
        ZepPrintf(TRUE, FALSE, "path is error too short: %s\n", szPath);
        return EVxmReaderKind::None;
    }
    const char* pDot = std::strrchr(szPath, '.');
    if (!pDot) {
        ZepPrintf(TRUE, FALSE, "path is error no dot: %s\n", szPath);
        return EVxmReaderKind::None;
    }
    if (::strncasecmp(pDot, ".asf", 4) == 0) return EVxmReaderKind::Asf;
    if (::strncasecmp(pDot, ".mp4", 4) == 0 || ::strncasecmp(pDot, ".m4a", 4) == 0 ||
        ::strncasecmp(pDot, ".aac", 4) == 0)
        return EVxmReaderKind::Mp4;
    return EVxmReaderKind::None;
}

// VXM_OK only says the path was accepted; the pointer is null when the allocation failed.
u16 IVxmFileReader::CreateNew(const char* szPath, IVxmFileReader** ppReader) {
    if (!ppReader) return VXM_ERR_PATH;
    *ppReader = nullptr;
    switch (VxmReaderKindOfPath(szPath)) {
    case EVxmReaderKind::None:
        return VXM_ERR_PATH;
    case EVxmReaderKind::Mp4:
        // Out of memory: 0 with no reader; the caller checks the pointer.
        *ppReader = new (std::nothrow) CVxmMp4FileReader;
        return VXM_OK;
    case EVxmReaderKind::Asf:
        *ppReader = new (std::nothrow) CVxvASFFileReader;
        return VXM_OK;
    }
    return VXM_ERR_PATH;
}

namespace {

struct TCodecMap {
    u32 dwId;
    u8 byMediaType;
};

// Video codec ids are four-character codes built by VxmFourCC.
constexpr TCodecMap kVideo[] = {
    {VxmFourCC("VXH1"), MEDIA_TYPE_H261}, {VxmFourCC("VXM2"), MEDIA_TYPE_H262}, {VxmFourCC("VXH3"), MEDIA_TYPE_H263},
    {VxmFourCC("VXH4"), MEDIA_TYPE_H264}, {VxmFourCC("VXM4"), MEDIA_TYPE_MPEG4}, {VxmFourCC("VXH5"), MEDIA_TYPE_H265},
    {VxmFourCC("SVAC"), MEDIA_TYPE_SVAC},
};

// Audio codec ids are plain numbers compared against the id's low 16 bits.
constexpr TCodecMap kAudio[] = {
    {6, MEDIA_TYPE_PCMA},   {7, MEDIA_TYPE_PCMU},     {65, MEDIA_TYPE_G728},    {68, MEDIA_TYPE_G729},
    {85, MEDIA_TYPE_MP3},   {101, MEDIA_TYPE_G722},   {112, MEDIA_TYPE_G7221C}, {4116, MEDIA_TYPE_G7231},
    {41232, MEDIA_TYPE_ADPCM},
};

// Linear search; the first match wins and the output is written only on a match.
template <size_t N>
bool Find(const TCodecMap (&table)[N], u32 dwId, u8* pbyOut) {
    for (const TCodecMap& m : table)
        if (m.dwId == dwId) return *pbyOut = m.byMediaType, true;
    return false;
}

}  // namespace

// Video ids are looked up whole, audio ids by their low 16 bits, so 0x00010006 maps like 6. Any
// other kind, or an id with no entry, returns VXM_ERR_NO_MEDIA_TYPE after logging.
u16 VxmCodecToMediaType(u8 byKind, u32 dwId, u8* pbyMediaType) {
    if (!pbyMediaType) return VXM_ERR_PARAM;
    bool bFound = false;
    if (byKind == VXM_STREAM_VIDEO) {
        bFound = Find(kVideo, dwId, pbyMediaType);
        if (!bFound) *pbyMediaType = MEDIA_TYPE_NONE;
    } else if (byKind == VXM_STREAM_AUDIO) {
        bFound = Find(kAudio, dwId & 0xFFFF, pbyMediaType);
        if (!bFound) *pbyMediaType = MEDIA_TYPE_NONE;
    } else {
        const u16 wNone = 0xFFFF;
        std::memcpy(pbyMediaType, &wNone, sizeof wNone);
    }
    if (bFound) return VXM_OK;
    ZepPrintf(TRUE, FALSE, "the codec format ID [%d] cannot find peer media type!, in fileReader\n",
              static_cast<int>(dwId));
    return VXM_ERR_NO_MEDIA_TYPE;
}

#ifndef VXMFILE_COMMIT
#define VXMFILE_COMMIT "unknown"
#endif
#ifndef VXMFILE_BUILD_TAG
#define VXMFILE_BUILD_TAG "unknown"
#endif

// A function-local static shared by the debug commands and the MP4 library switches.
TVxmFileDebug& VxmFileDebug() {
    static TVxmFileDebug s_debug;
    return s_debug;
}

// One text, so the lines stay together on a busy screen.
ZEP_API void vxmfilehelp() {
    // Build date and time come from the compiler's __DATE__ and __TIME__; commit and build tag
    // from the build defines.
    ZepPrintf(TRUE, FALSE,
              "version 0.2\n"
              "hello, this is the media container file library\n"
              "build date: %s %s, commit: %s, build tag: %s\n"
              "vxmfilehelp: print this help\n"
              "vxmfiledebugon: file interface and mp4 library detail log on\n"
              "vxmfiledebugoff: file interface and mp4 library detail log off\n"
              "vxmfiletimeron: file timer thread detail log on\n"
              "vxmfiletimeroff: file timer thread detail log off\n"
              "vxmfiledebug(value): mp4 library debug value\n",
              __DATE__, __TIME__, VXMFILE_COMMIT, VXMFILE_BUILD_TAG);
}

ZEP_API void vxmfiledebugon() { VxmFileDebug().m_bDetail = true; }
ZEP_API void vxmfiledebugoff() { VxmFileDebug().m_bDetail = false; }
// Stored as given, with no check on the value.
ZEP_API void vxmfiledebug(u32 dwValue) { VxmFileDebug().m_dwMp4Value = dwValue; }
