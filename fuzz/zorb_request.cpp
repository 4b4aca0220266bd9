// zorb's JSON requests as the control port hands them over: the route and
// message of any text, the start request's parameters, the key lookups the
// controls use, and the reply built from the request context.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "pushcommon/midlog.h"
#include "zorb/reqparse.h"

namespace {

void ExpectJson(const std::string& text) {
    cJSON* o = cJSON_Parse(text.c_str());
    if (!o) __builtin_trap();
    cJSON_Delete(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // the text ends at its first NUL
    TReqRoute r = RouteRequest(17, text.c_str());
    if (r.eKind == TReqRoute::ROUTE_POST) {
        if (r.vMsg.size() < sizeof(THttpReqCtx) || r.vMsg.size() > REQ_MSG_MAX) __builtin_trap();
    }
    if (!std::memchr(r.tCtx.req, 0, sizeof r.tCtx.req)) __builtin_trap();
    ExpectJson(BuildReply(r.tCtx));

    TMpStartParam p;
    TStartDisplay d;
    if (ParseStartRequest(text.c_str(), &p, &d) == EStartUrl::Ok) {
        const size_t n = ::strnlen(p.m_szUrl, sizeof p.m_szUrl);
        if (n == sizeof p.m_szUrl) __builtin_trap();
        for (size_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(p.m_szUrl[i]) < 0x20 || p.m_szUrl[i] == 0x7F) __builtin_trap();
    }

    // The controls' lookups.
    i32 v = 0;
    char file[256];
    AnalyzeKeyValue(text.c_str(), "type", &v);
    AnalyzeKeyValue(text.c_str(), "file", file, sizeof file);
    const std::string merged = CCmdhelper::JsonMerge(R"({"a":1,"param":{"list":[]}})", text.c_str(), "param", "list");
    if (!merged.empty()) ExpectJson(merged);
    return 0;
}
