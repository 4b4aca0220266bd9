// SOCKS5 requests and reply checks.
#include <arpa/inet.h>

#include <cstring>

#include "zepsocks5.h"

namespace zepsocks5 {

// strnlen stops after kCredMax + 1 bytes, so an unterminated field is never read further: "bob"
// gives 3, a full 64-character name gives 64, and 65 non-NUL bytes give 65, which callers treat as
// too long.
size_t CredLen(const char* field) { return strnlen(field, kCredMax + 1); }

bool MethodOffered(const TZepSock5ProxyParam& p, u8 method) {
    for (u32 i = 0; i < p.byMethodNum; ++i)
        if (p.abyMethods[i] == method) return true;
    return false;
}

bool CredTooLong(const TZepSock5ProxyParam& p) {
    // Lengths are only checked when method 0x02 is offered; with only 0x00 offered, overlong
    // fields pass.
    return MethodOffered(p, kMethodUserPass) && (CredLen(p.szUserName) > kCredMax || CredLen(p.szPassword) > kCredMax);
}

size_t BuildGreeting(const TZepSock5ProxyParam& p, u8* out) {
    out[0] = 0x05;
    out[1] = p.byMethodNum;
    std::memcpy(out + 2, p.abyMethods, p.byMethodNum);
    return 2 + static_cast<size_t>(p.byMethodNum);
}

size_t BuildAuth(const TZepSock5ProxyParam& p, u8* out) {
    const size_t ul = CredLen(p.szUserName), pl = CredLen(p.szPassword);
    // Returns 0 rather than a request when either credential is too long; user "bob" and password
    // "pw" give 01 03 b o b 02 p w, 8 bytes.
    if (ul > kCredMax || pl > kCredMax) return 0;
    size_t n = 0;
    out[n++] = 0x01;
    out[n++] = static_cast<u8>(ul);
    std::memcpy(out + n, p.szUserName, ul);
    n += ul;
    out[n++] = static_cast<u8>(pl);
    std::memcpy(out + n, p.szPassword, pl);
    return n + pl;
}

void BuildIpv4Request(u8 cmd, u32 ipv4Net, u16 port, u8 out[kIpv4MsgLen]) {
    out[0] = 0x05;
    out[1] = cmd;
    out[2] = 0x00;
    out[3] = 0x01;
    // The address is already in network order and is copied unchanged; the port goes high byte
    // first, so 1080 (0x0438) becomes 04 38.
    std::memcpy(out + 4, &ipv4Net, 4);
    out[8] = static_cast<u8>(port >> 8);
    out[9] = static_cast<u8>(port & 0xFF);
}

int ParseMethodReply(const u8* p, size_t n) {
    // A refusal (0xFF) is returned as 255; -1 only marks a malformed reply.
    if (n != 2 || p[0] != 0x05) return -1;
    return p[1];
}

bool ParseAuthReply(const u8* p, size_t n) { return n == 2 && p[0] == 0x01 && p[1] == 0x00; }

size_t ReplyLength(const u8* p, size_t n) {
    if (n < 4 || p[0] != 0x05) return 0;
    switch (p[3]) {
        case 0x01: return 4 + 4 + 2;
        case 0x04: return 4 + 16 + 2;
        // Type 01 gives 10 bytes and 04 gives 22; for 03, a length byte of 11 gives 4 + 1 + 11 + 2
        // = 18.
        case 0x03: return n < 5 ? 5 : 4 + 1 + static_cast<size_t>(p[4]) + 2;
        default: return 0;
    }
}

bool ParseIpv4Reply(const u8* p, size_t n, u32* pIpv4Net, u16* pPort) {
    // Byte 1 must be the success code and byte 2 zero, so a failure reply is rejected, not
    // decoded.
    if (n != kIpv4MsgLen || p[0] != 0x05 || p[1] != 0x00 || p[2] != 0x00 || p[3] != 0x01) return false;
    u32 ip;
    std::memcpy(&ip, p + 4, 4);
    if (pIpv4Net) *pIpv4Net = ip;
    if (pPort) *pPort = static_cast<u16>((p[8] << 8) | p[9]);
    return true;
}

}  // namespace zepsocks5
