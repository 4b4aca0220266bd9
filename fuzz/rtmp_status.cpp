// The publisher's check of a server reply for a refused stream: an AMF0
// invoke body as the RTMP server sent it.
#include <vector>

#include "flvmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    std::vector<char> body(data, data + size);  // librtmp reads the body as chars
    RTMPPacket pkt{};
    pkt.m_packetType = RTMP_PACKET_TYPE_INVOKE;
    pkt.m_body = body.data();
    pkt.m_nBodySize = static_cast<u32>(body.size());
    sio::IsErrorStatus(pkt);
    return 0;
}
