// Test fixture standing in for the push worker qepush: it speaks qepush's
// side of the control events over the node to zorb, and writes what it got
// to the file named by FAKE_QEPUSH_LOG. Its start answer depends on the URL:
// "fail" answers 2, "slow" answers 0 after 1.5 s, "mute" never answers,
// "flaky" answers 3005 when a file "flaky" lay beside the log as it started
// and 0 otherwise, anything else answers 0 at once. Each start also notes its
// monotonic time in milliseconds ("time PID MS"). The node port is MP_ZORB_NODE_PORT, which
// zorb sets for its workers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "zep/zep.h"
#include "zep/zepnode.h"
#include "zorb/pushproto.h"

namespace {

void Note(const std::string& line) {
    const char* path = std::getenv("FAKE_QEPUSH_LOG");
    if (!path) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) < 0) {
    }
    close(fd);
}

// Decided before the start is noted, so that a test changing the file after
// it saw the start does not change this worker's answer.
bool g_bFlakyFails = false;
// "linger" in the URL: a stop takes the worker 800 ms to wind down, then it ends by itself.
bool g_bLinger = false;

// Whether a file of that name lies beside the log.
bool BesideLog(const char* name) {
    const char* log = std::getenv("FAKE_QEPUSH_LOG");
    if (!log) return false;
    std::string dir = log;
    dir = dir.substr(0, dir.rfind('/') + 1);
    return access((dir + name).c_str(), F_OK) == 0;
}

bool FlakyFails() { return BesideLog("flaky"); }

class CFakeInst : public CInstance {
public:
    void InstanceEntry(const CMessage*) override {}
    void DaemonInstanceEntry(const CMessage* m, CApp*) override {
        const u32 zorb = ZEP_IID(MP_ZORB_APP, DAEMON);
        switch (m->event) {
            case ZEP_POWERON: {
                const char* port = std::getenv("ZORB_NODE_PORT");
                m_dwNode = ZepConnectTcpNode(htonl(INADDR_LOOPBACK),
                                             static_cast<u16>(port ? std::atoi(port) : MP_ZORB_NODE_PORT), 10, 3);
                if (m_dwNode) ZepSetNodeDiscInst(m_dwNode, MP_QEPUSH_APP, DAEMON);
                break;
            }
            case ZEP_DISCONNECT: Note("exit " + std::to_string(getpid())); _exit(0);
            case MPEVT_START: {
                TMpStartParam p{};
                std::memcpy(&p, m->content, sizeof p);
                const std::string url(p.m_szUrl);
                g_bLinger = url.find("linger") != std::string::npos;
                if (url.find("mute") != std::string::npos) break;
                if (url.find("slow") != std::string::npos) plat::SleepMs(1500);
                u32 err = url.find("fail") != std::string::npos ? 2 : 0;
                if (url.find("flaky") != std::string::npos) err = g_bFlakyFails ? 3005 : 0;
                ZepPost(zorb, MPEVT_START_RSP, &err, sizeof err, m_dwNode);
                break;
            }
            case MPEVT_STOP:
                // Like qepush, a stopped worker ends by itself.
                Note("stop " + std::to_string(getpid()));
                if (g_bLinger) {
                    plat::SleepMs(800);
                    Note("wound down " + std::to_string(getpid()));
                }
                _exit(0);
            case MPEVT_ADCTL: {
                TMpAdCtl r{};
                if (m->length >= sizeof r) std::memcpy(&r, m->content, sizeof r);
                Note("adctl " + std::to_string(r.m_byType) + " " + std::to_string(r.m_nValue));
                r.m_nValue += 1;
                ZepPost(zorb, MPEVT_ADCTL_RSP, &r, sizeof r, m_dwNode);
                break;
            }
            case MPEVT_OSDCTL: {
                TMpOsdCtl r{};
                if (m->length >= sizeof r) std::memcpy(&r, m->content, sizeof r);
                Note(std::string("osdctl ") + r.m_szFile);
                r.m_nError = 3015;
                ZepPost(zorb, MPEVT_OSDCTL_RSP, &r, sizeof r, m_dwNode);
                break;
            }
            case MPEVT_GET_CAP_RESOLUTION: {
                // A file "probe-mute" beside the log: no answer; "probe-slow":
                // the answer after a second.
                if (BesideLog("probe-mute")) break;
                if (BesideLog("probe-slow")) plat::SleepMs(1000);
                TMpCapResolution r{};
                r.m_atRes[0] = {640, 480};
                r.m_atRes[1] = {1280, 720};
                r.m_dwCount = 2;
                ZepPost(zorb, MPEVT_GET_CAP_RESOLUTION_RSP, &r, sizeof r, m_dwNode);
                break;
            }
            default: break;
        }
    }
    u32 m_dwNode = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = getppid();
    g_bFlakyFails = FlakyFails();
    std::string line = "start " + std::to_string(getpid()) + " " + std::to_string(argc - 1);
    for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
    Note(line);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    Note("time " + std::to_string(getpid()) + " " + std::to_string(ts.tv_sec * 1000LL + ts.tv_nsec / 1000000));
    ZepInit(FALSE);
    static zTemplate<CFakeInst, 1> app;
    if (app.CreateApp("qesspushapp", MP_QEPUSH_APP, 80, 80) != 0) return 1;
    const u32 self = ZEP_IID(MP_QEPUSH_APP, CInstance::DAEMON);
    ZepPost(self, ZEP_POWERON, nullptr, 0);
    if (argc == 1) {
        // As qepush's probe: it ends with the process that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) return 0;
        ZepPost(self, MPEVT_GET_CAP_RESOLUTION, nullptr, 0);
    } else {
        TMpStartParam p{};
        std::strncpy(p.m_szUrl, argv[1], sizeof p.m_szUrl - 1);
        ZepPost(self, MPEVT_START, &p, sizeof p);
    }
    for (;;) plat::SleepMs(1000);
}
