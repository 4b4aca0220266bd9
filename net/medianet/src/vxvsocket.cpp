// Start-up of the RTP media network library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "medianet/medianet.h"
#include "platform/pipe.h"
#include "zep/zeplog.h"
#include "zep/zepos.h"

class CVxvSocket;

namespace {

constexpr u16 WATCH_PORT_FIRST = 20400;
constexpr u16 WATCH_PORT_LAST = 20599;
constexpr int SND_SOCK_MAX = 1024;

struct TSemDeleter {
    void operator()(plat::Semaphore* h) const { ZepSemDelete(h); }
};
using SemPtr = std::unique_ptr<plat::Semaphore, TSemDeleter>;

// Library-wide state; lives until the process ends (the library has no stop).
struct TMedianet {
    std::mutex startLock;  // serialises start-up; guards everything below
    int g_nRefCount = 0;
    int g_nMaxRcvSockNum = 512;
    std::vector<CVxvSocket*> g_tRcvSockList;  // owned by the receive thread once it runs
    std::vector<CVxvSocket*> sndSockList;     // guarded by g_hSndSockSem
    SemPtr g_hSem, g_hTaskSem, g_hCreateDelSem, g_hMediaRcvSem, g_hMediaSndSem, g_hSndSockSem,
        g_hGetTimeStampSem, g_hRawSocketSem;
    plat::Fd rawSocket;      // IP header included; guarded by g_hRawSocketSem
    plat::Fd g_hWatchSocket; // loop-back control socket of the receive thread
    u16 watchPort = WATCH_PORT_FIRST;
};

TMedianet& Net() {
    static TMedianet net;
    return net;
}

bool MakeSem(SemPtr& slot) {
    slot.reset();
    SEMHANDLE h = nullptr;
    if (!ZepSemBCreate(&h)) return false;
    slot.reset(h);
    return true;
}

}  // namespace

u32 VxvSocketStartup() {
    TMedianet& n = Net();
    std::lock_guard<std::mutex> lk(n.startLock);
    if (n.g_nRefCount > 0) {
        ++n.g_nRefCount;
        return MEDIANET_OK;
    }

    // Socket lists, zeroed and empty.
    n.g_tRcvSockList.assign(n.g_nMaxRcvSockNum, nullptr);
    n.g_tRcvSockList.clear();
    n.sndSockList.reserve(SND_SOCK_MAX);
    n.sndSockList.clear();

    if (!SockInit()) {
        ZepPrintf(TRUE, TRUE, "\n VxvSocketStartup SockInit Error \n");
        return MEDIANET_ERR_SOCK_INIT;
    }

    struct {
        SemPtr* slot;
        const char* name;
    } sems[] = {
        {&n.g_hSem, "g_hSem"},
        {&n.g_hTaskSem, "g_hTaskSem"},
        {&n.g_hCreateDelSem, "g_hCreateDelSem"},
        {&n.g_hMediaRcvSem, "g_hMediaRcvSem"},
        {&n.g_hMediaSndSem, "g_hMediaSndSem"},
        {&n.g_hSndSockSem, "g_hSndSockSem"},
        {&n.g_hGetTimeStampSem, "g_hGetTimeStampSem"},
    };
    for (auto& s : sems) {
        if (!MakeSem(*s.slot)) {
            ZepPrintf(TRUE, TRUE, "\n VxvSocketStartup ZepSemBCreate %s Error  \n", s.name);
            return MEDIANET_ERR_SEM;
        }
    }

    std::srand(static_cast<unsigned>(ZepGetTick64()));

    // The shared raw socket needs CAP_NET_RAW; without it raw sends open their
    // own socket later, so a failure here is only logged.
    n.rawSocket.Reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!n.rawSocket.Valid()) {
        ZepPrintf(TRUE, TRUE, "\n VxvSocketStartup raw socket() Error  \n");
    } else {
        int on = 1;
        if (::setsockopt(n.rawSocket.Get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0)
            ZepPrintf(TRUE, TRUE, "\n VxvSocketStartup set raw socket() IP_HDRINCL  Error  \n");
    }
    if (!MakeSem(n.g_hRawSocketSem))
        ZepPrintf(TRUE, TRUE, "\n VxvSocketStartup ZepSemBCreate g_hRawSocketSem Error  \n");

    plat::Fd watch(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!watch.Valid()) {
        ZepPrintf(TRUE, TRUE, "\n VxvSocketStartup WatchSock socket() Error  \n");
        return MEDIANET_ERR_WATCH_SOCKET;
    }
    bool bound = false;
    for (u32 port = n.watchPort; port <= WATCH_PORT_LAST; ++port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u16>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(watch.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            n.watchPort = static_cast<u16>(port);
            bound = true;
            break;
        }
    }
    if (!bound) {
        ZepPrintf(TRUE, TRUE, "\n VxvSocketStartup WatchSock bind Error  \n");
        n.watchPort = WATCH_PORT_FIRST;
        return MEDIANET_ERR_WATCH_PORT;
    }
    n.g_hWatchSocket = std::move(watch);

    // The receive and RTCP threads start with the socket class and the
    // sessions they serve.
    ++n.g_nRefCount;
    return MEDIANET_OK;
}

u16 VxvWatchPort() {
    TMedianet& n = Net();
    std::lock_guard<std::mutex> lk(n.startLock);
    return n.g_hWatchSocket.Valid() ? n.watchPort : 0;
}
