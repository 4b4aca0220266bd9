#pragma once
// Feeding one control-port connection as its receives would: the first input
// byte is the receive size (0: everything at once), the rest the bytes.
#include "zorb/rzconn.h"
#include "zorb/rzhttp.h"

// The number of receives it took.
inline u64 FeedConnection(CRzConn& conn, const u8* data, size_t size, IRzConnSink& sink) {
    if (size < 1) return 0;
    const u32 chunk = data[0] == 0 ? 0xFFFFFFFFu : data[0];
    u64 receives = 0;
    for (size_t at = 1; at < size; ++receives) {
        const u32 n = static_cast<u32>(size - at < chunk ? size - at : chunk);
        conn.Receive(data + at, n, RZ_DEFAULT_ORIGINS, sink);
        at += n;
    }
    return receives;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    httplogoff();
    return 0;
}
