#pragma once
// A real zorb process for the end-to-end tests, run from its own folder
// (where it keeps its dump, its log folder and the push worker it starts),
// and the independent python client that talks to it.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"

extern char** environ;

namespace zorbtest {

inline std::string BinDir() { return plat::ProgramFolder(); }

inline bool WaitUntil(const std::function<bool()>& f, int ms = 20000) {
    for (int i = 0; i < ms / 20; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

inline unsigned short FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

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
        std::vector<std::string> args = {m_dir + "/zorb", "--listen", "127.0.0.1:" + std::to_string(m_ctlPort),
                                         "--node-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string s = *e;
            if (s.rfind("XDG_RUNTIME_DIR=", 0) == 0 || s.rfind("FAKE_QEPUSH_", 0) == 0) continue;
            env.push_back(s);
        }
        env.push_back("XDG_RUNTIME_DIR=" + m_dir);
        env.push_back("FAKE_QEPUSH_LOG=" + m_dir + "/fake.log");
        std::vector<char*> a, e;
        for (auto& s : args) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = m_dir + "/" + outName;
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        m_pid = pid;
        if (!waitReady) return true;
        // Ready when the port answers and it is ours: a zorb that could not
        // take the port has ended.
        return WaitUntil([&] { return PortOpen(m_ctlPort); }) && waitpid(m_pid, nullptr, WNOHANG) == 0;
    }
    // Waits for zorb to end by itself; its wait status.
    bool WaitExit(int ms, int* pStatus) {
        bool done = WaitUntil(
            [&] {
                int st = 0;
                if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                    *pStatus = st;
                    m_pid = -1;
                    return true;
                }
                return false;
            },
            ms);
        return done;
    }
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // The replies to requests sent on one connection, in their order of
    // arrival; an empty list when the client failed.
    std::vector<Reply> Ask(const std::vector<std::string>& reqs, int* pExit = nullptr) {
        std::vector<std::string> args = {"/usr/bin/python3", ZORB_CLIENT_PY, std::to_string(m_ctlPort)};
        args.insert(args.end(), reqs.begin(), reqs.end());
        std::vector<char*> a;
        for (auto& s : args) a.push_back(s.data());
        a.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return {};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int st = -1;
        if (rc == 0) waitpid(pid, &st, 0);
        const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (pExit) *pExit = code;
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
    std::vector<pid_t> Workers() const { return ChildrenNamed(m_pid, "qepush"); }

    std::string m_dir;
    bool m_own = false;
    pid_t m_pid = -1;
    unsigned short m_ctlPort = 0;
};

}  // namespace zorbtest
