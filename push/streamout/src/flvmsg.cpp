#include "flvmsg.h"

#include <librtmp/amf.h>

#include <cstdio>
#include <cstring>

#include "flv.h"
#include "medianet/mediatype.h"

namespace sio {

namespace {
bool IsVideo(u8 t) { return t == MEDIA_TYPE_H264 || t == MEDIA_TYPE_MPEG4; }
AVal Av(const char* s) { return AVal{const_cast<char*>(s), static_cast<int>(std::strlen(s))}; }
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

EFlvFrame CFlvMsgBuilder::BuildVideo(const FRAMEHDR* f, const TSend& send) {
    const u8* sps = nullptr;
    u32 spsLen = 0;
    EFlvFrame result = EFlvFrame::Sent;
    WalkNalus(f->m_pData, f->m_dwDataSize, [&](const TNalu& n) {
        switch (n.type) {
        case NAL_SPS:
            sps = n.p;
            spsLen = n.len;
            return true;
        case NAL_PPS: {
            // Only a PPS that is followed by more of the frame, behind an SPS of
            // the same frame, starts the stream.
            if (!n.hasNext || m_bSendStarted || !f->m_bKeyFrame || !sps) return true;
            const u32 len = BuildAvcHeader(sps, spsLen, n.p, n.len, Body(AVC_HEADER_MAX));
            if (len == 0) {
                result = EFlvFrame::Unsendable;
                return false;
            }
            if (!send(Body(len), len, RTMP_PACKET_TYPE_VIDEO, f->m_dwTimeStamp)) {
                std::printf("Send Sps  FAILED !!!!\n");
                result = EFlvFrame::SendFailed;
                return false;
            }
            m_bSendStarted = true;
            return true;
        }
        case NAL_AUD:
            return true;
        default: {
            if (!m_bSendStarted) return true;  // nothing before the sequence header
            u8* b = Body(NALU_PREFIX + n.len);
            BuildNaluPrefix(n.type, n.len, b);
            std::memcpy(b + NALU_PREFIX, n.p, n.len);
            if (!send(b, NALU_PREFIX + n.len, RTMP_PACKET_TYPE_VIDEO, f->m_dwTimeStamp)) {
                SioLog("SendFlvNALU failed !!!!!");
                result = EFlvFrame::SendFailed;
                return false;
            }
            return true;
        }
        }
    });
    return result;
}

bool IsErrorStatus(const RTMPPacket& pkt) {
    if (pkt.m_packetType != RTMP_PACKET_TYPE_INVOKE || pkt.m_nBodySize == 0) return false;
    AMFObject obj;
    // A body that does not decode leaves what was decoded of it behind.
    const bool decoded = AMF_Decode(&obj, pkt.m_body, static_cast<int>(pkt.m_nBodySize), FALSE) >= 0;
    bool error = false;
    AVal method{};
    if (decoded) AMFProp_GetString(AMF_GetProp(&obj, nullptr, 0), &method);
    AVal onStatus = Av("onStatus");
    if (decoded && AVMATCH(&method, &onStatus)) {
        AMFObject info;
        AMFProp_GetObject(AMF_GetProp(&obj, nullptr, 3), &info);
        AVal name = Av("level"), level{};
        AMFProp_GetString(AMF_GetProp(&info, &name, -1), &level);
        AVal err = Av("error");
        error = AVMATCH(&level, &err);
    }
    AMF_Reset(&obj);
    return error;
}

}  // namespace sio
