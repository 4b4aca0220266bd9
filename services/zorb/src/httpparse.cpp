/*
 * Handles HTTP and WebSocket framing over raw byte buffers. THttpRsp::Parse finds a request head,
 * reads its method, URL and Content-Length, and returns Ok, More or Bad together with the bytes it
 * used. CHttpParse::Parse reads a WebSocket upgrade request, and WsHandshakeReply builds the 101
 * reply from its key. After the upgrade, ProcWebSocketMsg unmasks client frames into a TWsMessage
 * that keeps growing across calls until a FIN frame arrives, while PackHttpData and PackCloseFrame
 * build unmasked server frames. All logging goes through HsLog, which the shared g_bHttpLog flag
 * switches on and off.
 */
#include "zorb/httpparse.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zep/zeplog.h"

namespace {

std::atomic<bool> g_bHttpLog{true};  // httplogon / httplogoff

// Case-insensitive search; npos when absent.
size_t FindNoCase(const std::string& hay, const char* needle, size_t from = 0) {
    // An empty needle matches at from. Example: searching "x-content-length: 5" for
    // "Content-Length" returns 2.
    const size_t n = std::strlen(needle);
    if (n == 0) return from;
    for (size_t i = from; i + n <= hay.size(); ++i)
        if (strncasecmp(hay.c_str() + i, needle, n) == 0) return i;
    return std::string::npos;
}

// From pos to the next "\r\n" ("" when the line has no end).
std::string LineFrom(const std::string& s, size_t pos) {
    // Heads handed in end with \r\n\r\n, so each line found inside one has an end.
    size_t e = s.find("\r\n", pos);
    if (e == std::string::npos) return "";
    return s.substr(pos, e - pos);
}

// Head length including "\r\n\r\n", 0 when absent.
size_t HeadLen(const u8* p, u32 len) {
    // Example: "GET / HTTP/1.1\r\n\r\n" has its blank line at index 14, so the result is 18.
    for (u32 i = 0; i + 4 <= len; ++i)
        if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') return i + 4;
    return 0;
}

void CopyCut(char* dst, size_t cap, const std::string& src) {
    // cap must be at least 1. The copy is cut to cap - 1 bytes and always NUL-terminated, e.g. cap
    // 8 and "abcdefghij" give "abcdefg".
    size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

}  // namespace

void HsLog(const char* szFormat, ...) {
    if (!g_bHttpLog) return;
    char buf[4096];
    va_list ap;
    va_start(ap, szFormat);
    int n = std::vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    // A message that needs 4096 bytes or more is dropped whole, not logged cut short.
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
        ZepPrintf(TRUE, TRUE, "[HsLog]格式化字符串的时候，字符越界！\r\n");
        return;
    }
    ZepPrintf(TRUE, FALSE, "[vuveziririvov]%s\n", buf);
}

ZEP_API int httplogon() { g_bHttpLog = true; return 0; }
ZEP_API int httplogoff() { g_bHttpLog = false; return 0; }

// Removes the leading spaces of each piece, drops pieces that are empty or all spaces, and cuts
// each piece to 499 bytes; trailing spaces stay. Example: "GET  /a HTTP/1.1" split at ' ' gives
// "GET", "/a" and "HTTP/1.1".
std::vector<std::string> HttpSplit(const std::string& text, char delim) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t e = text.find(delim, start);
        std::string piece = text.substr(start, e == std::string::npos ? std::string::npos : e - start);
        size_t lead = piece.find_first_not_of(' ');
        if (lead != std::string::npos) {
            piece = piece.substr(lead, 499);  // the 500-byte work area
            out.push_back(piece);
        }
        if (e == std::string::npos) break;
        start = e + 1;
    }
    return out;
}

EParse THttpRsp::Parse(const u8* pData, u32* pdwLen) {
    const u32 len = *pdwLen;
    HsLog("THttpRsp::Parse  len:%d ", len);
    const size_t headLen = HeadLen(pData, len);
    // Without a blank line the head is incomplete. More data is asked for until the buffer reaches
    // HTTP_MAX_HEAD, and after that the request is refused.
    if (headLen == 0) return len >= HTTP_MAX_HEAD ? EParse::Bad : EParse::More;
    if (headLen > HTTP_MAX_HEAD) return EParse::Bad;
    // A NUL inside the head would cut short the C strings built from it below.
    if (std::memchr(pData, 0, headLen)) {
        HsLog("[THttpRsp::Parse] failed  NUL in the head !!!");
        return EParse::Bad;
    }
    std::memset(szHead, 0, sizeof szHead);
    // Copies from the start of the buffer until szHead is full, a NUL appears or the data ends, so
    // the copy may run past the head into the body.
    for (size_t i = 0; i < sizeof szHead - 1 && i < len && pData[i]; ++i) szHead[i] = static_cast<char>(pData[i]);
    const std::string head(reinterpret_cast<const char*>(pData), headLen);
    HsLog("[THttpRsp::Parse] %s", head.c_str());
    const std::string reqLine = head.substr(0, head.find("\r\n"));
    // The first line only has to contain "HTTP" somewhere, in any case.
    if (FindNoCase(reqLine, "HTTP") == std::string::npos) {
        HsLog("[THttpRsp::Parse] failed  not http !!!!");
        return EParse::Bad;
    }
    auto tok = HttpSplit(reqLine, ' ');
    const std::string method = tok.size() > 0 ? tok[0] : "";
    CopyCut(szUrl, sizeof szUrl, tok.size() > 1 ? tok[1] : "");
    // POST is matched in any case, the others only in upper case. An unknown method leaves
    // dwMethod as it was.
    if (strcasecmp(method.c_str(), "POST") == 0) dwMethod = HTTP_METHOD_POST;
    else if (method == "GET") dwMethod = HTTP_METHOD_GET;
    else if (method == "PUT") dwMethod = HTTP_METHOD_PUT;
    else if (method == "DELETE") dwMethod = HTTP_METHOD_DELETE;
    else if (method == "OPTIONS") dwMethod = HTTP_METHOD_OPTIONS;
    HsLog("[CHttpParse::Parse] type:%d ", dwMethod);
    std::memset(szBody, 0, sizeof szBody);
    // Without a body the request ends with its head.
    size_t cl = FindNoCase(head, "Content-Length");
    if (cl == std::string::npos) {
        *pdwLen = static_cast<u32>(headLen);
        HsLog("[CHttpParse::Parse] not find Content-Length !!!   uselen:%d ", static_cast<int>(headLen));
        return EParse::Ok;
    }
    // Uses the first place the name appears anywhere in the head. Its value is the text after the
    // first ':' on that line, with leading spaces removed, e.g. "Content-Length: 12" gives "12".
    auto parts = HttpSplit(LineFrom(head, cl), ':');
    const std::string val = parts.size() > 1 ? parts[1] : "";
    // A negative, unreadable or longer-than-the-body-field length is refused
    // rather than trusted.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(val.c_str(), &end, 10);
    while (end && *end == ' ') ++end;
    // Trailing spaces are allowed. Any other leftover, as in "12abc", or an empty value from a
    // bare "Content-Length:", makes the request Bad.
    if (val.empty() || errno != 0 || (end && *end) || n < 0 || n > static_cast<long long>(sizeof szBody) - 1) {
        HsLog("[CHttpParse::Parse] bad Content-Length:%s", val.c_str());
        return EParse::Bad;
    }
    // Example: a 40-byte head with Content-Length 5 needs 45 bytes. With 43 available the answer
    // is More; with 50 the body is copied, *pdwLen becomes 45 and the last 5 bytes are left for
    // the next request.
    const u32 total = static_cast<u32>(headLen + static_cast<size_t>(n));
    if (len < total) {
        HsLog("[CHttpParse::Parse]  Totle HttpLen:%d  curlen:%d ", total, len);
        return EParse::More;
    }
    if (n > 0) std::memcpy(szBody, pData + headLen, static_cast<size_t>(n));
    *pdwLen = total;
    HsLog("[CHttpParse::Parse] use len:%d ", total);
    return EParse::Ok;
}

// Needs "Upgrade: websocket" with exactly one space (any case), a GET and a Sec-WebSocket-Key
// line; if any is missing it returns FALSE and leaves *pdwLen as it was. On success *pdwLen
// becomes the head length, so the bytes after the head are left for frame parsing.
BOOL32 CHttpParse::Parse(const u8* pData, TWsUpgradeReq* pReq, u32* pdwLen) {
    const size_t headLen = HeadLen(pData, *pdwLen);
    if (headLen == 0) {
        HsLog("[CHttpParse::Parse] nPos<0 !!!");
        return FALSE;
    }
    const std::string head(reinterpret_cast<const char*>(pData), headLen);
    if (FindNoCase(head, "Upgrade: websocket") == std::string::npos) {
        HsLog("[CHttpParse::Parse] not find Upgrade !!!");
        return FALSE;
    }
    size_t g = FindNoCase(head, "GET");
    if (g == std::string::npos) {
        HsLog("[CHttpParse::Parse] not find GET !!!");
        return FALSE;
    }
    // Split at every single space: empty pieces count here.
    std::vector<std::string> v;
    {
        // The line starts at the first "GET" found anywhere in the head. Example: "GET /chat
        // HTTP/1.1" gives v[1] = "/chat", but two spaces after GET give an empty v[1].
        std::string line = LineFrom(head, g);
        size_t s = 0;
        for (;;) {
            size_t e = line.find(' ', s);
            v.push_back(line.substr(s, e == std::string::npos ? std::string::npos : e - s));
            if (e == std::string::npos) break;
            s = e + 1;
        }
    }
    if (v.size() < 2) {
        HsLog("[CHttpParse::Parse] v.size() < 2");
        return FALSE;
    }
    size_t k = FindNoCase(head, "Sec-WebSocket-Key");
    if (k == std::string::npos) {
        HsLog("[CHttpParse::Parse] not find Sec-WebSocket-Key !!!");
        return FALSE;
    }
    // The key is the text after the first ':' with its leading spaces removed; both the key and
    // the path are cut to the sizes of their fields.
    auto kt = HttpSplit(LineFrom(head, k), ':');
    CopyCut(pReq->szPath, sizeof pReq->szPath, v[1]);
    CopyCut(pReq->szKey, sizeof pReq->szKey, kt.size() > 1 ? kt[1] : "");
    // The Origin header, at the start of a line, for the allow-list check.
    size_t o = FindNoCase(head, "\r\nOrigin:");
    // Without an Origin line szOrigin is left as it was, so bHasOrigin has to be checked before it
    // is read.
    pReq->bHasOrigin = o != std::string::npos;
    if (pReq->bHasOrigin) {
        // o points at the \r, so skipping 9 characters ("\r\n" plus "Origin:") lands on the value,
        // which is then trimmed of spaces and tabs at both ends.
        std::string val = LineFrom(head, o + 9);
        size_t a = val.find_first_not_of(" \t");
        size_t b = val.find_last_not_of(" \t");
        val = a == std::string::npos ? "" : val.substr(a, b - a + 1);
        CopyCut(pReq->szOrigin, sizeof pReq->szOrigin, val);
    }
    *pdwLen = static_cast<u32>(headLen);
    return TRUE;
}

std::string WsAcceptKey(const char* szKey) {
    // The key is joined with the fixed GUID of the WebSocket handshake, hashed with SHA-1 and
    // encoded as base64. A key over 463 bytes makes the 499-byte cap cut into the 36-byte GUID.
    std::string joined = std::string(szKey) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    if (joined.size() > 499) joined.resize(499);  // the 500-byte work area
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // 20 digest bytes encode to 28 base64 characters, and EVP_EncodeBlock also writes a NUL, hence
    // 29 bytes.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string WsHandshakeReply(const char* szKey) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           WsAcceptKey(szKey) + "\r\n\r\n";
}

// Client frame layout (RFC 6455):
//   byte 0      bit 7 FIN, bits 0-3 opcode
//   byte 1      bit 7 MASK (must be set), bits 0-6 length form
//   length      form < 126: that length, mask key at bytes 2-5;
//               126: bytes 2-3 big-endian u16, mask key at 4-7;
//               127: bytes 2-9 big-endian u64, mask key at 10-13
//   then        the payload, byte i XORed with mask key byte i mod 4
i32 ProcWebSocketMsg(TWsMessage* pMsg, const u8* pData, u32* pdwLen) {
    // On entry *pdwLen holds the bytes available; on return it holds the bytes of whole frames
    // consumed, and a partial frame is left for the next call. Each frame's payload is added to
    // acData at dwLen until a FIN frame sets bComplete and ends the loop, so later bytes stay
    // unconsumed. Returns 0 for an unmasked or oversized frame and 1 otherwise.
    const u32 total = *pdwLen;
    *pdwLen = 0;
    pMsg->bComplete = 0;
    u32 pos = 0;
    // qwBytesRead also grows on incomplete input: by all the bytes when fewer than 2 arrive, and
    // by the header bytes present when a frame is cut off below.
    if (total < 2) pMsg->qwBytesRead += total;
    while (total - pos >= 2) {
        const u8 b0 = pData[pos], b1 = pData[pos + 1];
        const u8 opcode = b0 & 0x0F;
        const bool fin = (b0 & 0x80) != 0;
        HsLog("[CNet::ProcWebSocketMsg] Rcv opcode:%x  [0x9:ping,0xA:pong] ", opcode);
        if (!(b1 & 0x80)) {
            HsLog("[CNet::ProcWebSocketMsg] not find mask_flag !!!!!");
            return 0;
        }
        const u32 remain = total - pos;
        u64 payload = b1 & 0x7F;
        u32 hdr;
        // hdr counts the 2 fixed bytes, any extended length and the 4-byte mask key. Example: b1 =
        // 0xFE means mask set with length form 126, so hdr is 8, the bytes 0x01 0x00 give a
        // 256-byte payload, and the frame needs 264 bytes in all.
        if (payload < 126) {
            hdr = 6;
        } else if (payload == 126) {
            hdr = 8;
            if (remain < 4) {
                HsLog("nLostTotleLen(%d)<8", remain);
                pMsg->qwBytesRead += remain;
                break;
            }
            payload = (static_cast<u64>(pData[pos + 2]) << 8) | pData[pos + 3];
        } else {
            hdr = 14;
            if (remain < 10) {
                HsLog("nLostTotleLen(%d)<14", remain);
                pMsg->qwBytesRead += remain;
                break;
            }
            payload = 0;
            for (int i = 0; i < 8; ++i) payload = (payload << 8) | pData[pos + 2 + i];
        }
        // Refused as soon as the length is known, before waiting for a
        // payload that could never fit.
        if (payload > WS_MAX_MESSAGE - pMsg->dwLen) {  // no sum: a 64-bit length could wrap it
            HsLog("[CNet::ProcWebSocketMsg] Data Too Len  >%llu !!!!!!",
                  static_cast<unsigned long long>(payload) + pMsg->dwLen);
            return 0;
        }
        // The check above keeps dwLen within WS_MAX_MESSAGE, so its subtraction never wraps and
        // hdr + payload here stays small.
        if (remain < hdr + payload) {
            HsLog("nLostTotleLen(%d)<payload_len(%d)", remain, static_cast<int>(payload));
            pMsg->qwBytesRead += remain < hdr ? remain : hdr;
            break;  // read once the rest has arrived
        }
        const u8* mask = pData + pos + hdr - 4;
        const u8* src = pData + pos + hdr;
        char* dst = pMsg->acData + pMsg->dwLen;
        for (u64 i = 0; i < payload; ++i) dst[i] = static_cast<char>(src[i] ^ mask[i % 4]);
        pMsg->qwBytesRead += hdr + payload;
        pMsg->dwLen += static_cast<u32>(payload);
        // byOpcode ends as the opcode of the last frame decoded into the message.
        pMsg->byOpcode = opcode;
        pos += hdr + static_cast<u32>(payload);
        if (fin) {
            HsLog("OK!!!!!!!!!!!!!!!!!!!!nCurLen:%d", pMsg->dwLen);
            pMsg->bComplete = 1;
            break;
        }
        HsLog("[CNet::ProcWebSocketMsg] payload_len:%d nCurLen:%d ", static_cast<int>(payload), pMsg->dwLen);
    }
    *pdwLen = pos;
    return 1;
}

// 0x88 is FIN with opcode 8 (close). Only the first two payload bytes, the status code, are echoed
// back; with fewer than two the close frame is empty, and any reason text is never copied.
std::vector<u8> PackCloseFrame(const u8* pPayload, u32 dwLen) {
    std::vector<u8> out{0x88, 0x00};
    if (pPayload && dwLen >= 2) {
        out[1] = 2;
        out.push_back(pPayload[0]);
        out.push_back(pPayload[1]);
    }
    return out;
}

// Server frame layout (RFC 6455, not masked):
//   byte 0      0x81: FIN set, opcode 1 (text)
//   byte 1      payload length below 126; or 126 followed by a big-endian u16;
//               or 127 followed by a big-endian u64
//   then        the payload
std::vector<u8> PackHttpData(const char* szText) {
    // A null or empty text yields a pong frame (0x8A: FIN, opcode 0xA) instead of a text frame.
    const size_t n = szText ? std::strlen(szText) : 0;
    if (n == 0) {
        HsLog("[CNet::PackHttpData]  send pong to client !!");
        return {0x8A, 0x00};
    }
    std::vector<u8> out;
    out.reserve(n + 10);
    out.push_back(0x81);
    // Example: 300 bytes give 0x81, 126, 0x01, 0x2C and then the text. The reserve covers the
    // longest header, 10 bytes.
    if (n < 126) {
        out.push_back(static_cast<u8>(n));
    } else if (n <= 65535) {
        out.push_back(126);
        out.push_back(static_cast<u8>(n >> 8));
        out.push_back(static_cast<u8>(n));
    } else {
        out.push_back(127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<u8>(static_cast<u64>(n) >> (8 * i)));
    }
    out.insert(out.end(), szText, szText + n);
    return out;
}
