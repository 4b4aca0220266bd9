#pragma once
// The byte forms of the SOCKS5 client (RFC 1928, RFC 1929): requests built
// from the caller's proxy description and the checks of the proxy's replies.
// Kept apart from the sockets so that the reply checks can be fuzzed.
#include <cstddef>

#include "zep/zepnode.h"

namespace zepsocks5 {

// Longest user name or password (RFC 1929 allows 255; the record holds 64).
constexpr size_t kCredMax = 64;
// Method codes.
constexpr u8 kMethodNone = 0x00;
constexpr u8 kMethodUserPass = 0x02;
constexpr u8 kMethodRefused = 0xFF;
// Commands.
constexpr u8 kCmdConnect = 0x01;
constexpr u8 kCmdUdpAssociate = 0x03;
// Length of a request or reply carrying an IPv4 address.
constexpr size_t kIpv4MsgLen = 10;

// Length of a credential within its field, or kCredMax + 1 when the field
// holds no terminating NUL within kCredMax + 1 bytes.
size_t CredLen(const char* field);
// True when the record asks for user name and password and either is too long.
bool CredTooLong(const TZepSock5ProxyParam& p);
// True when the method was among those offered.
bool MethodOffered(const TZepSock5ProxyParam& p, u8 method);

// Greeting: 0x05, method count, methods. Returns its length (at most 257).
size_t BuildGreeting(const TZepSock5ProxyParam& p, u8* out);
// User name and password request (RFC 1929); at most 3 + 2 * kCredMax bytes.
size_t BuildAuth(const TZepSock5ProxyParam& p, u8* out);
// CONNECT or UDP ASSOCIATE with an IPv4 address (network order) and a port (host order).
void BuildIpv4Request(u8 cmd, u32 ipv4Net, u16 port, u8 out[kIpv4MsgLen]);

// Method the proxy chose: the reply must be exactly 2 bytes, version 5.
// -1 when it is not.
int ParseMethodReply(const u8* p, size_t n);
// True for exactly 0x01 0x00.
bool ParseAuthReply(const u8* p, size_t n);
// Bytes that a CONNECT or UDP ASSOCIATE reply takes, judged from the n >= 4
// bytes read so far (a domain-name reply needs its fifth byte first, so with
// 4 bytes it gives 5). 0 when they do not begin a reply of version 5.
size_t ReplyLength(const u8* p, size_t n);
// A successful reply of exactly 10 bytes with an IPv4 address: 05 00 00 01,
// address, port. The bound address (network order) and port (host order).
bool ParseIpv4Reply(const u8* p, size_t n, u32* pIpv4Net, u16* pPort);

}  // namespace zepsocks5
