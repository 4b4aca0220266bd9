// The per-connection byte parser, fed directly and watched through its sink.
#include "zorb/rzconn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wsclient.h"
#include "zorb/rzhttp.h"

namespace {

struct RecordingSink final : IRzConnSink {
    struct TJob {
        i32 job;
        std::vector<u8> param;
    };
    void Job(i32 nJob, const void* p, u32 n) override {
        const u8* b = static_cast<const u8*>(p);
        jobs.push_back({nJob, std::vector<u8>(b, b + n)});
    }
    void Send(const void* p, u32 n) override { sent.append(static_cast<const char*>(p), n); }
    void CloseAfterSend() override { ++closes; }
    int CountOf(i32 job) const {
        int n = 0;
        for (auto& j : jobs) n += j.job == job;
        return n;
    }
    std::string Message(size_t i) const {  // the i-th message's payload
        for (auto& j : jobs)
            if (j.job == RZ_JOB_MESSAGE && i-- == 0) return std::string(j.param.begin() + 4, j.param.end());
        return "<none>";
    }
    std::vector<TJob> jobs;
    std::string sent;
    int closes = 0;
};

const std::string kOrigins = RZ_DEFAULT_ORIGINS;

void Feed(CRzConn& c, RecordingSink& s, const std::string& bytes, size_t chunk = 0) {
    if (chunk == 0) chunk = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const std::string piece = bytes.substr(at, chunk);
        c.Receive(reinterpret_cast<const u8*>(piece.data()), static_cast<u32>(piece.size()), kOrigins, s);
    }
}

// A request head holding a NUL once made a request of no bytes, taken again on
// every pass of the receive loop without end.
TEST(RzConn, HeadWithANulDropsTheConnection) {
    const std::string cases[] = {std::string("\0HTTP\r\n\r\n", 9),
                                 std::string("GET / HTTP/1.1\0HTTP\r\n\r\n", 23)};
    for (const std::string& bytes : cases) {
        CRzConn c(7);
        RecordingSink s;
        Feed(c, s, bytes);
        ASSERT_EQ(s.jobs.size(), 1u);
        EXPECT_EQ(s.jobs[0].job, RZ_JOB_DROP);
        // Nothing more is taken from a dropped connection.
        Feed(c, s, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(s.jobs.size(), 1u);
    }
}

TEST(RzConn, RequestsOneByOneAndBackToBack) {
    CRzConn c(3);
    RecordingSink s;
    const std::string two = "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
    Feed(c, s, two, 1);
    Feed(c, s, two);
    ASSERT_EQ(s.CountOf(RZ_JOB_HTTP), 4);
    EXPECT_EQ(c.Type(), 1);
    THttpRsp r;
    std::memcpy(&r, s.jobs[3].param.data(), sizeof r);
    EXPECT_STREQ(r.szUrl, "/b");
    EXPECT_STREQ(r.szBody, "hi");
    EXPECT_EQ(r.nNetId, 3);
}

TEST(RzConn, RefusedOriginGets403AndNothingElse) {
    CRzConn c(5);
    RecordingSink s;
    std::string up = wstest::kUpgrade;
    up.insert(up.size() - 2, "Origin: http://evil.example\r\n");
    Feed(c, s, up + wstest::MaskedFrame("x"));
    EXPECT_EQ(s.sent.rfind("HTTP/1.1 403 Forbidden", 0), 0u);
    EXPECT_EQ(s.closes, 1);
    EXPECT_TRUE(s.jobs.empty());
}

// RFC 6455: a close frame is answered with a close frame carrying its status
// code, then the connection is closed; messages before it still count.
TEST(RzConn, CloseFrameIsAnsweredThenTheConnectionCloses) {
    CRzConn c(9);
    RecordingSink s;
    Feed(c, s, wstest::kUpgrade);
    ASSERT_EQ(s.CountOf(RZ_JOB_UPGRADE), 1);
    Feed(c, s, wstest::MaskedFrame("last") + wstest::MaskedFrame(std::string("\x03\xE8", 2), 8) +
                   wstest::MaskedFrame("after"));
    EXPECT_EQ(s.Message(0), "last");
    EXPECT_EQ(s.sent, std::string("\x88\x02\x03\xE8", 4));
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(s.CountOf(RZ_JOB_MESSAGE), 1);
    EXPECT_EQ(s.CountOf(RZ_JOB_DROP), 0);
}

// 200 KB of one-byte non-final frames, then a final one, arriving in small
// receives: each frame is read once as it completes, not the whole unfinished
// message again on every receive.
TEST(RzConn, FragmentedMessageBytesAreReadABoundedNumberOfTimes) {
    CRzConn c(11);
    RecordingSink s;
    Feed(c, s, wstest::kUpgrade);
    std::string frames, text;
    while (frames.size() < 200 * 1024) {
        const char ch = static_cast<char>('a' + text.size() % 26);
        frames += wstest::MaskedFrame(std::string(1, ch), text.empty() ? 1 : 0, false);
        text.push_back(ch);
    }
    frames += wstest::MaskedFrame("!", 0, true);
    text.push_back('!');
    for (size_t chunk : {size_t(1), size_t(5), size_t(1000)}) {
        CRzConn conn(11);
        RecordingSink sink;
        Feed(conn, sink, wstest::kUpgrade);
        Feed(conn, sink, frames, chunk);
        ASSERT_EQ(sink.CountOf(RZ_JOB_MESSAGE), 1) << chunk;
        EXPECT_EQ(sink.Message(0), text);
        // A receive looks at most at one unfinished frame header again.
        const u64 received = frames.size();
        const u64 receives = (received + chunk - 1) / chunk;
        EXPECT_LE(conn.FrameBytesRead(), received + 6 * receives) << chunk;
    }
}

TEST(RzConn, GarbageAndOversizeDrop) {
    std::string huge = "\x81\xFF";
    for (int i = 7; i >= 0; --i) huge.push_back(static_cast<char>((u64(1) << 62) >> (8 * i)));
    const std::string cases[] = {"\x81\x05hello" /* unmasked */, huge + "mask"};
    for (const std::string& bytes : cases) {
        CRzConn c(2);
        RecordingSink s;
        Feed(c, s, wstest::kUpgrade + bytes);
        EXPECT_EQ(s.CountOf(RZ_JOB_DROP), 1);
    }
    // More pending than the bound: dropped.
    CRzConn c(2);
    RecordingSink s;
    Feed(c, s, "GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_HEAD - 100, 'h'));
    EXPECT_EQ(s.CountOf(RZ_JOB_DROP), 0);
    Feed(c, s, std::string(200, 'h'));
    EXPECT_EQ(s.CountOf(RZ_JOB_DROP), 1);
}

}  // namespace
