// A second Zep process for the node tests and the node benchmark.
// Usage: zep_node_peer        -> node server on a free loopback port;
//        prints "port N" and serves until killed or its stdin closes.
// Application 50, instance 1 answers every message to its sender with the same
// event and content; event 2000 makes it stop answering node echoes, 2001 is
// only counted and 2002 answers with that count.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include "zep/zep.h"
#include "zep/zepnode.h"

namespace {

constexpr u16 EV_MUTE = 2000;
constexpr u16 EV_COUNT = 2001;  // counted, not answered
constexpr u16 EV_TALLY = 2002;  // answered with the count so far (u32), which restarts

class CEcho : public CInstance {
    void InstanceEntry(const CMessage* m) override {
        switch (m->event) {
            case EV_MUTE: ZepNodeEchoAnswerOff(m->srcnode); return;
            case EV_COUNT: ++m_dwCount; return;
            case EV_TALLY:
                post(m->srcid, m->event, &m_dwCount, sizeof m_dwCount, m->srcnode);
                m_dwCount = 0;
                return;
            default: post(m->srcid, m->event, m->content, m->length, m->srcnode);
        }
    }
    u32 m_dwCount = 0;
};

zTemplate<CEcho, 1> g_echo;

}  // namespace

int main() {
    if (!ZepInit(FALSE)) return 1;
    if (g_echo.CreateApp("echo", 50, 80, 1000) != 0) return 1;
    if (ZepCreateTcpNode(0, TRUE, htonl(INADDR_LOOPBACK)) < 0) return 1;
    std::printf("port %u\n", ZepNodeServerPort());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    ZepQuit();
    return 0;
}
