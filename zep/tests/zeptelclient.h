#pragma once
// A client of the telnet shell for tests: a socket client that speaks the
// option negotiation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/ports.h"
#include "zep/zeptypes.h"

using Clock = std::chrono::steady_clock;

// Finds s in text after mark; when it stands there, the text up to and
// including it becomes last and mark moves behind it.
inline bool TakeMatch(const std::string& text, const std::string& s, size_t& mark, std::string& last) {
    const size_t at = text.find(s, mark);
    if (at == std::string::npos) return false;
    last = text.substr(mark, at + s.size() - mark);
    mark = at + s.size();
    return true;
}

// A telnet client on a socket: answers the server's offers and keeps the text.
class TelClient {
public:
    ~TelClient() {
        if (m_fd >= 0) close(m_fd);
    }
    // Connects to 127.0.0.1:port from the given local address.
    bool Connect(u16 port, const char* from = "127.0.0.1") {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, from, &me.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void Raw(const std::string& s) { ASSERT_EQ(send(m_fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // A line as telnet sends it in character mode: CR NUL.
    void Line(const std::string& s) { Raw(s + std::string("\r\0", 2)); }

    // Waits for s in the text after the last match; true when it came.
    bool WaitFor(const std::string& s, int ms = 8000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!TakeMatch(m_text, s, m_mark, m_last))
            if (!ReadSome(end)) return false;
        return true;
    }
    // Waits for s anywhere in what has come so far, without moving the mark:
    // for log lines, which reach the client on their own path and so in no
    // fixed order with the prompts.
    bool WaitInText(const std::string& s, int ms = 8000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (m_text.find(s) == std::string::npos)
            if (!ReadSome(end)) return false;
        return true;
    }
    // The text up to and including the last match.
    const std::string& Last() const { return m_last; }
    // True once the server has closed the connection.
    bool WaitClosed(int ms = 8000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!m_closed)
            if (!ReadSome(end)) break;
        return m_closed;
    }
    const std::string& Text() const { return m_text; }

private:
    bool ReadSome(Clock::time_point end) {
        if (m_closed) return false;
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        unsigned char buf[512];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_closed = true;
            return true;
        }
        for (ssize_t i = 0; i < n; ++i) Feed(buf[i]);
        return true;
    }
    // Option negotiation: agree to the server's echo and go-ahead suppression,
    // refuse what we are asked to do.
    void Feed(unsigned char b) {
        switch (m_state) {
            case 0:
                if (b == 255) m_state = 1;
                else m_text.push_back(static_cast<char>(b));
                return;
            case 1:
                if (b == 255) {
                    m_text.push_back(static_cast<char>(b));
                    m_state = 0;
                } else if (b >= 251 && b <= 254) {
                    m_verb = b;
                    m_state = 2;
                } else if (b == 250) {
                    m_state = 3;
                } else {
                    m_state = 0;
                }
                return;
            case 2: {
                const unsigned char answer = m_verb == 251 ? 253 /* DO */ : m_verb == 253 ? 252 /* WONT */ : 0;
                if (answer) {
                    const char r[3] = {'\xff', static_cast<char>(answer), static_cast<char>(b)};
                    send(m_fd, r, 3, MSG_NOSIGNAL);
                }
                m_state = 0;
                return;
            }
            default:
                if (b == 240) m_state = 0;  // end of a sub-negotiation
                return;
        }
    }

    int m_fd = -1;
    bool m_closed = false;
    int m_state = 0;
    unsigned char m_verb = 0;
    std::string m_text, m_last;
    size_t m_mark = 0;
};

// A free loopback port.
inline u16 FreePort() { return rig::FreeLoopbackPorts(SOCK_STREAM); }
