#pragma once
// Helpers of the socket tests: start-up, loop-back senders, waiting, the
// screen log, and tshark captures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "medianet/medianet.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "testing/ports.h"
#include "testing/rigenv.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"

namespace nettest {

inline const u32 LOOPBACK = htonl(INADDR_LOOPBACK);

// The platform runs from the first start-up until the process ends; it is
// stopped before the statics it made go away.
struct TZepRun {
    TZepRun() { ZepInit(FALSE); }
    ~TZepRun() { ZepQuit(); }
};

// The platform is started before the library and so quit after the
// library's state (and threads) are gone at exit.
inline void StartPlatform() { static TZepRun zep; }

inline void StartLibrary() {
    StartPlatform();
    ASSERT_EQ(VxvSocketStartup(), MEDIANET_OK);
}

inline u16 BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

inline ssize_t SendUdp(int fd, u16 port, const std::vector<u8>& d, u32 addr = htonl(INADDR_LOOPBACK)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

inline bool WaitFor(const std::function<bool()>& done, u32 ms) {
    const u64 end = plat::MonotonicMs() + ms;
    while (!done()) {
        if (plat::MonotonicMs() > end) return false;
        plat::SleepMs(5);
    }
    return true;
}

inline void RaiseFdLimit(rlim_t want) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < want) {
        r.rlim_cur = want < r.rlim_max ? want : r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Collects the screen log while it lives.
class CScreen {
public:
    CScreen() { ZepSetScreenSink(&Sink, this); }
    ~CScreen() { ZepSetScreenSink(nullptr, nullptr); }
    bool Has(const std::string& s) {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_text.find(s) != std::string::npos;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_text;
    }

private:
    static void Sink(const char* p, u32 len, void* ctx) {
        auto* self = static_cast<CScreen*>(ctx);
        std::lock_guard<std::mutex> lk(self->m_mu);
        self->m_text.append(p, len);
    }
    std::mutex m_mu;  // guards m_text
    std::string m_text;
};

inline bool HaveTool(const char* name) {
    return rig::Shell(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

inline bool CanOpenRawSocket() {
    plat::Fd s(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
    return s.Valid();
}

// The first count packets tshark sees on iface through the capture filter,
// each as its JSON text, with UDP checksums checked. send() runs every 100 ms
// until tshark has them all, so tshark's start-up time does not matter.
// prefix runs tshark elsewhere (for example "ip netns exec NAME ").
inline std::vector<std::string> Capture(const std::string& iface, const std::string& filter, int count,
                                        const std::string& prefix, const std::function<void()>& send) {
    const std::string cmd = prefix + "tshark -i " + iface + " -f '" + filter + "' -c " + std::to_string(count) +
                            " -a duration:20 -T json -o udp.check_checksum:TRUE 2>/dev/null";
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) {
            send();
            for (int i = 0; i < 10 && !stop; ++i) plat::SleepMs(10);
        }
    });
    const std::string json = rig::Run(cmd);
    stop = true;
    sender.join();
    std::vector<std::string> packets;
    for (std::size_t at = json.find("\"_index\""); at != std::string::npos;) {
        const std::size_t next = json.find("\"_index\"", at + 1);
        packets.push_back(json.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return packets;
}

// The first packet holding the text, or an empty text.
inline std::string PacketWith(const std::vector<std::string>& packets, const std::string& text) {
    for (const auto& p : packets)
        if (p.find(text) != std::string::npos) return p;
    return {};
}

// n distinct free UDP ports on 127.0.0.1.
inline std::vector<u16> FreeUdpPorts(std::size_t n) {
    std::vector<u16> ports;
    for (std::size_t i = 0; i < n; ++i) ports.push_back(rig::FreeLoopbackPorts(SOCK_DGRAM));
    return ports;
}

}  // namespace nettest
