#pragma once
// Message formats of the HTTP/WebSocket server: plain requests, upgrade
// requests with the handshake answer, masked client frames and the server's
// text frames (RFC 6455).
#include <string>
#include <vector>

#include "zep/zeptypes.h"
#include "zorb/thdpool.h"

enum : u32 { HTTP_METHOD_OTHER = 0, HTTP_METHOD_GET, HTTP_METHOD_POST, HTTP_METHOD_PUT, HTTP_METHOD_DELETE, HTTP_METHOD_OPTIONS };

// A head that has not ended within this many bytes is not a request.
constexpr u32 HTTP_MAX_HEAD = 8192;

enum class EParse { Ok, More, Bad };

// One plain request: the parameter block of job 1.
struct THttpRsp {
    u32 dwMethod = HTTP_METHOD_OTHER;
    char szUrl[256] = {};
    char szBody[4096] = {};  // Content-Length bytes, at most 4095, zero-terminated
    char szHead[1000] = {};  // first 999 bytes as received
    i32 nNetId = 0;

    // *pdwLen in: bytes available; out (Ok): bytes of this request.
    // More: the head or body has not fully arrived. Bad: not a request we
    // can take (no "HTTP" in the request line, a head over HTTP_MAX_HEAD, a
    // NUL byte in the head, a negative, unreadable or over-long
    // Content-Length).
    EParse Parse(const u8* pData, u32* pdwLen);
};

// One upgrade request: the parameter block of job 2.
struct TWsUpgradeReq {
    char szKey[128] = {};
    i32 nNetId = 0;
    char szPath[128] = {};
    BOOL32 bHasOrigin = FALSE;
    char szOrigin[256] = {};
};

class CHttpParse {
public:
    // TRUE for a complete upgrade request; *pdwLen out: its head length.
    static BOOL32 Parse(const u8* pData, TWsUpgradeReq* pReq, u32* pdwLen);
};

// Token split: pieces between delimiters, leading spaces dropped, empty
// pieces skipped.
std::vector<std::string> HttpSplit(const std::string& text, char delim);

// The Sec-WebSocket-Accept value for a key (28 characters).
std::string WsAcceptKey(const char* szKey);
// The whole 101 answer.
std::string WsHandshakeReply(const char* szKey);

// A message assembled from client frames: the net id in the first 4 bytes,
// the payloads behind it.
constexpr u32 WS_MAX_MESSAGE = MAXTHD_PARAM_LEN;  // net id included
constexpr u32 WS_MAX_PAYLOAD = WS_MAX_MESSAGE - 4;

struct TWsMessage {
    u8 byOpcode = 0;         // the last frame's
    char acData[WS_MAX_MESSAGE];  // dwLen bytes are set
    u32 dwLen = 0;
    i32 bComplete = 0;
    u64 qwBytesRead = 0;     // frame bytes the reader has looked at, headers and payloads
};

// Reads the complete frames at pData into the message, which keeps what
// earlier calls assembled (dwLen starts at 4 for a new message). Stops after a
// final frame (bComplete set) or at a frame that has not fully arrived.
// *pdwLen in: bytes available; out: bytes of the frames read, which the
// caller consumes, so that no byte is read twice. Returns 0 to refuse
// (unmasked frame, message over the limit, which is seen from the frame
// header alone), 1 otherwise.
i32 ProcWebSocketMsg(TWsMessage* pMsg, const u8* pData, u32* pdwLen);

// One unmasked final text frame; a null or empty text gives an empty pong.
std::vector<u8> PackHttpData(const char* szText);
// The close frame that answers a client's close: its status code echoed (the
// first two bytes of its payload), or none when it gave none.
std::vector<u8> PackCloseFrame(const u8* pPayload, u32 dwLen);

// Logging of the server library ("[vuveziririvov]"), switched by
// httplogon/httplogoff.
void HsLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
