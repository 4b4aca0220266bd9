#pragma once
// Where the rig's components are, and small helpers of tests and benchmarks
// that meet them. scripts/test exports the rig's variables; under a plain `ctest`
// the fixtures write them into $ZORB_RIG_STATE/<component>.env.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child.h"

namespace rig {

// The rig variable, or "" when the rig is not running.
inline std::string Var(const char* name) {
    if (const char* v = std::getenv(name)) return v;
    const char* state = std::getenv("ZORB_RIG_STATE");
    if (!state) return "";
    for (const char* comp : {"nginx", "xvfb", "pulse", "socks"}) {
        std::ifstream f(std::string(state) + "/" + comp + ".env");
        std::string line;
        while (std::getline(f, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos && line.compare(0, eq, name) == 0) return line.substr(eq + 1);
        }
    }
    return "";
}

// Runs a shell command line (test-made, no outside input) and returns its
// standard output; *pStatus gets the exit status (-1 if a signal ended it).
inline std::string Run(const std::string& cmd, int* pStatus = nullptr) {
    int code = 0;
    std::string out = RunArgv({"/bin/sh", "-c", cmd}, &code);
    if (pStatus) *pStatus = code >= 0 && code < 256 ? code : -1;
    return out;
}

// Runs a shell command line (test-made) for what it does, its output
// dropped: its exit status, -1 if a signal ended it.
inline int Shell(const std::string& cmd) {
    int st = -1;
    Run(cmd, &st);
    return st;
}

inline std::string MakeTempDir(const char* tag) {
    std::string t = std::string("/tmp/zorbtest-") + tag + ".XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    return ::mkdtemp(b.data()) ? std::string(b.data()) : std::string();
}

inline int OpenFdCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

inline std::string ScriptPath(const char* name) { return std::string(ZORB_SOURCE_DIR) + "/scripts/" + name; }

inline bool PortOpen(int port) {
    int st = 0;
    Run("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null", &st);
    return st == 0;
}

// A private nginx-rtmp of one test (one it may stop and start again on the
// same port), from the rig's script.
class PrivateNginx {
public:
    explicit PrivateNginx(std::string dir) : m_dir(std::move(dir)) {}
    bool Start(int port = 0) {
        if (port == 0) port = std::atoi(Run("bash " + ScriptPath("rig_freeport.sh")).c_str());
        m_port = port;
        TChildSpec spec;
        spec.argv = {"bash", ScriptPath("rig_nginx.sh"), m_dir, std::to_string(port)};
        spec.stopSignal = SIGTERM;  // the script stops its nginx on it
        if (!m_proc.Start(spec)) return false;
        for (int i = 0; i < 100; ++i) {
            if (PortOpen(port)) return true;
            ::usleep(50000);
        }
        return false;
    }
    void Stop() { m_proc.Stop(SIGTERM); }
    int Port() const { return m_port; }
    pid_t MasterPid() const { return m_proc.Pid(); }
    // nginx's one worker process (it holds the connections).
    pid_t WorkerPid() const {
        return static_cast<pid_t>(std::atoi(Run("pgrep -P " + std::to_string(m_proc.Pid()) + " | head -1").c_str()));
    }
    std::string Url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }
    std::string RecDir() const { return m_dir + "/rec"; }
    std::string ErrorLog() const { return m_dir + "/error.log"; }

private:
    std::string m_dir;
    int m_port = 0;
    Child m_proc;
};

// Files of a directory whose names start with prefix, sorted.
inline std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(dir + "/" + n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace rig
