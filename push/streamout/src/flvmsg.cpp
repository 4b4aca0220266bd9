#include "flvmsg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "flv.h"
#include "medianet/mediatype.h"

namespace sio {

namespace {
bool IsVideo(u8 t) { return t == MEDIA_TYPE_H264 || t == MEDIA_TYPE_MPEG4; }
}  // namespace

CFlvMsgBuilder::CFlvMsgBuilder() { m_vecPacket.resize(RTMP_MAX_HEADER_SIZE + AVC_HEADER_MAX); }

void CFlvMsgBuilder::Reset() { m_bSendStarted = m_bAudioHdrSent = false; }

u8* CFlvMsgBuilder::Body(u32 dwLen) {
    if (m_vecPacket.size() < RTMP_MAX_HEADER_SIZE + dwLen) m_vecPacket.resize(RTMP_MAX_HEADER_SIZE + dwLen);
    return m_vecPacket.data() + RTMP_MAX_HEADER_SIZE;
}

EFlvFrame CFlvMsgBuilder::Build(const FRAMEHDR* f, const TSend& send) {
    const bool video = IsVideo(f->m_byMediaType);
    if (!m_bSendStarted && !(video && f->m_bKeyFrame == 1)) return EFlvFrame::Dropped;  // until the first key frame
    return video ? BuildVideo(f, send) : BuildAudio(f, send);
}

EFlvFrame CFlvMsgBuilder::BuildAudio(const FRAMEHDR* f, const TSend& send) {
    const TSoundByte sb = SoundByteOf(f->m_byMediaType, f->m_byAudioMode);
    if (sb.aac && !m_bAudioHdrSent) {
        u8* b = Body(4);
        b[0] = sb.byte;
        b[1] = 0x00;  // AAC packet type: configuration
        PutBE16(b + 2, AacConfigOf(sb.rate, sb.channels));
        m_bAudioHdrSent = send(b, 4, RTMP_PACKET_TYPE_AUDIO, f->m_dwTimeStamp);
        if (!m_bAudioHdrSent) {
            SioLog("SendAaclcSPC failed !!!");
            return EFlvFrame::SendFailed;
        }
    }
    const u32 head = sb.aac ? 2 : 1;
    if (head + f->m_dwDataSize > AUDIO_BODY_MAX) {
        SioLog("[SendAudioFrame] send audio data failed !!!!");
        return EFlvFrame::Unsendable;
    }
    u8* b = Body(head + f->m_dwDataSize);
    b[0] = sb.byte;
    if (sb.aac) b[1] = 0x01;  // AAC packet type: raw frame
    if (f->m_dwDataSize) std::memcpy(b + head, f->m_pData, f->m_dwDataSize);
    if (!send(b, head + f->m_dwDataSize, RTMP_PACKET_TYPE_AUDIO, f->m_dwTimeStamp)) {
        SioLog("[SendAudioFrame] send audio data failed !!!!");
        return EFlvFrame::SendFailed;
    }
    return EFlvFrame::Sent;
}

u32 CDecodeClock::Next(u32 dwPresentation, u32 dwIntervalMs) {
    const auto earlier = [](u32 a, u32 b) { return static_cast<i32>(a - b) < 0; };
    m_vecPending.push_back(dwPresentation);
    const auto first = std::min_element(m_vecPending.begin(), m_vecPending.end(), earlier);
    u32 dts = *first;
    if (m_vecPending.size() > m_dwDepth) {
        m_vecPending.erase(first);
    } else {
        // One of the first pictures: count back from the earliest, not below 0.
        const u32 back = (m_dwDepth + 1 - static_cast<u32>(m_vecPending.size())) * dwIntervalMs;
        dts = dts > back ? dts - back : 0;
    }
    if (m_bAny && earlier(dts, m_dwLast)) dts = m_dwLast;  // a stream that breaks its reorder depth
    m_dwLast = dts;
    m_bAny = true;
    return dts;
}

EFlvFrame CFlvMsgBuilder::BuildVideo(const FRAMEHDR* f, const TSend& send) {
    const u8* sps = nullptr;
    u32 spsLen = 0;
    const u8* pps = nullptr;
    u32 ppsLen = 0;
    // The picture's own NAL units, parameter sets and delimiters left out.
    std::vector<TNalu>& units = m_vecUnits;
    units.clear();
    u32 bytes = PICTURE_PREFIX;
    bool key = false;
    WalkNalus(f->m_pData, f->m_dwDataSize, [&](const TNalu& n) {
        switch (n.type) {
        case NAL_SPS:
            sps = n.p;
            spsLen = n.len;
            break;
        case NAL_PPS:
            // Only a PPS that is followed by more of the frame, behind an SPS of
            // the same frame, starts the stream.
            if (n.hasNext && !pps && sps) {
                pps = n.p;
                ppsLen = n.len;
            }
            break;
        case NAL_AUD:
            break;
        default:
            units.push_back(n);
            bytes += NALU_LENGTH_SIZE + n.len;
            key = key || n.type == NAL_SLICE_IDR;
            break;
        }
        return true;
    });
    const bool starts = !m_bSendStarted && f->m_bKeyFrame && pps;
    if (!m_bSendStarted && !starts) return EFlvFrame::Sent;  // nothing before the sequence header
    if (starts) {
        const u32 len = BuildAvcHeader(sps, spsLen, pps, ppsLen, Body(AVC_HEADER_MAX));
        if (len == 0) return EFlvFrame::Unsendable;
        m_cDecodeClock.Start(ReorderDepthOf(sps, spsLen));
        const u32 dts = m_cDecodeClock.Next(f->m_dwTimeStamp, f->m_byFrameRate ? 1000u / f->m_byFrameRate : 40u);
        if (!send(Body(len), len, RTMP_PACKET_TYPE_VIDEO, dts)) {
            std::printf("Send Sps  FAILED !!!!\n");
            return EFlvFrame::SendFailed;
        }
        m_bSendStarted = true;
        return SendPicture(units, bytes, key, f->m_dwTimeStamp, dts, send);
    }
    if (units.empty()) return EFlvFrame::Sent;
    const u32 dts = m_cDecodeClock.Next(f->m_dwTimeStamp, f->m_byFrameRate ? 1000u / f->m_byFrameRate : 40u);
    return SendPicture(units, bytes, key, f->m_dwTimeStamp, dts, send);
}

// One message: the picture prefix with its composition time, then each NAL
// unit behind its length.
EFlvFrame CFlvMsgBuilder::SendPicture(const std::vector<TNalu>& units, u32 dwBytes, bool bKey, u32 dwPresentation,
                                      u32 dwDecode, const TSend& send) {
    if (units.empty()) return EFlvFrame::Sent;
    // The composition time is a signed 24-bit number of milliseconds.
    const i32 cts = std::clamp(static_cast<i32>(dwPresentation - dwDecode), -0x800000, 0x7FFFFF);
    u8* b = Body(dwBytes);
    BuildPicturePrefix(bKey, cts, b);
    u8* p = b + PICTURE_PREFIX;
    for (const TNalu& n : units) {
        PutBE32(p, n.len);
        std::memcpy(p + NALU_LENGTH_SIZE, n.p, n.len);
        p += NALU_LENGTH_SIZE + n.len;
    }
    if (!send(b, dwBytes, RTMP_PACKET_TYPE_VIDEO, dwDecode)) {
        SioLog("SendFlvNALU failed !!!!!");
        return EFlvFrame::SendFailed;
    }
    return EFlvFrame::Sent;
}

namespace {

// AMF0 values read in place (the status check needs a few of them).
// librtmp's decoder keeps what it decoded of a nested object that then fails,
// so a malformed reply would leave memory behind on every call.
class CAmfReader {
public:
    CAmfReader(const u8* p, size_t n) : m_p(p), m_n(n) {}
    bool Byte(u8* v) {
        if (m_n < 1) return false;
        *v = *m_p;
        return Skip(1);
    }
    bool Skip(size_t k) {
        if (m_n < k) return false;
        m_p += k;
        m_n -= k;
        return true;
    }
    u32 Be(int bytes) const {
        u32 v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | m_p[i];
        return v;
    }
    // A string without its type byte: 2-byte length, then the bytes.
    bool Text(std::string_view* out) {
        if (m_n < 2) return false;
        const u32 len = Be(2);
        if (!Skip(2) || m_n < len) return false;
        *out = std::string_view(reinterpret_cast<const char*>(m_p), len);
        return Skip(len);
    }
    bool AtObjectEnd() {
        if (m_n < 3 || Be(3) != 9) return false;
        return Skip(3);
    }
    bool SkipValue(int depth) {
        u8 type = 0;
        if (depth > 16 || !Byte(&type)) return false;
        std::string_view t;
        switch (type) {
            case 0x00: return Skip(8);          // number
            case 0x01: return Skip(1);          // boolean
            case 0x02: return Text(&t);         // string
            case 0x03: return SkipProps(depth);  // object
            case 0x05:                           // null
            case 0x06: return true;              // undefined
            case 0x07: return Skip(2);           // reference
            case 0x08: return Skip(4) && SkipProps(depth);  // ECMA array
            case 0x0A: {                         // strict array
                if (m_n < 4) return false;
                const u32 count = Be(4);
                if (!Skip(4)) return false;
                for (u32 i = 0; i < count; ++i)
                    if (!SkipValue(depth + 1)) return false;
                return true;
            }
            case 0x0B: return Skip(10);  // date
            case 0x0C:                   // long string
            case 0x0F: {                 // XML document
                if (m_n < 4) return false;
                const u32 len = Be(4);
                return Skip(4) && Skip(len);
            }
            case 0x10: return Text(&t) && SkipProps(depth);  // typed object
            default: return false;
        }
    }
    bool SkipProps(int depth) {
        std::string_view key;
        while (!AtObjectEnd())
            if (!Text(&key) || !SkipValue(depth + 1)) return false;
        return true;
    }
    // The "level" string of an object's properties (the object's type byte
    // read already); false when the object does not read whole.
    bool LevelOf(std::string_view* level) {
        std::string_view key;
        while (!AtObjectEnd()) {
            if (!Text(&key)) return false;
            if (key == "level" && m_n >= 1 && *m_p == 0x02 && level->empty()) {
                if (!Skip(1) || !Text(level)) return false;
            } else if (!SkipValue(1)) {
                return false;
            }
        }
        return true;
    }

private:
    const u8* m_p;
    size_t m_n;
};

}  // namespace

// The reply: "onStatus", a transaction number, null, then the information
// object with its "level".
bool IsErrorStatus(const RTMPPacket& pkt) {
    if (pkt.m_packetType != RTMP_PACKET_TYPE_INVOKE || pkt.m_nBodySize == 0 || !pkt.m_body) return false;
    CAmfReader r(reinterpret_cast<const u8*>(pkt.m_body), pkt.m_nBodySize);
    u8 type = 0;
    std::string_view method;
    if (!r.Byte(&type) || type != 0x02 || !r.Text(&method) || method != "onStatus") return false;
    if (!r.SkipValue(0) || !r.SkipValue(0) || !r.Byte(&type)) return false;
    if (type == 0x08 && !r.Skip(4)) return false;
    if (type != 0x03 && type != 0x08) return false;
    std::string_view level;
    return r.LevelOf(&level) && level == "error";
}

}  // namespace sio
