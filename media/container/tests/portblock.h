#pragma once
// Takes a range of UDP ports on 127.0.0.1 for the life of the object (a port
// bound by someone else already counts as taken too).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "platform/pipe.h"
#include "zep/zeptypes.h"

inline bool BindLoopbackUdp(const plat::Fd& s, u16 wPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

struct PortBlock {
    PortBlock(u16 wFirst, u16 wLast) {
        for (u32 p = wFirst; p <= wLast; ++p) {
            plat::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (BindLoopbackUdp(s, static_cast<u16>(p))) socks.push_back(std::move(s));
        }
    }
    std::vector<plat::Fd> socks;
};
