#pragma once
// The publisher's FLV messages, built frame by frame without a session: the
// AVC sequence header from a key frame's SPS and PPS, then one message per
// picture with all its NAL units; the AAC configuration before the first AAC
// frame, then each audio frame. And the check of the server's status replies.
#include <librtmp/rtmp.h>

#include <functional>
#include <vector>

#include "flv.h"
#include "streamout/streamout.h"

namespace sio {

enum class EFlvFrame {
    Dropped,     // before the first key frame with its parameter sets: nothing to send
    Sent,        // every message of the frame went out
    SendFailed,  // a send failed
    Unsendable,  // a message could not be built (too large); nothing of it went out
};

// Decode times of pictures that arrive in decode order stamped with their
// presentation times. With a reorder depth of d, a picture's decode time is
// the presentation time d places earlier in presentation order: every
// picture of that place has arrived by then, so nothing waits. The first d
// pictures count back from the earliest presentation time by the frame
// interval. With d = 0 the decode time is the presentation time.
class CDecodeClock {
public:
    void Start(u32 dwReorderDepth) {
        m_dwDepth = dwReorderDepth;
        m_vecPending.clear();
        m_dwPictures = 0;
        m_bAny = false;
    }
    // The decode time of the next picture in decode order.
    u32 Next(u32 dwPresentation, u32 dwIntervalMs);

private:
    u32 m_dwDepth = 0;
    std::vector<u32> m_vecPending;  // presentation times not yet given out as decode times
    u32 m_dwPictures = 0;           // pictures seen, up to m_dwDepth
    u32 m_dwLast = 0;               // the last decode time given out
    bool m_bAny = false;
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
    EFlvFrame SendPicture(const std::vector<TNalu>& units, u32 dwBytes, bool bKey, u32 dwPresentation,
                          u32 dwDecode, const TSend& send);

    CDecodeClock m_cDecodeClock;
    bool m_bSendStarted = false;  // the AVC sequence header has gone out
    bool m_bAudioHdrSent = false;
    std::vector<TNalu> m_vecUnits;  // the NAL units of the picture being built
    std::vector<u8> m_vecPacket;  // chunk header room + body of the message being built
};

// An onStatus of level "error" (publish refused, for example
// "NetStream.Publish.BadName"): librtmp ignores it and would wait for its
// receive time-out. A reply that does not read as one is no refusal.
bool IsErrorStatus(const RTMPPacket& pkt);

}  // namespace sio
