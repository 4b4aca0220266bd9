#pragma once
// An in-process echo server for the server tests: every message comes back
// as a reply, every event is recorded.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testnet.h"
#include "wsclient.h"
#include "zorb/duvuv.h"
#include "zorb/rzhttp.h"

namespace rztest {

struct Event {
    int handle;
    int type;
    std::string text1, text2;
    bool hasText2;
};

class EchoServer {
public:
    // Starts the library (once) and one server on a free loopback port.
    bool Start(i32 nMaxPerPeer = TRzServerParam().nMaxPerPeer, u32 dwIdleMs = TRzServerParam().dwIdleMs) {
        wstest::RaiseFdLimit(16384);
        httplogoff();
        if (!RZ_HttpInit()) return false;
        TRzServerParam p;
        p.nMaxPerPeer = nMaxPerPeer;
        p.dwIdleMs = dwIdleMs;
        p.wPort = m_port = testnet::FreePort();
        p.pfEvent = &EchoServer::OnEvent;
        p.pUser = this;
        if (!RZ_HttpServerStart(&m_index, p)) return false;
        // Listening once a client gets through.
        return testnet::WaitUntil([&] {
            int s = testnet::Connect(m_port);
            if (s < 0) return false;
            close(s);
            return true;
        });
    }
    void Stop() { RZ_HttpServerStop(m_index); }

    std::vector<Event> Events() {
        std::lock_guard l(m_mu);
        return m_events;
    }
    size_t EventCount() {
        std::lock_guard l(m_mu);
        return m_events.size();
    }
    // Handle of the last opened WebSocket at or after event number from.
    int LastOpened(size_t from = 0) {
        std::lock_guard l(m_mu);
        int h = 0;
        for (size_t i = from; i < m_events.size(); ++i)
            if (m_events[i].type == RZ_EV_OPEN) h = m_events[i].handle;
        return h;
    }
    int CountOf(int handle, int type) {
        std::lock_guard l(m_mu);
        int n = 0;
        for (auto& e : m_events) n += e.handle == handle && e.type == type;
        return n;
    }
    bool Idle() { return RZ_HttpClientCount(m_index) == 0; }

    uint16_t m_port = 0;
    int m_index = -1;
    std::atomic<bool> m_echo{true};
    std::atomic<bool> m_record{true};  // off for load: the record would grow with every message

private:
    static void OnEvent(i32 h, i32 type, const char* t1, const char* t2, void* user) {
        auto* self = static_cast<EchoServer*>(user);
        if (self->m_record) {
            std::lock_guard l(self->m_mu);
            self->m_events.push_back({h, type, t1 ? t1 : "", t2 ? t2 : "", t2 != nullptr});
        }
        if (type == RZ_EV_MESSAGE && self->m_echo) RZ_EventResq(self->m_index, h, t2);
    }
    std::mutex m_mu;
    std::vector<Event> m_events;  // guarded by m_mu
};

}  // namespace rztest
