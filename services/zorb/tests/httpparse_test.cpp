/*
 * Tests zorb's HTTP and WebSocket text handling. It covers the upgrade request parser and
 * handshake reply, the request parser with its Ok/More/Bad results, the HttpSplit tokenizer, the
 * frame reader ProcWebSocketMsg, and the close and data frame packers. Input is built as
 * std::string and passed as bytes through U. Lengths are in-out: the caller passes the bytes
 * available and gets back the bytes consumed. Client frames come from wstest::MaskedFrame.
 */
#include "zorb/httpparse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wsclient.h"

namespace {

// The pointer refers to the string's own buffer, so it is valid only while that string lives.
const u8* U(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// Checks the accept value for a known key and the whole 101 reply built around it, ending with a
// blank line.
TEST(WsHandshake, AcceptValueOfTheRfcExample) {
    EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(WsHandshakeReply("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(UpgradeParse, FieldsAndRefusals) {
    const std::string good =
        "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc==\r\n"
        "Origin: http://localhost:8080\r\n\r\nBODY";
    TWsUpgradeReq req;
    u32 len = static_cast<u32>(good.size());
    ASSERT_TRUE(CHttpParse::Parse(U(good), &req, &len));
    // Only the head is consumed, so the four bytes of "BODY" are left.
    EXPECT_EQ(len, good.size() - 4);
    EXPECT_STREQ(req.szPath, "/chat");
    EXPECT_STREQ(req.szKey, "abc==");
    EXPECT_TRUE(req.bHasOrigin);
    EXPECT_STREQ(req.szOrigin, "http://localhost:8080");

    // Each of these is refused: a header with no space after its colon, a missing key, and a head
    // without its closing blank line.
    struct Case { const char* what; std::string text; } bad[] = {
        {"no space after the colon", "GET / HTTP/1.1\r\nUpgrade:websocket\r\nSec-WebSocket-Key: k\r\n\r\n"},
        {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"},
        {"head not ended", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n"},
    };
    for (auto& c : bad) {
        TWsUpgradeReq r;
        u32 l = static_cast<u32>(c.text.size());
        EXPECT_FALSE(CHttpParse::Parse(U(c.text), &r, &l)) << c.what;
    }
}

// used is the byte count consumed. In the first case the head is 32 bytes (21 + 9 + 2), leaving
// "NEXT". Lowercase get maps to HTTP_METHOD_OTHER, while lowercase post maps to POST. A negative,
// overflowing, 4096 or non-numeric length is Bad; an unended head of 300 bytes is More, but
// HTTP_MAX_HEAD bytes is Bad; a NUL anywhere in the head is Bad.
TEST(HttpParse, RequestsTable) {
    struct Case {
        std::string text;
        EParse result;
        u32 method;
        const char* url;
        const char* body;
        u32 used;
    } cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\nNEXT", EParse::Ok, HTTP_METHOD_GET, "/a?b=1", "", 32},
        {"get /a HTTP/1.1\r\n\r\n", EParse::Ok, HTTP_METHOD_OTHER, "/a", "", 19},
        {"post /p HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", EParse::Ok, HTTP_METHOD_POST, "/p", "hello", 44},
        {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", EParse::More, 0, "", "", 0},
        {"OPTIONS * HTTP/1.1\r\n\r\n", EParse::Ok, HTTP_METHOD_OPTIONS, "*", "", 22},
        {"POST /p HTTP/1.1\r\nContent-Length: -5\r\n\r\n", EParse::Bad, 0, "", "", 0},
        {"POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", EParse::Bad, 0, "", "", 0},
        {"POST /p HTTP/1.1\r\nContent-Length: 4096\r\n\r\n", EParse::Bad, 0, "", "", 0},
        {"POST /p HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", EParse::Bad, 0, "", "", 0},
        {"NOT A REQUEST\r\n\r\n", EParse::Bad, 0, "", "", 0},
        {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), EParse::More, 0, "", "", 0},
        {"GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_HEAD, 'a'), EParse::Bad, 0, "", "", 0},
        // A NUL in the head: once taken as a request of no bytes, over and over.
        {std::string("\0HTTP\r\n\r\n", 9), EParse::Bad, 0, "", "", 0},
        {std::string("GET / HTTP/1.1\0HTTP\r\n\r\n", 23), EParse::Bad, 0, "", "", 0},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), EParse::Bad, 0, "", "", 0},
    };
    for (auto& c : cases) {
        THttpRsp r;
        u32 l = static_cast<u32>(c.text.size());
        EXPECT_EQ(r.Parse(U(c.text), &l), c.result) << c.text.substr(0, 60);
        // Fields are checked only for Ok results.
        if (c.result != EParse::Ok) continue;
        EXPECT_EQ(r.dwMethod, c.method) << c.text;
        EXPECT_STREQ(r.szUrl, c.url);
        EXPECT_STREQ(r.szBody, c.body);
        EXPECT_EQ(l, c.used) << c.text;
    }
}

TEST(HttpParse, BodySplitOverTwoReceives) {
    std::string all = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde";
    THttpRsp r;
    u32 l = static_cast<u32>(all.size() - 2);
    EXPECT_EQ(r.Parse(U(all), &l), EParse::More);
    l = static_cast<u32>(all.size());
    // The same THttpRsp, given the whole buffer from its start again, now finds all five body
    // bytes.
    EXPECT_EQ(r.Parse(U(all), &l), EParse::Ok);
    EXPECT_STREQ(r.szBody, "abcde");
}

TEST(HttpSplit, TokensSkipEmptyPiecesAndLeadingSpaces) {
    auto t = HttpSplit("  GET   /a  HTTP/1.1", ' ');
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1], "/a");
    auto k = HttpSplit("Sec-WebSocket-Key:  abc ", ':');
    ASSERT_EQ(k.size(), 2u);
    // HttpSplit skips empty pieces and leading spaces, but a token keeps its trailing spaces.
    EXPECT_EQ(k[1], "abc ");  // trailing spaces stay
}

// Reads with a fresh message record, as the receive path does.
struct Read {
    i32 ok;
    TWsMessage msg;
    u32 used;
};
std::unique_ptr<Read> ReadFrames(const std::string& bytes) {
    auto r = std::make_unique<Read>();
    // The first four bytes of acData are reserved: the payload is written from acData + 4, so
    // dwLen is payload length + 4.
    r->msg.dwLen = 4;
    r->used = static_cast<u32>(bytes.size());
    // 1 means accepted, whether complete or still waiting for bytes; 0 means refused.
    r->ok = ProcWebSocketMsg(&r->msg, U(bytes), &r->used);
    return r;
}

TEST(FrameReader, LengthFormsAndLimit) {
    // The sizes cover each WebSocket length form: 7-bit (5, 125), 16-bit (300, 65535) and 64-bit
    // (70000, WS_MAX_PAYLOAD).
    for (size_t n : {size_t(5), size_t(125), size_t(300), size_t(65535), size_t(70000), size_t(WS_MAX_PAYLOAD)}) {
        std::string text(n, 'z');
        text[0] = 'A';
        auto r = ReadFrames(wstest::MaskedFrame(text));
        ASSERT_EQ(r->ok, 1) << n;
        ASSERT_TRUE(r->msg.bComplete) << n;
        EXPECT_EQ(r->msg.dwLen, n + 4);
        EXPECT_EQ(std::string(r->msg.acData + 4, n), text);
        EXPECT_EQ(r->used, wstest::MaskedFrame(text).size());
    }
    EXPECT_EQ(ReadFrames(wstest::MaskedFrame(std::string(WS_MAX_PAYLOAD + 1, 'z')))->ok, 0);
}

TEST(FrameReader, OversizeIsRefusedFromTheHeaderAlone) {
    // A 127-form header declaring 2^62 bytes, and one declaring 2^64-1, with
    // nothing behind them.
    for (u64 len : {u64(1) << 62, ~u64(0), u64(WS_MAX_PAYLOAD + 1)}) {
        // 0xFF sets the mask bit with length code 127, so eight length bytes follow, then "abcd"
        // as the mask key.
        std::string h = "\x81\xFF";
        for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(len >> (8 * i)));
        h += "abcd";
        EXPECT_EQ(ReadFrames(h)->ok, 0) << len;
    }
    // The 126 form is within the limit and just waits for its payload.
    auto r = ReadFrames(std::string("\x81\xFE\x01\x00", 4) + "abcd");
    EXPECT_EQ(r->ok, 1);
    EXPECT_FALSE(r->msg.bComplete);
}

// 0x05 lacks the mask bit, so this unmasked client frame is refused.
TEST(FrameReader, UnmaskedIsRefused) { EXPECT_EQ(ReadFrames(std::string("\x81\x05hello"))->ok, 0); }

TEST(FrameReader, FragmentsJoinAndOnlyWholeFramesAreConsumed) {
    const std::string f1 = wstest::MaskedFrame("one", 1, false), f2 = wstest::MaskedFrame("two", 0, false),
                      f3 = wstest::MaskedFrame("three", 0, true);
    const std::string all = f1 + f2 + f3;
    auto r = ReadFrames(all);
    ASSERT_TRUE(r->msg.bComplete);
    EXPECT_EQ(std::string(r->msg.acData + 4, r->msg.dwLen - 4), "onetwothree");
    EXPECT_EQ(r->msg.byOpcode, 0);  // the last frame's opcode
    EXPECT_EQ(r->used, all.size());
    // Cut anywhere: the whole frames before the cut are read and consumed, the
    // cut frame is left for the next receive.
    struct Cut { size_t at; u32 used; const char* text; } cuts[] = {
        {1, 0, ""}, {f1.size() - 1, 0, ""}, {f1.size(), static_cast<u32>(f1.size()), "one"},
        {f1.size() + 3, static_cast<u32>(f1.size()), "one"},
        {all.size() - 1, static_cast<u32>(f1.size() + f2.size()), "onetwo"}};
    for (const Cut& c : cuts) {
        auto p = ReadFrames(all.substr(0, c.at));
        EXPECT_EQ(p->ok, 1);
        EXPECT_FALSE(p->msg.bComplete) << c.at;
        EXPECT_EQ(p->used, c.used) << c.at;
        EXPECT_EQ(std::string(p->msg.acData + 4, p->msg.dwLen - 4), c.text) << c.at;
    }
    // Continued from the cut with the same record: the same message.
    auto p = ReadFrames(all.substr(0, f1.size() + 3));
    u32 rest = static_cast<u32>(all.size() - p->used);
    // The same record continues from where the last call stopped, so f2 and f3 are read and rest
    // becomes all.size() - f1.size().
    ASSERT_EQ(ProcWebSocketMsg(&p->msg, U(all) + p->used, &rest), 1);
    EXPECT_TRUE(p->msg.bComplete);
    EXPECT_EQ(rest, all.size() - f1.size());
    EXPECT_EQ(std::string(p->msg.acData + 4, p->msg.dwLen - 4), "onetwothree");
    // Two messages back to back: the first is read, the second stays.
    std::string two = wstest::MaskedFrame("first") + wstest::MaskedFrame("second");
    auto t = ReadFrames(two);
    // Reading stops after the first complete message, leaving the second frame for the next call.
    EXPECT_EQ(t->used, wstest::MaskedFrame("first").size());
}

TEST(FramePacker, CloseAnswerEchoesTheStatusCode) {
    const u8 code[] = {0x03, 0xE8, 'b', 'y', 'e'};
    // 0x88 is a final close frame. A two-byte status code is echoed without the reason text; with
    // one byte or none, the payload is empty.
    EXPECT_EQ(PackCloseFrame(code, 5), (std::vector<u8>{0x88, 0x02, 0x03, 0xE8}));
    EXPECT_EQ(PackCloseFrame(code, 1), (std::vector<u8>{0x88, 0x00}));
    EXPECT_EQ(PackCloseFrame(nullptr, 0), (std::vector<u8>{0x88, 0x00}));
}

TEST(FramePacker, HeaderFormsAndPong) {
    // A 2-byte header is used up to 125 bytes, 4 bytes up to 65535, and 10 bytes beyond that.
    struct Case { size_t n; size_t header; } cases[] = {{1, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (auto& c : cases) {
        std::string text(c.n, 'p');
        auto f = PackHttpData(text.c_str());
        ASSERT_EQ(f.size(), c.n + c.header) << c.n;
        EXPECT_EQ(f[0], 0x81);
        size_t hdr;
        uint64_t len;
        ASSERT_TRUE(wstest::ServerFrame(std::string(f.begin(), f.end()), &hdr, &len));
        EXPECT_EQ(hdr, c.header);
        EXPECT_EQ(len, c.n);
    }
    // An empty or null text gives 0x8A, a final pong frame with no payload.
    EXPECT_EQ(PackHttpData(""), (std::vector<u8>{0x8A, 0x00}));
    EXPECT_EQ(PackHttpData(nullptr), (std::vector<u8>{0x8A, 0x00}));
}

}  // namespace
