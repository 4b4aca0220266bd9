// A small program around the library for tests that need a process of their
// own: the settings file read at start-up (working directory and program
// folder chosen by the test), and multicast sockets inside network
// namespaces. Results are the lines of standard output that begin with
// "probe: " (the platform prints its own start-up lines there too).
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "medianet/medianet.h"
#include "medianet/netsettings.h"
#include "medianet/vxvsocket.h"
#include "medianet/vxvsys.h"
#include "platform/clock.h"
#include "zep/zepnode.h"

namespace {

void PrintSettings() {
    const TMedianetSettings& s = MedianetSettings();
    std::printf("probe: raw=%d tostype=%d aud=%d vid=%d data=%d rely=%d h263=%d rtcp=%d less=%d more=%d if=%08x\n",
                s.bUseRawSend.load(), s.byTosType.load(), s.byAudTos.load(), s.byVidTos.load(), s.byDataTos.load(),
                s.g_nFrameRelyMode.load(), s.g_bForceH263Plus.load(), s.bRtcpTaskStart.load(), s.nLess1M.load(),
                s.nMore1M.load(), ntohl(s.dwIfAddress.load()));
    std::fflush(stdout);
}

u32 Addr(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

std::atomic<u32> g_received{0};
void Count(u8*, u32, ZepParam) { ++g_received; }

// settings <ini in the working directory> <ini in the program folder>:
// starts, prints, rewrites both files, starts again, prints.
int Settings(const char* cwdIni, const char* exeIni) {
    if (VxvSocketStartup() != MEDIANET_OK) return 2;
    PrintSettings();
    SetRegKeyInt(cwdIni, "TosInfo", "TosAudValue", 12);
    SetRegKeyInt(cwdIni, "SocketMode", "UseRawSocket", 0);
    SetRegKeyInt(exeIni, "SENDRATIO", "Less1M", 77);
    if (VxvSocketStartup() != MEDIANET_OK) return 2;
    PrintSettings();
    return 0;
}

// mrecv <group> <port>: a receive socket on the group; then commands from
// standard input: "count" prints "got N", "close" closes and prints "closed".
int MulticastReceive(const char* group, int port) {
    if (VxvSocketStartup() != MEDIANET_OK) return 2;
    CVxvSocket sock;
    sock.SetCallBack(Count, 0);
    if (!sock.Create(TRUE, Addr(group), static_cast<u16>(port), 0)) {
        std::printf("probe: failed\n");
        return 3;
    }
    std::printf("probe: joined %u\n", sock.AdapterNum());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "count") std::printf("probe: got %u\n", g_received.load());
        if (line == "close") {
            sock.Close(TRUE);
            std::printf("probe: closed\n");
        }
        std::fflush(stdout);
    }
    return 0;
}

// msend <group> <port> <interface> <count> <raw> <ttl>
int MulticastSend(const char* group, int port, const char* ifaddr, int count, int raw, int ttl) {
    if (VxvSocketStartup() != MEDIANET_OK) return 2;
    TMedianetSettings& s = MedianetSettings();
    s.byTTL = static_cast<u8>(ttl);
    s.bUseRawSend = raw != 0;
    CVxvSocket sock;
    if (!sock.Create(FALSE, 0, 0, Addr(ifaddr))) return 3;
    if (!sock.SetMCastOpt(Addr(ifaddr), FALSE, Addr(group))) return 4;
    sock.SetMediaKind(VXV_KIND_VIDEO);
    sock.SetRawSrc(0, 5004);
    int sent = 0;
    const u8 payload[32] = {'m', 'c', 'a', 's', 't'};
    for (int i = 0; i < count; ++i) {
        if (sock.SendTo(sizeof payload, payload, Addr(group), static_cast<u16>(port)) == VXVSOCK_OK) ++sent;
        plat::SleepMs(20);
    }
    std::printf("probe: sent %d raw %d\n", sent, sock.UsesRawSend());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ZepInit(FALSE);
    const std::string cmd = argc > 1 ? argv[1] : "";
    int rc = 1;
    if (cmd == "settings" && argc == 4) {
        rc = Settings(argv[2], argv[3]);
    } else if (cmd == "mrecv" && argc == 4) {
        rc = MulticastReceive(argv[2], std::atoi(argv[3]));
    } else if (cmd == "msend" && argc == 8) {
        rc = MulticastSend(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                           std::atoi(argv[7]));
    } else {
        std::fprintf(stderr, "usage: medianet_probe settings|mrecv|msend ...\n");
    }
    ZepQuit();
    return rc;
}
