#pragma once
// Debian's telnet program in a pseudo-terminal, for logins to the console.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

class CTelnetPty {
public:
    static bool Available() { return ::access("/usr/bin/telnet", X_OK) == 0; }

    explicit CTelnetPty(unsigned port) {
        const std::string p = std::to_string(port);
        // The child gets the pty slave as its terminal and becomes telnet. The port string is
        // built before the fork, so the child only has to call execl.
        m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            ::execl("/usr/bin/telnet", "telnet", "127.0.0.1", p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~CTelnetPty() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }
    CTelnetPty(const CTelnetPty&) = delete;
    CTelnetPty& operator=(const CTelnetPty&) = delete;

    // Waits for s after the last match; the text up to it is dropped.
    bool WaitFor(const std::string& s, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const size_t at = m_text.find(s);
            if (at != std::string::npos) {
                // Dropping the text through the match means a second wait for the same string
                // needs a fresh occurrence.
                m_text.erase(0, at + s.size());
                return true;
            }
            pollfd pf{m_master, POLLIN, 0};
            // The 100 ms poll limits how late the deadline is noticed. A timeout or poll error
            // just loops.
            if (::poll(&pf, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0) return false;
            m_text.append(buf, static_cast<size_t>(n));
        }
        return false;
    }
    void Type(const std::string& s) {
        const std::string line = s + "\r";
        if (::write(m_master, line.data(), line.size()) < 0) m_text += "(write failed)";
    }
    // Logs in; true when the prompt "<name>->" follows, false when the
    // console asks for the user name again.
    bool Login(const std::string& user, const std::string& pass, const std::string& prompt) {
        if (!WaitFor("Username:")) return false;
        Type(user);
        if (!WaitFor("Password:")) return false;
        Type(pass);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (m_text.find(prompt + "->") != std::string::npos) return true;
            if (m_text.find("Username:") != std::string::npos) return false;
            // Waiting for a string that never arrives is a 100 ms read that only appends to
            // m_text. The text was already dropped through "Password:", so both checks above see
            // only the reply to the password. The prompt wins when both are present.
            WaitFor("\x01never\x01", 100);
        }
        return false;
    }

private:
    int m_master = -1;
    pid_t m_pid = -1;
    std::string m_text;
};
