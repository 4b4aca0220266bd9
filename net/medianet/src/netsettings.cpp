// The settings table and the reading of NetDebugCfg.ini.
#include "medianet/netsettings.h"

#include <arpa/inet.h>

#include "medianet/vxvsys.h"
#include "zep/zeplog.h"

TMedianetSettings& MedianetSettings() {
    // One process-wide table, built on first use and shared by every reader and setter.
    static TMedianetSettings s;
    return s;
}

namespace {

void ReadTos(TMedianetSettings& s, const char* pszIni) {
    int nType = 0;
    // A missing TosType leaves everything unchanged. Any value read is stored, but the three
    // per-kind values are read only for types 1 and 2, and a missing key keeps its old value.
    if (!GetRegKeyInt(pszIni, "TosInfo", "TosType", 0, &nType)) return;
    s.byTosType = static_cast<u8>(nType);
    if (nType != 1 && nType != 2) return;
    struct {
        const char* key;
        std::atomic<u8>* slot;
    } tos[] = {{"TosAudValue", &s.byAudTos}, {"TosVidValue", &s.byVidTos}, {"TosDataValue", &s.byDataTos}};
    for (auto& t : tos) {
        int v = 0;
        if (GetRegKeyInt(pszIni, "TosInfo", t.key, 0, &v)) *t.slot = static_cast<u8>(v);
    }
    ZepPrintf(TRUE, FALSE,
              "\n [GetTosInfoFromIni] OK- Set New IP DSCP Field One Byte AudTOS.%d AudTOS.%d AudTOS.%d nType.%d \n",
              s.byAudTos.load(), s.byVidTos.load(), s.byDataTos.load(), nType);
}

}  // namespace

void NetReadDebugCfg(TMedianetSettings& s, const std::string& strCwdIni, const std::string& strExeIni) {
    // The file from the working directory supplies the socket mode and TOS keys, and the one
    // beside the executable supplies the rest.
    const char* cwd = strCwdIni.c_str();
    const char* exe = strExeIni.c_str();
    int v = 0;
    if (GetRegKeyInt(cwd, "SocketMode", "UseRawSocket", 0, &v)) {
        s.bUseRawSend = v != 0;
        ZepPrintf(TRUE, FALSE, "Set UseRawSend Value=%d \n", v);
    }
    ReadTos(s, cwd);

    char szAddr[64];
    in_addr a{};
    // Taken only when the text parses as a dotted IPv4 address; stored in network order.
    if (GetRegKeyString(exe, "AdditionMulticastInfo", "IfAddress", nullptr, szAddr, sizeof szAddr) &&
        inet_pton(AF_INET, szAddr, &a) == 1)
        s.dwIfAddress = a.s_addr;

    // Values outside 0 to 2 are ignored, the same range SetMarkRelyMode accepts.
    if (GetRegKeyInt(exe, "RTPPROCESS", "FrameRelyMode", 0, &v) && v >= 0 && v <= 2) {
        ZepPrintf(TRUE, FALSE, "set g_nFrameRelyMode from %d to %d\n", s.g_nFrameRelyMode.load(), v);
        s.g_nFrameRelyMode = v;
    }
    if (GetRegKeyInt(exe, "RTPPROCESS", "ForceH263Plus", 0, &v)) {
        ZepPrintf(TRUE, FALSE, "set g_bForceH263Plus from %d to %d\n", s.g_bForceH263Plus.load(), v);
        s.g_bForceH263Plus = v != 0;
    }
    if (GetRegKeyInt(exe, "RTCP", "TaskStart", 0, &v)) s.bRtcpTaskStart = v != 0;
    // Ratios outside 1 to 9999 keep the previous value.
    if (GetRegKeyInt(exe, "SENDRATIO", "Less1M", 0, &v) && v >= 1 && v <= 9999) s.nLess1M = v;
    if (GetRegKeyInt(exe, "SENDRATIO", "More1M", 0, &v) && v >= 1 && v <= 9999) s.nMore1M = v;
}

int vxvSetMediaTOS(int nTOS, int nType) {
    TMedianetSettings& s = MedianetSettings();
    const u8 b = static_cast<u8>(nTOS);
    switch (nType) {
    // Type 0 sets all three kinds, and 1, 2 and 3 set audio, video and data. Other types change
    // nothing and return -1.
    case 0: s.byAudTos = b; s.byVidTos = b; s.byDataTos = b; break;
    case 1: s.byAudTos = b; break;
    case 2: s.byVidTos = b; break;
    case 3: s.byDataTos = b; break;
    default: return -1;
    }
    // Raw sending follows the values: on when any kind has a nonzero TOS, off when all three are
    // 0.
    s.bUseRawSend = (s.byAudTos != 0 || s.byVidTos != 0 || s.byDataTos != 0) ? TRUE : FALSE;
    ZepPrintf(TRUE, FALSE, "\n Set New IP DSCP Field One Byte nTOS.%d nType.%d \n", nTOS, nType);
    return nTOS;
}

int vxvGetMediaTOS(int nType) {
    const TMedianetSettings& s = MedianetSettings();
    switch (nType) {
    case 0: {
        const u8 a = s.byAudTos, v = s.byVidTos, d = s.byDataTos;
        // Type 0 returns the shared value only when all three agree, else -1.
        return a == v && v == d ? a : -1;
    }
    case 1: return s.byAudTos;
    case 2: return s.byVidTos;
    case 3: return s.byDataTos;
    default: return -1;
    }
}

int SetMarkRelyMode(int nMode) {
    if (nMode < 0 || nMode > 2) return -1;
    TMedianetSettings& s = MedianetSettings();
    ZepPrintf(TRUE, FALSE, "set g_nFrameRelyMode from %d to %d\n", s.g_nFrameRelyMode.load(), nMode);
    s.g_nFrameRelyMode = nMode;
    return nMode;
}

int SetForceH263Plus(int bOn) {
    TMedianetSettings& s = MedianetSettings();
    ZepPrintf(TRUE, FALSE, "set g_bForceH263Plus from %d to %d\n", s.g_bForceH263Plus.load(), bOn);
    s.g_bForceH263Plus = bOn != 0;
    return s.g_bForceH263Plus;
}
