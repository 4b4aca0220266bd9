// A node connection's byte stream as the receive task meets it: the 39-byte
// header, the content after it, in reads of any size, and the compressed
// envelope (event 547) of a message that arrives whole.
#include <cstring>

#include "zep/zepmem.h"
#include "zepwire.h"

namespace {

struct TStream {
    const u8* data;
    size_t size;
    size_t pos;
    u32 chunk;
};

ssize_t ReadStream(void* ctx, u8* dst, u32 want) {
    auto* s = static_cast<TStream*>(ctx);
    size_t n = s->size - s->pos;
    if (n > want) n = want;
    if (n > s->chunk) n = s->chunk;
    std::memcpy(dst, s->data + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);  // 0 at the end: the peer closed
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    TStream s{data + 1, size - 1, 0, data[0] == 0 ? 0xFFFFFFFFu : data[0]};
    TZepNodeRecv st;
    const TZepNodeSource src{ReadStream, &s};
    for (;;) {
        CMessage* m = nullptr;
        const EZepRecv r = ZepNodeRecvStep(&st, src, 9, "127.0.0.1", &m, nullptr);
        if (r == EZepRecv::More) continue;
        if (r != EZepRecv::Message) break;
        if (m->srcnode != 9 || (m->length && !m->content)) __builtin_trap();
        u32 total = 0;
        if (ZepUncompressMsg(&m, &total) && m->length && m->content[m->length - 1] == 0xA5) m->content[0] ^= 1;
        ZepFree(m);
    }
    ZepNodeRecvReset(&st);
    return 0;
}
