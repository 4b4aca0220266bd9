// What a SOCKS5 proxy answers: the method reply, the user name and password
// reply, and CONNECT / UDP ASSOCIATE replies of any address type, read the
// way the client reads them (header first, then the length it announces).
// The requests are built from a proxy record whose credential fields may
// lack their terminating NUL.
#include <cstring>

#include "fuzzinput.h"
#include "zepsocks5.h"

using namespace zepsocks5;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    CFuzzInput in(data, size);
    TZepSock5ProxyParam p{};
    p.byMethodNum = static_cast<u8>(in.Take(1));
    const auto methods = in.Bytes(p.byMethodNum);
    if (!methods.empty()) std::memcpy(p.abyMethods, methods.data(), methods.size());
    const auto user = in.Bytes(in.Take(1) % (sizeof p.szUserName + 1));
    if (!user.empty()) std::memcpy(p.szUserName, user.data(), user.size());
    const auto pass = in.Bytes(in.Take(1) % (sizeof p.szPassword + 1));
    if (!pass.empty()) std::memcpy(p.szPassword, pass.data(), pass.size());

    u8 greeting[2 + 255];
    BuildGreeting(p, greeting);
    if (!CredTooLong(p)) {
        u8 auth[3 + 2 * kCredMax];
        BuildAuth(p, auth);
    }

    const auto method = in.Bytes(in.Take(1) % 4);
    const int m = ParseMethodReply(method.data(), method.size());
    if (m >= 0) MethodOffered(p, static_cast<u8>(m));
    const auto authRep = in.Bytes(in.Take(1) % 4);
    ParseAuthReply(authRep.data(), authRep.size());

    // The address reply, as much of it as the bytes left hold.
    const auto rest = in.Bytes(4 + 1 + 255 + 2);
    u8 rep[4 + 1 + 255 + 2];
    size_t have = 0, need = 4;
    while (have < need && have < rest.size()) {
        const size_t take = std::min(need, rest.size());
        if (take > have) std::memcpy(rep + have, rest.data() + have, take - have);
        have = take;
        if (have < need) break;
        const size_t full = ReplyLength(rep, have);
        if (full == 0 || full > sizeof rep) return 0;
        need = full;
    }
    u32 ip = 0;
    u16 port = 0;
    ParseIpv4Reply(rep, have, &ip, &port);
    return 0;
}
