#pragma once
// zorb's JSON requests and replies: the request context that leads every
// message to the push application, the key lookups and the reply texts.
// Replies are always built with cJSON, so request texts come back escaped.
#include <cstddef>
#include <string>

#include "zep/zeptypes.h"
#include "zorb/pushproto.h"

struct cJSON;

// Leads every request message (followed by the request text when the two
// fit in 4096 bytes) and drives every reply. 1088 bytes.
struct THttpReqCtx {
    char req[52];          // 0    request name, at most 50 bytes, zero-filled
    i32 nHandle;           // 52   client's net id
    i32 nSsno;             // 56   client's serial number
    i32 nError;            // 60   result number, 0 success
    char errordec[1024];   // 64   result text, set from nError on reply
};
static_assert(sizeof(THttpReqCtx) == 1088);

constexpr u32 REQ_MSG_MAX = 4096;  // context + text in one request message
constexpr u32 REQ_TEXT_MAX = REQ_MSG_MAX - sizeof(THttpReqCtx);  // 3008

// Result numbers of replies.
enum : i32 {
    ZORB_ERR_PARAM = 3008,
    ZORB_ERR_NOCMD = 3009,
    ZORB_ERR_BUSY = 3011,
    ZORB_ERR_NOANSWER = 3013,
    ZORB_ERR_NORES = 3016,
};

const char* GetErrorDesc(i32 nError);

// Copies a request name into the context: at most 50 bytes, never cutting a
// UTF-8 character in two (the reply is a WebSocket text frame).
void ReqCtxSetName(THttpReqCtx& ctx, const char* szReq);

// Key lookups in a request text (key names ignore case; an array value
// stands for its first element). 1 when found and converted, else 0 with
// the output unchanged.
// Flexible integer: "true"/"false" strings, leading decimal of other
// strings, the integer value of any other item.
BOOL32 AnalyzeKeyValue(const char* szText, const char* szKey, i32* pnValue);
// Plain integer (the value as cJSON holds it, a string gives 0), optionally
// under a sub-key of the key's object.
BOOL32 AnalyzeKeyValue(const char* szText, const char* szKey, const char* szSubKey, i32* pnValue);
// String: only a string item counts; cut to nBufLen - 1 bytes.
BOOL32 AnalyzeKeyValue(const char* szText, const char* szKey, char* pBuf, std::size_t nBufLen);
// "keyframeinterval": the integer value's low 16 bits.
BOOL32 AnalyzeKeyValue(const char* szText, const char* szKey, u16* pwValue);

class CCmdhelper {
public:
    static BOOL32 AnalyzeValue(const cJSON* pItem, i32* pnValue);       // flexible integer
    static BOOL32 AnalyzeValuePlain(const cJSON* pItem, i32* pnValue);  // plain integer
    static BOOL32 AnalyzeValue(const cJSON* pItem, char* pBuf, std::size_t nBufLen);
    // Appends the members of object src to object dst (or to dst[key][subkey];
    // an array there gets src as one element) and prints it formatted.
    static std::string JsonMerge(const char* szDst, const char* szSrc, const char* szKey = nullptr,
                                 const char* szSubKey = nullptr);
};

// The reply to a context: "resp", "ssno", "error", "errordec" (the text of
// the error number) in one line, or formatted with the members of a param
// object after them.
std::string BuildReply(const THttpReqCtx& ctx, const char* szParam = nullptr);
// The reply to an audio control the push worker answered: its context, and in
// *pParam the object with the "value" and "type" it carries back.
THttpReqCtx AudioCtrlReplyCtx(const TMpAdCtl& rec, std::string* pParam);
// The capture-resolution reply ("sson", "count", "param" array).
std::string BuildResolutionReply(const THttpReqCtx& ctx, const TMpCapResolution& rec);
