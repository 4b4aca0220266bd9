/*
 * Reads values out of JSON command text and builds JSON replies, using cJSON. Each AnalyzeKeyValue
 * overload parses the whole text again through Lookup, finds a top-level key and optionally a
 * sub-key, lets an array stand for its first element, and turns the item into an int, a u16 or a
 * bounded string. Replies start from a THttpReqCtx, whose request name, serial number, error code
 * and error text become the first members; JsonMerge then merges in any extra parameter JSON. The
 * deleters tie each cJSON tree and each printed text to a unique_ptr, so every return path frees
 * them.
 */
#include "zorb/jsonreq.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pushcommon/midlog.h"

namespace {

struct JsonFree {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonFree>;

struct TextFree {
    void operator()(char* p) const { cJSON_free(p); }
};

// Returns an empty string when cJSON fails to print.
std::string Print(const cJSON* p, bool bFormatted) {
    std::unique_ptr<char, TextFree> t(bFormatted ? cJSON_Print(p) : cJSON_PrintUnformatted(p));
    return t ? std::string(t.get()) : std::string();
}

// Arrays stand for their first element; an empty one counts as missing.
const cJSON* FirstOf(const cJSON* p, const char* szKey, bool bLog) {
    if (p && cJSON_IsArray(p)) {
        const cJSON* first = cJSON_GetArrayItem(p, 0);
        if (!first && bLog) MIDLog(MIDLOG_ERR, "[AnalyzeKeyValue] %s is Array but no Item!!!", szKey);
        return first;
    }
    return p;
}

// Parses the text and finds key (and sub-key); calls fn on the item.
template <class Fn>
BOOL32 Lookup(const char* szText, const char* szKey, const char* szSubKey, Fn fn) {
    if (!szText || !szKey) {
        MIDLog(MIDLOG_ERR, "[AnalyzeKeyValue] pCmd or pKey is NULL   !!");
        return FALSE;
    }
    // The text is parsed anew on each call, so reading three keys parses it three times.
    JsonPtr root(cJSON_Parse(szText));
    if (!root) {
        MIDLog(MIDLOG_ERR, "[AnalyzeKeyValue] cJSON_Parse failed !!");
        return FALSE;
    }
    const cJSON* item = cJSON_GetObjectItem(root.get(), szKey);
    if (!item) {
        // Most keys are optional: a missing one takes its default.
        MIDLog(MIDLOG_DEBUG, "[AnalyzeKeyValue] cJSON_GetObjectItem  %s failed !! ", szKey);
        return FALSE;
    }
    item = FirstOf(item, szKey, true);
    if (!item) return FALSE;
    // A missing sub-key gives null, which FirstOf passes through, so it fails like a missing key
    // but without the array log.
    if (szSubKey) {
        item = FirstOf(cJSON_GetObjectItem(item, szSubKey), szSubKey, false);
        if (!item) return FALSE;
    }
    return fn(item);
}

// The leading decimal integer of a text, 0 when there is none; out-of-range
// values are clamped instead of being undefined.
i32 LeadingInt(const char* s) {
    errno = 0;
    // strtol skips leading white space and stops at the first non-digit: "12abc" gives 12 and
    // "abc" gives 0. The clamps matter where long is wider than 32 bits.
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<i32>(v);
}

}  // namespace

const char* GetErrorDesc(i32 nError) {
    // Codes without a text, 0 among them, give an empty string, and that empty string still goes
    // into replies as "errordec".
    switch (nError) {
        case 2: return "Connect Rtmp Server failed";
        case 3000: return "Init failed !!";
        case 3001: return "Opend dll failed  !!";
        case 3002: return "Not find Video device !!";
        case 3003: return "Not Find Audio device!!";
        case 3004: return "Can not Open Video device!!";
        case 3005: return "Can not Open Audio device!!";
        case 3006: return "Video Encode failed!!";
        case 3007: return "Open Stream failed!!";
        case 3008: return "Param failed !!";
        case 3009: return "Cmd not find !!";
        case 3010: return "Can not connect rtmp url!!";
        case 3011: return "Busy or not Start!!!";
        case 3012: return "Unknown address";
        case 1: return "Push table full";
        case 3013: return "Push worker did not answer";
        case 3014: return "Audio or OSD control failed";
        case 3015: return "OSD region already exists";
        case 3016: return "No capture resolution found";
        case 3017: return "Can not capture the desktop!!";
        default: return "";
    }
}

void ReqCtxSetName(THttpReqCtx& ctx, const char* szReq) {
    std::memset(ctx.req, 0, sizeof ctx.req);
    if (!szReq) return;
    // strnlen stops at 51 bytes, which is enough to tell that the name is over 50. Example: 49
    // ASCII bytes and then a 3-byte UTF-8 character; byte 50 is a continuation byte, so n steps
    // back to 49 and the whole character is dropped.
    std::size_t n = ::strnlen(szReq, 51);
    if (n > 50) {
        n = 50;
        // Step back over continuation bytes to the start of the cut character.
        while (n > 0 && (static_cast<unsigned char>(szReq[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(ctx.req, szReq, n);
}

BOOL32 CCmdhelper::AnalyzeValue(const cJSON* pItem, i32* pnValue) {
    if (!pItem) {
        MIDLog(MIDLOG_ERR, "[CCmdhelper::AnalyzeValue] pItem is null !!");
        return FALSE;
    }
    // Strings are read as "true" or "false" (1 or 0) or as their leading integer; any other item
    // uses cJSON's valueint.
    if (cJSON_IsString(pItem)) {
        const char* s = pItem->valuestring;
        if (std::strcmp(s, "true") == 0) *pnValue = 1;
        else if (std::strcmp(s, "false") == 0) *pnValue = 0;
        else *pnValue = LeadingInt(s);
    } else {
        *pnValue = pItem->valueint;
    }
    return TRUE;
}

// Takes valueint whatever the item's type, with no string conversion; the sub-key form of
// AnalyzeKeyValue uses it.
BOOL32 CCmdhelper::AnalyzeValuePlain(const cJSON* pItem, i32* pnValue) {
    if (!pItem) return FALSE;
    MIDLog(MIDLOG_INFO, "[CCmdhelper::AnalyzeValue] pItem->type:%d ", pItem->type);
    *pnValue = pItem->valueint;
    MIDLog(MIDLOG_INFO, "[CCmdhelper::AnalyzeValue] u32 value:%d  ", *pnValue);
    return TRUE;
}

BOOL32 CCmdhelper::AnalyzeValue(const cJSON* pItem, char* pBuf, std::size_t nBufLen) {
    if (!pItem || !cJSON_IsString(pItem) || !pBuf || nBufLen == 0) return FALSE;
    std::size_t n = std::strlen(pItem->valuestring);
    // Only strings are taken. They are cut to nBufLen - 1 bytes and always terminated, e.g.
    // nBufLen 4 and "hello" give "hel".
    if (n > nBufLen - 1) n = nBufLen - 1;
    std::memcpy(pBuf, pItem->valuestring, n);
    pBuf[n] = '\0';
    return TRUE;
}

BOOL32 AnalyzeKeyValue(const char* szText, const char* szKey, i32* pnValue) {
    return Lookup(szText, szKey, nullptr, [&](const cJSON* it) { return CCmdhelper::AnalyzeValue(it, pnValue); });
}

BOOL32 AnalyzeKeyValue(const char* szText, const char* szKey, const char* szSubKey, i32* pnValue) {
    return Lookup(szText, szKey, szSubKey, [&](const cJSON* it) { return CCmdhelper::AnalyzeValuePlain(it, pnValue); });
}

BOOL32 AnalyzeKeyValue(const char* szText, const char* szKey, char* pBuf, std::size_t nBufLen) {
    return Lookup(szText, szKey, nullptr, [&](const cJSON* it) { return CCmdhelper::AnalyzeValue(it, pBuf, nBufLen); });
}

BOOL32 AnalyzeKeyValue(const char* szText, const char* szKey, u16* pwValue) {
    return Lookup(szText, szKey, nullptr, [&](const cJSON* it) {
        *pwValue = static_cast<u16>(static_cast<u32>(it->valueint) & 0xFFFF);
        return TRUE;
    });
}

// Moves the members of the szSrc object into szDst, or into szDst's szKey member (and that
// member's szSubKey) when a key is given, and returns the result formatted. An unparsable or
// non-object szDst is replaced by an empty object, while an unparsable or non-object szSrc returns
// szDst unchanged. A missing or scalar target leaves dst as it was, and an array target gets the
// whole src object as one new element.
std::string CCmdhelper::JsonMerge(const char* szDst, const char* szSrc, const char* szKey, const char* szSubKey) {
    JsonPtr dst(szDst ? cJSON_Parse(szDst) : nullptr);
    if (!dst || !cJSON_IsObject(dst.get())) dst.reset(cJSON_CreateObject());
    JsonPtr src(szSrc ? cJSON_Parse(szSrc) : nullptr);
    if (!src || !cJSON_IsObject(src.get())) return szDst ? std::string(szDst) : std::string();
    cJSON* target = dst.get();
    if (szKey) {
        cJSON* k = cJSON_GetObjectItem(target, szKey);
        if (k && szSubKey) k = cJSON_GetObjectItem(k, szSubKey);
        if (!k) return Print(dst.get(), true);
        if (cJSON_IsArray(k)) {
            // The array now owns the src tree, so the unique_ptr must let go of it.
            cJSON_AddItemToArray(k, src.release());
            return Print(dst.get(), true);
        }
        if (!cJSON_IsObject(k)) return Print(dst.get(), true);
        target = k;
    }
    // Move the members over in their order.
    while (cJSON* m = src->child) {
        cJSON_DetachItemViaPointer(src.get(), m);
        // The name is copied first because adding the item replaces the item's own key string.
        // cJSON_AddItemToObject appends, so a name already in the target then appears twice.
        const std::string name = m->string ? m->string : "";
        cJSON_AddItemToObject(target, name.c_str(), m);
    }
    return Print(dst.get(), true);
}

namespace {

JsonPtr ReplyObject(const THttpReqCtx& ctx) {
    JsonPtr o(cJSON_CreateObject());
    if (!o) return o;
    // strnlen bounds the read by the field size, so this still works when the name fills the whole
    // field.
    cJSON_AddStringToObject(o.get(), "resp", std::string(ctx.req, ::strnlen(ctx.req, sizeof ctx.req)).c_str());
    cJSON_AddNumberToObject(o.get(), "ssno", ctx.nSsno);
    cJSON_AddNumberToObject(o.get(), "error", ctx.nError);
    cJSON_AddStringToObject(o.get(), "errordec", GetErrorDesc(ctx.nError));
    return o;
}

}  // namespace

// Example: params {"value":3,"type":1} put value and type after resp, ssno, error and errordec,
// and the reply comes back formatted from JsonMerge. Without params it stays one unformatted line.
std::string BuildReply(const THttpReqCtx& ctx, const char* szParam) {
    JsonPtr o = ReplyObject(ctx);
    if (!o) return std::string();
    const std::string plain = Print(o.get(), false);
    if (szParam && *szParam) return CCmdhelper::JsonMerge(plain.c_str(), szParam);
    return plain;
}

THttpReqCtx AudioCtrlReplyCtx(const TMpAdCtl& rec, std::string* pParam) {
    THttpReqCtx ctx{};
    ReqCtxSetName(ctx, "audioctrl");
    ctx.nHandle = static_cast<i32>(rec.m_dwClient);
    ctx.nSsno = rec.m_nSsno;
    ctx.nError = rec.m_nError;
    char param[64];
    // The parameter text goes back through pParam, for the caller to pass to BuildReply with the
    // returned context.
    std::snprintf(param, sizeof param, "{\"value\":%d,\"type\":%d}", rec.m_nValue, rec.m_byType);
    *pParam = param;
    return ctx;
}

std::string BuildResolutionReply(const THttpReqCtx& ctx, const TMpCapResolution& rec) {
    JsonPtr o(cJSON_CreateObject());
    if (!o) return std::string();
    // At most 100 entries are read from m_atRes, and "count" reports the capped number.
    const u32 count = rec.m_dwCount > 100 ? 100 : rec.m_dwCount;
    cJSON_AddStringToObject(o.get(), "resp", std::string(ctx.req, ::strnlen(ctx.req, sizeof ctx.req)).c_str());
    // The numbers are cast to u32, so a negative error such as -1 appears as 4294967295.
    cJSON_AddNumberToObject(o.get(), "sson", static_cast<u32>(ctx.nSsno));
    cJSON_AddNumberToObject(o.get(), "error", static_cast<u32>(ctx.nError));
    cJSON_AddStringToObject(o.get(), "errordec", GetErrorDesc(ctx.nError));
    cJSON_AddNumberToObject(o.get(), "count", count);
    cJSON* arr = cJSON_AddArrayToObject(o.get(), "param");
    for (u32 i = 0; arr && i < count; ++i) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "width", rec.m_atRes[i].w);
        cJSON_AddNumberToObject(e, "height", rec.m_atRes[i].h);
        cJSON_AddItemToArray(arr, e);
    }
    return Print(o.get(), true);
}
