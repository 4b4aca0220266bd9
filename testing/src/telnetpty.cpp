/*
 * Drives a terminal-attached child like a telnet session. Output is read into a buffer with
 * carriage returns dropped. Each awaited string consumes the buffer up to its match, and typed
 * lines end in a carriage return.
 */
#include "testing/telnetpty.h"

#include <poll.h>

#include <chrono>

namespace rig {

bool CTelnetPty::WaitFor(const std::string& s, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        const size_t at = m_text.find(s);
        if (at != std::string::npos) {
            // m_last keeps everything up to and including the match. For example, buffer "abc>x"
            // waiting for ">" leaves m_last "abc>" and the buffer "x".
            m_last = m_text.substr(0, at + s.size());
            m_text.erase(0, at + s.size());
            return true;
        }
        pollfd pf{m_proc.OutFd(), POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(m_proc.OutFd(), buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\r') m_text.push_back(buf[i]);
    }
    return false;
}

void CTelnetPty::Type(const std::string& s) {
    if (!m_proc.Write(s + "\r")) m_text += "(write failed)";
}

bool CTelnetPty::Login(const std::string& user, const std::string& pass, const std::string& prompt) {
    if (!WaitFor("Username:")) return false;
    Type(user);
    if (!WaitFor("Password:")) return false;
    Type(pass);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (m_text.find(prompt + "->") != std::string::npos) return true;
        if (m_text.find("Username:") != std::string::npos) return false;
        // The marker is never expected in the output, so this call just reads up to 100 ms more
        // text into the buffer that the two checks above scan.
        WaitFor("\x01never\x01", 100);
    }
    return false;
}

}  // namespace rig
