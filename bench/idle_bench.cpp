// How an idle process sleeps: starts zorb (and, separately, qepush beside the
// test fixtures of its media libraries, asking only for the camera sizes, no
// push), lets it settle, then counts every thread's wake-ups (voluntary
// context switches) and the process's CPU time over 10 s. For zorb it also
// times control requests answered on an otherwise idle connection.
//
//   idle_bench [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "testing/child.h"
#include "testing/threads.h"
#include "testing/wait.h"
#include "wsclient.h"
#include "zorbproc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using zorbtest::ReadText;

// One thread's name and its count of voluntary context switches, as read from its proc files at
// one moment.
struct TThreadCount {
    std::string name;
    long long voluntary = 0;
};

// Every thread of pid: its name and voluntary switches so far.
std::map<std::string, TThreadCount> Threads(pid_t pid) {
    std::map<std::string, TThreadCount> out;
    for (const pid_t tid : rig::ThreadIds(pid)) {
        TThreadCount c;
        c.name = rig::ThreadFile(tid, "comm", pid);
        // The comm file ends in a newline, which is cut so the printed names line up.
        if (!c.name.empty() && c.name.back() == '\n') c.name.pop_back();
        std::istringstream st(rig::ThreadFile(tid, "status", pid));
        std::string line;
        // The prefix "voluntary_ctxt_switches:" is 24 characters, so the number is parsed from
        // just past it; atoll skips the tab before the digits.
        while (std::getline(st, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.voluntary = std::atoll(line.c_str() + 24);
        // Keyed by thread id as text, not by name, so threads sharing a name stay apart and
        // Measure can pair each thread's two snapshots.
        out[std::to_string(tid)] = c;
    }
    return out;
}

// User plus system CPU time of pid in clock ticks.
long long CpuTicks(pid_t pid) {
    const std::string s = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its
    // end; r + 2 skips ") " and lands on field 3, the state.
    const auto r = s.rfind(')');
    if (r == std::string::npos) return 0;
    std::istringstream in(s.substr(r + 2));
    std::string f;
    long long ut = 0, st = 0;
    // Counting fields from 3 makes i 14 and 15 the user and system times in clock ticks; a short
    // or unreadable stat gives 0.
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) ut = std::atoll(f.c_str());
        if (i == 15) st = std::atoll(f.c_str());
    }
    return ut + st;
}

void Measure(const char* what, pid_t pid, int seconds) {
    // Snapshots taken before and after the sleep; the difference per thread is its wake-ups in the
    // interval.
    const auto a = Threads(pid);
    const long long c0 = CpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto b = Threads(pid);
    const long long c1 = CpuTicks(pid);
    double total = 0;
    std::printf("%s: wake-ups per second per thread over %d s\n", what, seconds);
    for (const auto& [tid, t] : b) {
        const auto it = a.find(tid);
        // A thread born during the interval counts from zero; one that ended is absent from b and
        // is not counted.
        const long long before = it == a.end() ? 0 : it->second.voluntary;
        const double rate = static_cast<double>(t.voluntary - before) / seconds;
        total += rate;
        // Quiet threads are hidden but still summed into total. Over 10 s a single wake-up gives
        // 0.1, so any thread that woke at all is shown.
        if (rate >= 0.05) std::printf("  %-16s %6s %9.1f\n", t.name.c_str(), tid.c_str(), rate);
    }
    // Ticks become percent of one CPU: 25 ticks over 10 s at 100 ticks per second is 100 * 25 /
    // 100 / 10 = 2.5 %.
    const double cpu = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    std::printf("  total %.1f wake-ups/s in %zu threads, CPU %.2f %%\n", total, b.size(), cpu);
}

// Starts the program with XDG_RUNTIME_DIR pointing at its own folder and its output in out;
// stopping it uses SIGKILL.
bool Spawn(rig::Child* c, const std::vector<std::string>& args, const std::string& dir, const std::string& out) {
    rig::TChildSpec spec;
    spec.argv = args;
    spec.env = {"XDG_RUNTIME_DIR=" + dir};
    spec.outFile = out;
    spec.stopSignal = SIGKILL;
    return c->Start(spec);
}

// One WebSocket connection to zorb's control port, blocking.
class CControl {
public:
    bool Open(u_short port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        int one = 1;
        // TCP_NODELAY keeps small request frames from waiting on Nagle's algorithm, which would
        // inflate the timed round trips.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string hs = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (send(m_fd, hs.data(), hs.size(), 0) != static_cast<ssize_t>(hs.size())) return false;
        // Reads until the blank line that ends the HTTP response head; any frame bytes that came
        // in the same read stay in m_in.
        while (m_in.find("\r\n\r\n") == std::string::npos)
            if (!Fill()) return false;
        m_in.erase(0, m_in.find("\r\n\r\n") + 4);
        return true;
    }
    ~CControl() {
        if (m_fd >= 0) close(m_fd);
    }
    // Round trip of one request in microseconds; -1 without an answer.
    double Ask(const std::string& req) {
        // Client frames must be masked under the WebSocket protocol. The clock starts before the
        // send, so the figure covers send, server work and receipt.
        const std::string f = wstest::MaskedFrame(req);
        const auto t0 = Clock::now();
        if (send(m_fd, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) return -1;
        size_t hdr = 0;
        uint64_t len = 0;
        // Waits for the first complete server frame, whatever it holds, then erases just that
        // frame so bytes of a following one are kept.
        while (!wstest::ServerFrame(m_in, &hdr, &len))
            if (!Fill()) return -1;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        m_in.erase(0, hdr + len);
        return us;
    }

private:
    // Appends one recv's bytes to m_in; a closed connection (0) or an error (-1) gives false.
    bool Fill() {
        char buf[4096];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        m_in.append(buf, static_cast<size_t>(n));
        return true;
    }
    // -1 lets the destructor skip close when socket was never called.
    int m_fd = -1;
    std::string m_in;
};

void TimeRequests(u_short port) {
    CControl c;
    if (!c.Open(port)) {
        std::printf("  control connection failed\n");
        return;
    }
    // Requests spaced 50 ms apart, so that each one finds the process asleep.
    std::vector<double> us;
    // Sixty requests: after sorting, the median is element 30 and the 90th percentile element 54.
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double t = c.Ask(R"({"req":"keeplive","ssno":)" + std::to_string(i) + "}");
        if (t < 0) {
            std::printf("  request %d not answered\n", i);
            return;
        }
        us.push_back(t);
    }
    std::sort(us.begin(), us.end());
    std::printf("  keeplive answer after idle: median %.0f us, 90th %.0f us, max %.0f us (%zu requests)\n",
                us[us.size() / 2], us[us.size() * 9 / 10], us.back(), us.size());
}

bool WaitPort(u_short port, rig::Child& c) {
    // True only if the port opened while the child still runs; a child that exits ends the wait
    // early and gives false.
    return rig::WaitUntil([&] { return zorbtest::PortOpen(port) || !c.Running(); }, 10000) && c.Running();
}

}  // namespace

int main(int argc, char** argv) {
    // Default 10 s; a non-numeric or non-positive argument is raised to 1.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string bin = plat::ProgramFolder();
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then names the created directory.
    char tmpl[] = "/tmp/idlebench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;

    fs::create_directories(dir + "/zorb");
    fs::copy_file(bin + "zorb", dir + "/zorb/zorb");
    const u_short port = zorbtest::FreePort();
    rig::Child z;
    if (Spawn(&z, {dir + "/zorb/zorb", "--listen", "127.0.0.1:" + std::to_string(port), "--node-port", "0"},
              dir + "/zorb", dir + "/zorb/out.txt") &&
        WaitPort(port, z)) {
        // Measured only after start-up threads have had time to finish their work and go to sleep.
        std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
        Measure("zorb, idle", z.Pid(), seconds);
        TimeRequests(port);
    } else {
        std::printf("zorb did not start (see %s/zorb/out.txt)\n", dir.c_str());
    }
    // Runs whether or not zorb started, so no process outlives the bench.
    z.Stop(SIGKILL);

    // qepush without arguments answers the camera sizes and then idles.
    const std::string fixtures = bin + "qepush_fixtures/";
    fs::create_directories(dir + "/qepush");
    fs::copy_file(bin + "qepush", dir + "/qepush/qepush");
    // Only fixture libraries that exist are copied beside qepush; a missing one is skipped
    // silently.
    for (const char* lib : {"libnexovideocap.so", "libnexoplay.so"})
        if (fs::exists(fixtures + lib)) fs::copy_file(fixtures + lib, dir + "/qepush/" + lib);
    rig::Child q;
    if (Spawn(&q, {dir + "/qepush/qepush"}, dir + "/qepush", dir + "/qepush/qepush.out")) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // qepush is meant to idle after answering, so one that has exited within the 3 s is
        // reported and not measured.
        if (q.Running())
            Measure("qepush, fixtures, no push", q.Pid(), seconds);
        else
            std::printf("qepush ended early (see %s/qepush/qepush.out)\n", dir.c_str());
    }
    q.Stop(SIGKILL);
    fs::remove_all(dir);
    return 0;
}
