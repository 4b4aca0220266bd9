// The push worker's reply records as zorb turns them into client replies:
// the capture resolutions, the audio and OSD control answers, with the
// request context they carry back.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "zorb/jsonreq.h"

namespace {

void ExpectJson(const std::string& text) {
    cJSON* o = cJSON_Parse(text.c_str());
    if (!o) __builtin_trap();
    cJSON_Delete(o);
}

template <class T>
T RecordOf(const u8* data, size_t size) {
    T rec{};
    std::memcpy(&rec, data, size < sizeof rec ? size : sizeof rec);
    return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    const u8 kind = data[0] % 3;
    ++data;
    --size;
    // The context as a request left it (its name may be any bytes).
    THttpReqCtx ctx = RecordOf<THttpReqCtx>(data, size);
    ctx.req[sizeof ctx.req - 1] = 0;
    ctx.errordec[0] = 0;
    const u8* rec = size > sizeof ctx ? data + sizeof ctx : data;
    const size_t recSize = size > sizeof ctx ? size - sizeof ctx : size;
    switch (kind) {
        case 0: ExpectJson(BuildResolutionReply(ctx, RecordOf<TMpCapResolution>(rec, recSize))); break;
        case 1: {
            std::string param;
            const THttpReqCtx c = AudioCtrlReplyCtx(RecordOf<TMpAdCtl>(rec, recSize), &param);
            ExpectJson(BuildReply(c, param.c_str()));
            break;
        }
        default: {
            const TMpOsdCtl o = RecordOf<TMpOsdCtl>(rec, recSize);
            ctx.nError = o.m_nError;
            ctx.nSsno = o.m_nSsno;
            ExpectJson(BuildReply(ctx));
            break;
        }
    }
    return 0;
}
