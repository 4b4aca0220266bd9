#pragma once
// libnexoplay.so in a host process of its own (nexoplay_host), driven
// through the host's standard input, and its telnet console logged in as
// the process's own user. The recording adapter's kept calls are read
// through the host (company "td" in the host's folder).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "testing/child.h"
#include "testing/telnetpty.h"

namespace nexotest {

// The host program with its standard input and output on pipes.
class CHost {
public:
    CHost() {
        rig::TChildSpec spec;
        spec.argv = {plat::ProgramFolder() + "nexoplay_host"};
        spec.pipeIn = spec.pipeOut = true;
        spec.stopSignal = SIGKILL;
        if (!m_proc.Start(spec)) return;
        while (!m_bClosed && !m_bReady) m_bReady = ReadLine() == "ready";
    }
    ~CHost() {
        // The end of its input ends it; killed when it has not ended in 5 s.
        m_proc.CloseIn();
        m_proc.Wait(5000);
    }
    CHost(const CHost&) = delete;
    CHost& operator=(const CHost&) = delete;

    bool Ready() const { return m_bReady; }
    // The host's thread count once it stops changing toward want (stopped
    // threads that were not joined end shortly after the stop), within 5 s.
    long ThreadsSettled(long want) {
        long n = Do("threads");
        for (int i = 0; i < 50 && n != want; ++i) {
            ::usleep(100000);
            n = Do("threads");
        }
        return n;
    }
    pid_t Pid() const { return m_proc.Pid(); }
    // Runs one command; its value, or -1000 when the host did not answer.
    // The lines the host printed before its answer go to *pLines.
    long Do(const std::string& cmd, std::vector<std::string>* pLines = nullptr) {
        const std::string line = cmd + "\n";
        if (!m_proc.Write(line)) return -1000;
        // The platform prints its own lines on the same output.
        for (;;) {
            const std::string reply = ReadLine();
            if (reply.empty() && m_bClosed) return -1000;
            if (reply.rfind("= ", 0) == 0) return std::stol(reply.substr(2));
            if (pLines) pLines->push_back(reply);
        }
    }

private:
    std::string ReadLine(int ms = 20000) {
        std::string line;
        if (!m_proc.ReadLine(&line, ms)) m_bClosed = true;
        return line;
    }

    rig::Child m_proc;
    bool m_bReady = false;
    bool m_bClosed = false;  // no more output: the host ended or stopped answering
};

// TCP ports a process listens on, with their local address.
struct TListen {
    unsigned port = 0;
    std::string addr;  // dotted quad
};
inline std::vector<TListen> ListeningPorts(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            char target[128] = {};
            const std::string link = fdDir + "/" + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target).rfind("socket:[", 0) == 0)
                inodes.push_back(std::string(target + 8, target + n - 1));
        }
        ::closedir(d);
    }
    std::vector<TListen> out;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, txrx, tr, retr, uid, timeout, inode;
        in >> sl >> local >> remote >> st >> txrx >> tr >> retr >> uid >> timeout >> inode;
        if (st != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
        const unsigned a = std::stoul(local.substr(0, 8), nullptr, 16);
        in_addr ia{};
        ia.s_addr = a;  // the kernel prints the address in host order of the raw bytes
        out.push_back({static_cast<unsigned>(std::stoul(local.substr(9), nullptr, 16)), inet_ntoa(ia)});
    }
    return out;
}

// One argument of a kept adapter call (see recadapter.cpp).
struct TRecArg {
    char kind = 'i';         // 'i' integer, 'f' float, 's' string, 'r' record bytes, 'p' other pointer
    long long n = 0;         // integer; 0 or 1 for 'p'
    double f = 0;            // float
    std::string bytes;       // 's' and 'r'
    template <class T>
    T As() const {  // the record bytes as a record (zero-filled when short)
        T t{};
        std::memcpy(&t, bytes.data(), std::min(bytes.size(), sizeof t));
        return t;
    }
};
using TRecCall = std::vector<TRecArg>;

inline TRecCall ParseRecCall(const std::string& text) {
    TRecCall call;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        TRecArg a;
        const char c = tok[0];
        if (c == 'f') {
            a.kind = 'f';
            a.f = std::stod(tok.substr(1));
        } else if (c == 'p') {
            a.kind = 'p';
            a.n = tok == "p1";
        } else if (c == 's' || c == 'r') {
            a.kind = c;
            for (size_t i = 1; i + 1 < tok.size(); i += 2)
                a.bytes.push_back(static_cast<char>(std::stoi(tok.substr(i, 2), nullptr, 16)));
        } else {
            a.n = std::stoll(tok);
        }
        call.push_back(std::move(a));
    }
    return call;
}

// The calls of one adapter operation (its order number) the host's
// recording adapters kept so far.
inline std::vector<TRecCall> RecCalls(CHost& host, int nOrder) {
    std::vector<std::string> lines;
    host.Do("calls " + std::to_string(nOrder), &lines);
    std::vector<TRecCall> calls;
    for (const std::string& l : lines)
        if (l.rfind("call", 0) == 0) calls.push_back(ParseRecCall(l.substr(4)));
    return calls;
}

// A host with the library started and the console logged in (with a login
// the test sets); Run types a command and gives what it printed.
class CConsole {
public:
    CConsole() {
        if (!rig::CTelnetPty::Available() || !m_host.Ready() || m_host.Do("startup") != 1) return;
        const auto ports = ListeningPorts(m_host.Pid());
        if (ports.size() != 1) return;
        if (m_host.Do("setzep 1 tester s3cret") != 1) return;
        m_tel = std::make_unique<rig::CTelnetPty>(ports[0].port);
        m_bReady = m_tel->Login("tester", "s3cret", "REZAZUZIVEZ_ARU");
        m_tel->WaitFor("->", 2000);
    }
    ~CConsole() {
        m_tel.reset();
        if (m_bReady) m_host.Do("cleanup");
        m_host.Do("quit");
    }
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    bool Ready() const { return m_bReady; }
    CHost& Host() { return m_host; }

    struct TResult {
        std::string text;  // what the command printed before its value
        int value = 0;
        bool ok = false;  // the shell answered in time
    };
    // The console answers with its prompt at once and prints the command's
    // lines and its value after it (its screen output is queued).
    TResult Run(const std::string& cmd, int ms = 15000) {
        TResult r;
        m_tel->Type(cmd);
        if (!m_tel->WaitFor("\nvalue=", ms)) return r;
        r.text = m_tel->Last();
        // The echo of the command line and the prompt come first.
        const size_t echo = r.text.find(cmd);
        if (echo != std::string::npos) r.text.erase(0, echo + cmd.size());
        const size_t prompt = r.text.find(kPrompt);
        if (prompt != std::string::npos) r.text.erase(prompt, std::strlen(kPrompt));
        r.text.erase(r.text.size() - 7);
        if (!m_tel->WaitFor("\n", ms)) return r;
        r.value = std::atoi(m_tel->Last().c_str());
        r.ok = true;
        return r;
    }
    // Waits for text the library prints later (log lines, threads).
    bool WaitFor(const std::string& s, int ms = 15000) { return m_tel->WaitFor(s, ms); }
    const std::string& Last() const { return m_tel->Last(); }

private:
    static constexpr const char* kPrompt = "REZAZUZIVEZ_ARU->";
    CHost m_host;
    std::unique_ptr<rig::CTelnetPty> m_tel;
    bool m_bReady = false;
};

}  // namespace nexotest
