#pragma once
// A real zorb process for the end-to-end tests, run from its own folder
// (where it keeps its dump, its log folder and the push worker it starts),
// and the independent python client that talks to it.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "testing/child.h"
#include "testing/ports.h"
#include "testing/wait.h"

namespace zorbtest {

inline std::string BinDir() { return plat::ProgramFolder(); }

using rig::WaitUntil;

inline unsigned short FreePort() { return rig::FreeLoopbackPorts(SOCK_STREAM); }

inline bool PortOpen(unsigned short port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Children of pid whose command name is name.
inline std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        const auto l = stat.find('('), r = stat.rfind(')');
        if (l == std::string::npos || r == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + r + 2, "%c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && state != 'Z' && stat.substr(l + 1, r - l - 1) == name) out.push_back(pid);
    }
    closedir(d);
    return out;
}

// One reply, parsed.
class Reply {
public:
    explicit Reply(const std::string& text) : m_text(text), m_p(cJSON_Parse(text.c_str())) {}
    ~Reply() { cJSON_Delete(m_p); }
    Reply(Reply&& o) noexcept : m_text(std::move(o.m_text)), m_p(o.m_p) { o.m_p = nullptr; }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    bool Ok() const { return m_p != nullptr; }
    double Num(const char* k) const {
        const cJSON* i = cJSON_GetObjectItemCaseSensitive(m_p, k);
        return cJSON_IsNumber(i) ? i->valuedouble : -1e18;
    }
    std::string Str(const char* k) const {
        const cJSON* i = cJSON_GetObjectItemCaseSensitive(m_p, k);
        return cJSON_IsString(i) ? i->valuestring : "<none>";
    }
    // Member names in order.
    std::vector<std::string> Keys() const {
        std::vector<std::string> k;
        for (const cJSON* c = m_p ? m_p->child : nullptr; c; c = c->next) k.push_back(c->string);
        return k;
    }
    const cJSON* Get() const { return m_p; }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
    cJSON* m_p;
};

class ZorbProc {
public:
    // worker: the program copied beside zorb as "qepush" ("" for none);
    // dir: a folder to run in ("" makes a fresh one).
    explicit ZorbProc(const std::string& worker, std::string dir = "") : m_dir(std::move(dir)) {
        namespace fs = std::filesystem;
        if (m_dir.empty()) {
            char t[] = "/tmp/zorbe2e.XXXXXX";
            m_dir = mkdtemp(t) ? t : "";
            m_own = true;
            fs::copy_file(BinDir() + "zorb", m_dir + "/zorb");
            if (!worker.empty()) fs::copy_file(worker, m_dir + "/qepush");
        }
        m_ctlPort = FreePort();
    }
    ~ZorbProc() {
        Stop();
        if (m_own && !m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    ZorbProc(const ZorbProc&) = delete;
    ZorbProc& operator=(const ZorbProc&) = delete;

    // Starts zorb; waits for its control port unless it is expected to end.
    bool Start(std::vector<std::string> extra = {}, bool waitReady = true, const std::string& outName = "out.txt") {
        rig::TChildSpec spec;
        spec.argv = {m_dir + "/zorb", "--listen", "127.0.0.1:" + std::to_string(m_ctlPort), "--node-port", "0"};
        spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
        spec.env = {"XDG_RUNTIME_DIR=" + m_dir, "FAKE_QEPUSH_*", "FAKE_QEPUSH_LOG=" + m_dir + "/fake.log"};
        spec.outFile = m_dir + "/" + outName;
        spec.stopSignal = SIGKILL;
        if (!m_proc.Start(spec)) return false;
        if (!waitReady) return true;
        // Ready when the port answers and it is ours: a zorb that could not
        // take the port has ended.
        return WaitUntil([&] { return PortOpen(m_ctlPort); }) && m_proc.Running();
    }
    // Waits for zorb to end by itself; its wait status.
    bool WaitExit(int ms, int* pStatus) {
        const auto st = m_proc.WaitStatus(ms);
        if (st) *pStatus = *st;
        return st.has_value();
    }
    void Stop() { m_proc.Stop(SIGKILL); }
    pid_t Pid() const { return m_proc.Pid(); }
    // The replies to requests sent on one connection, in their order of
    // arrival; an empty list when the client failed.
    std::vector<Reply> Ask(const std::vector<std::string>& reqs, int* pExit = nullptr, bool bAsNobody = false) {
        std::vector<std::string> args = {"/usr/bin/python3", ZORB_CLIENT_PY, std::to_string(m_ctlPort)};
        if (bAsNobody)
            args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        args.insert(args.end(), reqs.begin(), reqs.end());
        int code = 0;
        const std::string out = rig::RunArgv(args, &code);
        if (pExit) *pExit = code < 256 ? code : -1;
        std::vector<Reply> r;
        if (code != 0) return r;
        std::istringstream ss(out);
        std::string line;
        while (std::getline(ss, line)) r.emplace_back(line);
        return r;
    }
    Reply AskOne(const std::string& req) {
        auto r = Ask({req});
        return r.empty() ? Reply("") : std::move(r[0]);
    }
    std::vector<pid_t> Workers() const { return ChildrenNamed(Pid(), "qepush"); }

    std::string m_dir;
    bool m_own = false;
    rig::Child m_proc;
    unsigned short m_ctlPort = 0;
};

}  // namespace zorbtest
