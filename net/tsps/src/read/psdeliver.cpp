// Delivery of the program-stream reader's frames: media type, audio mode,
// picture size and key flag, frame counters.
#include <cstring>

#include "read/psdeliver.h"
#include "tsps/esparse.h"
#include "vxmedia/audiomode.h"
#include "zep/zeplog.h"

namespace tspsread {

namespace {

// Media types fall into three kinds here. Only Audio and Video frames reach the frame callback;
// None makes PsReadCallback return TSPS_ERR_STREAM for a frame that is otherwise ready to deliver.
enum class EKind { None, Audio, Video };

// What the reader delivers: audio and video; 95, 14, 13 and 20 are neither.
EKind KindOf(u8 byType) {
    // The cases are media types as TsPsPTCovertStream2Rtp returns them. A type listed in neither
    // group falls to None, so a new codec needs an entry here or its frames are refused.
    switch (byType) {
    case 0: case 4: case 5: case 8: case 9: case 15: case 18: case 98: case 99: case 102: case 103: case 104:
    case 105: case 112: case 113: case 114: case 115: case 117:
        return EKind::Audio;
    case 26: case 31: case 33: case 34: case 96: case 97: case 101: case 106: case 107: case 111:
        return EKind::Video;
    default:
        return EKind::None;
    }
}

#ifdef TSPS_PLAYER_BUILD
// The playing library's picture-information functions, registered once at
// its start-up (before any reader runs) and only read afterwards.
TTspsPicInfoFunc g_pfnH264Info = nullptr;
TTspsPicInfoFunc g_pfnH265Info = nullptr;
TTspsPicInfoFunc g_pfnSvacInfo = nullptr;

// Key flag and size of a video frame through the registered functions (and
// the MPEG-4 header parser); the reader's last size where they find none.
void PictureInfo(TPsRead& r, u8 byType, FRAMEHDR& f) {
    // res holds the key flag, width and height in that order. Width and height start at the last
    // known size, so a parser that leaves them untouched keeps the previous picture size. The key
    // flag starts at 0.
    i32 res[3] = {0, static_cast<i32>(r.m_dwLastWidth), static_cast<i32>(r.m_dwLastHeight)};
    TTspsPicInfoFunc fn = nullptr;
    const char* err = nullptr;
    // Only 106, 111 and 107 go through a registered function and set err. For 97 and any other
    // type err stays null, so nothing more is logged for them below.
    switch (byType) {
    case 106: fn = g_pfnH264Info; err = "GetH264Info error!\n"; break;
    case 111: fn = g_pfnH265Info; err = "GetH265Info error!\n"; break;
    case 107: fn = g_pfnSvacInfo; err = "GetSvacInfo error!\n"; break;
    case 97: {
        TFrameParseInfo pi{};
        ParseMpeg4Header(r.m_dwFrameLen, r.m_pbyFrame.get(), &pi);
        res[0] = static_cast<i32>(pi.m_bKeyFrame);
        if (pi.m_wWidth) res[1] = pi.m_wWidth;
        if (pi.m_wHeight) res[2] = pi.m_wHeight;
        break;
    }
    default: TspsLog(TSPS_LOG_PS_READ, "unsupport mediatype:%d \n", byType); break;
    }
    // A function that was never registered counts as a failure: the error is logged, and res keeps
    // its defaults. The frame then goes out as a non-key frame with the previous size.
    if (err && (!fn || fn(r.m_pbyFrame.get(), r.m_dwFrameLen, res) == -1)) TspsLog(TSPS_LOG_PS_READ, "%s", err);
    // Only positive sizes replace the stored ones. For example, a parser that returns width 0
    // keeps a stored width of 1920 for this frame and later ones.
    if (res[1] > 0) r.m_dwLastWidth = static_cast<u32>(res[1]);
    if (res[2] > 0) r.m_dwLastHeight = static_cast<u32>(res[2]);
    f.m_bKeyFrame = res[0] ? 1 : 0;
    // Sizes are cut to 16 bits for the frame header; the reader keeps them as 32-bit values.
    f.m_wVideoWidth = static_cast<u16>(r.m_dwLastWidth);
    f.m_wVideoHeight = static_cast<u16>(r.m_dwLastHeight);
}
#else
// Key flag of a video frame through the header parsers; a size they find
// replaces the reader's last known one.
u32 ParsePicture(TPsRead& r, u8 byType) {
    // pi starts zeroed, so a type with no parser gives key flag 0 and leaves the last size
    // unchanged.
    TFrameParseInfo pi{};
    // 106, 107 and 111 share the generic frame parser; 97 goes to the MPEG-4 header parser.
    if (byType == 106 || byType == 107 || byType == 111)
        ParseFrame(byType, r.m_pbyFrame.get(), r.m_dwFrameLen, &pi);
    else if (byType == 97)
        ParseMpeg4Header(r.m_dwFrameLen, r.m_pbyFrame.get(), &pi);
    else
        TspsLog(TSPS_LOG_PS_READ, "unsupport mediatype:%d \n", byType);
    if (pi.m_wWidth) r.m_dwLastWidth = pi.m_wWidth;
    if (pi.m_wHeight) r.m_dwLastHeight = pi.m_wHeight;
    return pi.m_bKeyFrame;
}

// ADTS: 96000 .. 7350 Hz by sampling_frequency_index; 13-15 have none.
constexpr u32 kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Maps a configuration number (0..31, the top five bits of the first Opus byte) to a sample rate.
// For example, 17 falls in 16..19 and gives 8000 Hz, and 28..31 give 48000 Hz.
u32 OpusRate(u32 dwConfig) {
    if (dwConfig <= 3) return 8000;
    if (dwConfig <= 7) return 12000;
    if (dwConfig <= 11) return 16000;
    if (dwConfig <= 13) return 24000;
    if (dwConfig <= 15) return 48000;
    if (dwConfig <= 19) return 8000;
    if (dwConfig <= 23) return 16000;
    if (dwConfig <= 27) return 24000;
    return 48000;
}
#endif

}  // namespace

#ifdef TSPS_PLAYER_BUILD
// Stores the three functions PictureInfo uses. A null entry makes frames of that type fall back to
// the last size and a non-key flag.
void RegisterPicInfo(TTspsPicInfoFunc pfnH264, TTspsPicInfoFunc pfnH265, TTspsPicInfoFunc pfnSvac) {
    g_pfnH264Info = pfnH264;
    g_pfnH265Info = pfnH265;
    g_pfnSvacInfo = pfnSvac;
}
#endif

// Runs when the pending frame ends: at a PES with a new DTS, type or stream, and at the end code.
// The frame id comes from the counter picked by stream id; any other id leaves the previous id in
// place.
u16 PsReadCallback(TPsRead& r, u8 byStreamType, u8 byStreamId) {
    FRAMEHDR& f = *r.m_ptFrame;
    // 255 means the stream type has no media type. The frame is emptied and the error returned
    // without a callback.
    const u8 type = TsPsPTCovertStream2Rtp(byStreamType);
    if (type == 255) {
#ifndef TSPS_PLAYER_BUILD
        TspsLog(TSPS_LOG_PS_READ, "TsPsPTCovertStream2Rtp error, u8StreamType:%d \n", byStreamType);
#endif
        r.m_dwFrameLen = 0;
        return TSPS_ERR_STREAM;
    }
    f.m_byMediaType = type;
    // m_dwExtra2 is 1 only for the second audio stream (id 0xC1).
    f.m_dwExtra2 = byStreamId == 0xC1 ? 1 : 0;
    // The timestamp is the DTS of the PES that began this frame, saved when the frame was opened.
    f.m_dwTimeStamp = r.m_dwPendingDts;
    if (byStreamId == 0xE0) f.m_dwFrameID = ++r.m_dwVideoCount;
    else if (byStreamId == 0xC0) f.m_dwFrameID = ++r.m_dwAudio1Count;
    else if (byStreamId == 0xC1) f.m_dwFrameID = ++r.m_dwAudio2Count;
    u16 result = TSPS_OK;
    const u8* data = r.m_pbyFrame.get();
    u32 len = r.m_dwFrameLen;
    bool drop = false;
#ifndef TSPS_PLAYER_BUILD
    // Only AAC (102) and Opus (117) get an audio mode from the frame bytes, and only in this
    // build.
    if (type == 102 && len > 0) {
        // The ADTS header (9 bytes with its CRC) goes; a frame shorter than it is dropped.
        const u32 header = len >= 2 && (data[1] & 1) == 0 ? 9 : 7;
        if (len < header) {
            TspsLog(TSPS_LOG_PS_READ, "PsRead drops an AAC frame of %u bytes, shorter than its header.", len);
            drop = true;
        } else {
            // The rate index is bits 2..5 of the third byte, and channels take its low bit plus
            // the top two bits of the fourth. For example, 0x51 and 0x80 give index 4 (44100 Hz)
            // and channels 4|2 = 6.
            const u32 rate = kAdtsRates[(data[2] >> 2) & 0x0F];
            const u32 channels = ((data[2] & 1) << 2) | (data[3] >> 6);
            u8 mode = 0;
            // If AudioModeFromFormat rejects the rate and channel pair, mode is 0.
            if (!AudioModeFromFormat(102, rate, channels, &mode)) mode = 0;
            f.m_byAudioMode = mode;
            // The header is skipped in place: data and len now describe the part of the frame
            // buffer after it, and nothing is copied.
            data += header;
            len -= header;
        }
    } else if (type == 117 && len > 0) {
        // Bit 2 of the first byte selects stereo.
        const u32 channels = (data[0] & 4) ? 2 : 1;
        TspsLog(TSPS_LOG_PS_READ, "opus: %x-%x-%x-%x \n", data[0], len > 1 ? data[1] : 0, len > 2 ? data[2] : 0,
                len > 3 ? data[3] : 0);
        u8 mode = 0;
        AudioModeFromFormat(117, OpusRate(data[0] >> 3), channels, &mode);
        f.m_byAudioMode = mode;
    }
#endif
    // A frame is held back when the PES info has no valid DTS. It still takes a frame id and is
    // emptied below.
    if (!drop && !r.m_ptPesInfo->m_bDtsValid) {
        TspsLog(TSPS_LOG_PS_READ, "[PsReadCallback] ptPsRead->ptPesInfo->bDtsValid==FALSE ,notCallBack \n");
        drop = true;
    }
    if (!drop) {
        TspsLog(TSPS_LOG_PS_READ,
                "PsRead get a frame successfully. <frameid=%d> <len=%d> <type=%d> <TimeStamp=%d> <RTP=%lu>",
                static_cast<int>(f.m_dwFrameID), static_cast<int>(len), type, static_cast<int>(f.m_dwTimeStamp),
                static_cast<unsigned long>(r.m_dwPendingRtp));
    }
    // An empty frame, a missing callback or a drop skips delivery, but the buffer is still
    // emptied.
    if (!drop && r.m_pfnFrame && len > 0) {
        const EKind kind = KindOf(type);
#ifdef TSPS_PLAYER_BUILD
        // Only video frames get a key flag and size. Audio frames keep whatever those fields held
        // from earlier frames, because f is reused.
        if (kind == EKind::Video) PictureInfo(r, type, f);
#else
        // In this build the parse runs for every kind, so audio types also pass through
        // ParsePicture and its unsupported-type log.
        const u32 key = ParsePicture(r, type);
#endif
        if (kind == EKind::None) {
            TspsLog(TSPS_LOG_PS_READ, "unsupport mediatype:%d \n", type);
            result = TSPS_ERR_STREAM;
        } else {
#ifndef TSPS_PLAYER_BUILD
            if (kind == EKind::Video) {
                f.m_bKeyFrame = key ? 1 : 0;
                f.m_wVideoWidth = static_cast<u16>(r.m_dwLastWidth);
                f.m_wVideoHeight = static_cast<u16>(r.m_dwLastHeight);
            }
#endif
            // The callback gets a pointer into the reader's frame buffer. That buffer is refilled
            // from offset 0 for the next frame, so the callback must copy what it keeps.
            f.m_pData = const_cast<u8*>(data);
            f.m_dwDataSize = len;
            r.m_pfnFrame(&f, r.m_pFrameContext);
        }
    }
    // The id is bumped after every call, delivered or not. The next frame of a known stream
    // overwrites it from its own counter.
    ++f.m_dwFrameID;
    // Emptying here lets PesPacket start the next frame at offset 0.
    r.m_dwFrameLen = 0;
    return result;
}

}  // namespace tspsread
