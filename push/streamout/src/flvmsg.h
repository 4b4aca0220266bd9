#pragma once
// The publisher's FLV messages, built frame by frame without a session: the
// AVC sequence header from a key frame's SPS and PPS, then each NAL unit; the
// AAC configuration before the first AAC frame, then each audio frame. And the
// check of the server's status replies.
#include <librtmp/rtmp.h>

#include <functional>
#include <vector>

#include "streamout/streamout.h"

namespace sio {

enum class EFlvFrame {
    Dropped,     // before the first key frame with its parameter sets: nothing to send
    Sent,        // every message of the frame went out
    SendFailed,  // a send failed
    Unsendable,  // a message could not be built (too large); nothing of it went out
};

class CFlvMsgBuilder {
public:
    // Sends one message whose body is at pBody, behind RTMP_MAX_HEADER_SIZE
    // bytes of room for the chunk header. False when it did not go out.
    using TSend = std::function<bool(u8* pBody, u32 dwLen, u8 byType, u32 dwTimeStamp)>;

    CFlvMsgBuilder();
    // The messages of one video or audio frame, in order.
    EFlvFrame Build(const FRAMEHDR* pFrame, const TSend& send);
    // A new session: headers go out again.
    void Reset();

private:
    u8* Body(u32 dwLen);
    EFlvFrame BuildAudio(const FRAMEHDR* f, const TSend& send);
    EFlvFrame BuildVideo(const FRAMEHDR* f, const TSend& send);

    bool m_bSendStarted = false;  // the AVC sequence header has gone out
    bool m_bAudioHdrSent = false;
    std::vector<u8> m_vecPacket;  // chunk header room + body of the message being built
};

// An onStatus of level "error" (publish refused, for example
// "NetStream.Publish.BadName"): librtmp ignores it and would wait for its
// receive time-out. A reply that does not read as one is no refusal.
bool IsErrorStatus(const RTMPPacket& pkt);

}  // namespace sio
