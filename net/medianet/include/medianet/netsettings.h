#pragma once
// The library-wide settings of the RTP media network. Part of them comes from
// "NetDebugCfg.ini" at the first start-up; exported functions and console
// commands change the rest at run time. Each setting is one atomic value:
// written by start-up and the commands, read by the send and receive paths
// on any thread, with no order between settings.
#include <atomic>
#include <string>

#include "zep/zeptypes.h"

struct TMedianetSettings {
    std::atomic<BOOL32> bUseRawSend{0};      // send sockets open as raw sockets
    std::atomic<u8> byTosType{2};            // only 1 or 2 let the file set the TOS bytes
    std::atomic<u8> byAudTos{184};           // type-of-service byte of raw headers, audio
    std::atomic<u8> byVidTos{184};           //   video
    std::atomic<u8> byDataTos{184};          //   data
    std::atomic<u8> byTTL{64};               // multicast TTL and the TTL of raw headers
    std::atomic<u8> byChecksum{1};           // raw headers carry a UDP checksum when non-zero
    std::atomic<u32> dwIfAddress{0};         // additional multicast interface (network order), 0 none
    std::atomic<int> g_nFrameRelyMode{0};    // stored and logged only
    std::atomic<BOOL32> g_bForceH263Plus{0};
    std::atomic<BOOL32> bRtcpTaskStart{0};   // the RTCP thread sends reports
    std::atomic<int> nRtcpIntervalMs{5000};
    std::atomic<int> nLess1M{300};           // send ratio below 1 Mbit/s
    std::atomic<int> nMore1M{200};           // send ratio from 1 Mbit/s
    std::atomic<int> nRepeatSend{1};
    std::atomic<int> nSendPackSize{1392};
    std::atomic<int> nSndDiscardSpan{0};
    std::atomic<int> nRcvDiscardSpan{0};
    std::atomic<int> g_bInterRcvCallBack{1};
    std::atomic<int> nSelfSend{0};
    std::atomic<int> nDebugLevel{0};         // filter of the library's level prints
};

// The one instance of the process.
TMedianetSettings& MedianetSettings();

constexpr const char* NET_DEBUG_CFG = "NetDebugCfg.ini";

// Reads the settings file into s: SocketMode and TosInfo from strCwdIni, the
// other sections from strExeIni. Missing files, sections and keys and values
// out of range leave what s holds.
void NetReadDebugCfg(TMedianetSettings& s, const std::string& strCwdIni, const std::string& strExeIni);

// Exported setting functions (also console commands).
// Kind 0 all three TOS bytes, 1 audio, 2 video, 3 data; -1 for another kind.
// Raw sending is on afterwards exactly when one of the bytes is non-zero.
ZEP_API int vxvSetMediaTOS(int nTOS, int nType);
// Kind 0: the common byte when all three agree, else -1.
ZEP_API int vxvGetMediaTOS(int nType);
// Modes 0..2; -1 for any other.
ZEP_API int SetMarkRelyMode(int nMode);
ZEP_API int SetForceH263Plus(int bOn);
