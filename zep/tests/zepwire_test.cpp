/*
 * Tests how node messages cross a stream socket. Messages are built as a local post would build
 * them. ZepNodeMsgEncode writes each one as a 39-byte header in network order followed by its
 * content. The bytes go into one end of a socket pair, and ZepNodeRecvStep reads them back from
 * the other end. It keeps the partial state in a TZepNodeRecv between calls and returns More until
 * a whole message is assembled. The compression envelope is also checked: ZepCompressMsg rewrites
 * the event and content only when that shrinks the message, and ZepUncompressMsg checks the length
 * the envelope states. SetUp starts the global memory pool before any allocation.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "zepwire.h"

namespace {

class Wire : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ZepMemPoolInit(nullptr, ZepGlobalMemPool()));
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    }
    void TearDown() override {
        // Reset first, while the pool still exists, so any half-filled receive buffer left in st
        // is released.
        ZepNodeRecvReset(&st);
        close(sv[0]);
        close(sv[1]);
        ZepMemPoolDestroyStacks(ZepGlobalMemPool());
    }
    // A message built as a local post would build it.
    CMessage* Make(u16 event, const std::string& content) {
        // Header and content share one allocation, with content starting just past the struct, so
        // one ZepFree releases both.
        auto* m = static_cast<CMessage*>(ZepAllocMem(static_cast<u32>(sizeof(CMessage) + content.size())));
        m->srcnode = 0;
        m->dstnode = 7;
        m->dstid = ZEP_IID(205, 1);
        m->srcid = ZEP_IID(207, CInstance::DAEMON);
        m->type = ZEP_MSG_ASYNC;
        m->event = event;
        m->length = static_cast<u16>(content.size());
        // Distinct values let the tests see where outlen and reserved land on the wire and that
        // they come back.
        m->outlen = 0x0102;
        m->reserved = 0xBEEF;
        if (!content.empty()) {
            m->content = reinterpret_cast<u8*>(m + 1);
            std::memcpy(m->content, content.data(), content.size());
        }
        return m;
    }
    void Send(const u8* p, size_t n) { ASSERT_EQ(write(sv[0], p, n), static_cast<ssize_t>(n)); }
    // The receiver stamps node id 3 on what it reads; the null last argument leaves out the error
    // report.
    EZepRecv Step(CMessage** out) { return ZepNodeRecvStep(&st, sv[1], 3, "127.0.0.1", out, nullptr); }

    int sv[2];
    TZepNodeRecv st;
};

TEST_F(Wire, HeaderIsThirtyNineBytesInNetworkOrder) {
    CMessage* m = Make(1001, "abc");
    u8 wire[ZEP_NODE_MAX_WIRE];
    // 42 bytes: the 39-byte header plus "abc".
    ASSERT_EQ(ZepNodeMsgEncode(m, wire), 39u + 3u);
    const u8 expect[39] = {
        0, 0, 0, 0,             // srcnode
        0, 0, 0, 7,             // dstnode
        0x00, 0xCD, 0x00, 0x01, // dstid: app 205, instance 1
        0x00, 0xCF, 0xFF, 0xFC, // srcid: app 207, daemon
        0, 0,                   // type
        0x03, 0xE9,             // event 1001
        0, 3,                   // length
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // padding, content and output slots
        0x01, 0x02,             // output length
        0xEF, 0xBE,             // reserved, as it stands in memory
        0, 0, 0,                // alias slot
    };
    EXPECT_EQ(std::vector<u8>(wire, wire + 39), std::vector<u8>(expect, expect + 39));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire + 39), 3), "abc");
    ZepFree(m);
}

TEST_F(Wire, MessagesThatCannotCrossAreRefused) {
    CMessage* m = Make(1001, "");
    // A length over ZEP_MAX_MSG_LEN encodes to nothing: 0 bytes.
    m->length = ZEP_MAX_MSG_LEN + 1;
    u8 wire[ZEP_NODE_MAX_WIRE + 2];
    EXPECT_EQ(ZepNodeMsgEncode(m, wire), 0u);
    m->length = 0;
    u8 alias[2] = {'a', 'b'};
    m->dstAlias = alias;
    m->dstAliasLen = 2;
    EXPECT_EQ(ZepNodeMsgEncode(m, wire), 0u);  // no alias length on the wire
    ZepFree(m);
}

TEST_F(Wire, HeaderAndContentAssembleAcrossPartialReads) {
    std::string content(1000, 'x');
    content[999] = 'y';
    CMessage* m = Make(1005, content);
    u8 wire[ZEP_NODE_MAX_WIRE];
    u32 n = ZepNodeMsgEncode(m, wire);
    ZepFree(m);
    CMessage* got = nullptr;
    // Pieces: 10 + 29 header bytes, then the content in three parts.
    const u32 cuts[] = {10, 39, 300, 800, n};
    u32 sent = 0;
    for (u32 cut : cuts) {
        Send(wire + sent, cut - sent);
        sent = cut;
        EZepRecv r = Step(&got);
        if (cut < n) ASSERT_EQ(r, EZepRecv::More) << cut;
        else ASSERT_EQ(r, EZepRecv::Message);
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->srcnode, 3u);  // the receiver's id of the node
    EXPECT_EQ(got->dstnode, 0u);
    EXPECT_EQ(got->dstid, ZEP_IID(205, 1));
    EXPECT_EQ(got->event, 1005);
    EXPECT_EQ(got->outlen, 0x0102);
    EXPECT_EQ(got->reserved, 0xBEEF);
    // The output pointer is not carried across, and dstnode is reset to 0.
    EXPECT_EQ(got->output, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got->content), got->length), content);
    ZepFree(got);
    // Once a message is handed out, st drops its buffer and the caller owns got.
    EXPECT_EQ(st.buf, nullptr);
}

TEST_F(Wire, EmptyMessageIsDeliveredWhenItsHeaderIsComplete) {
    CMessage* m = Make(ZEP_NETBRAECHO, "");
    u8 wire[ZEP_NODE_MAX_WIRE];
    ASSERT_EQ(ZepNodeMsgEncode(m, wire), 39u);
    ZepFree(m);
    Send(wire, 39);
    CMessage* got = nullptr;
    // A zero length completes the message on the header alone, with no content stage and a null
    // content.
    ASSERT_EQ(Step(&got), EZepRecv::Message);
    EXPECT_EQ(got->length, 0);
    EXPECT_EQ(got->content, nullptr);
    ZepFree(got);
}

TEST_F(Wire, OversizedHeaderIsReportedAndTheLargestContentCrosses) {
    CMessage* m = Make(1001, std::string(ZEP_MAX_MSG_LEN, 'z'));
    u8 wire[ZEP_NODE_MAX_WIRE];
    u32 n = ZepNodeMsgEncode(m, wire);
    ZepFree(m);
    // Content of exactly ZEP_MAX_MSG_LEN fills the largest wire size.
    ASSERT_EQ(n, ZEP_NODE_MAX_WIRE);
    // A header announcing 49153 bytes, then a good message.
    u8 bad[39];
    std::memcpy(bad, wire, 39);
    // Bytes 20 and 21 hold the length, high byte first: 0xC001 is 49153.
    bad[20] = 0xC0;
    bad[21] = 0x01;
    Send(bad, 39);
    CMessage* got = nullptr;
    // After the length error, the receiver starts the next message afresh from the following
    // header.
    EXPECT_EQ(Step(&got), EZepRecv::LengthError);
    // Written from a thread so that a write larger than the socket buffer can block while this
    // thread drains the pair.
    std::thread writer([&] { Send(wire, n); });
    EZepRecv r;
    while ((r = Step(&got)) == EZepRecv::More) {
    }
    writer.join();
    ASSERT_EQ(r, EZepRecv::Message);
    EXPECT_EQ(got->length, ZEP_MAX_MSG_LEN);
    EXPECT_EQ(got->content[ZEP_MAX_MSG_LEN - 1], 'z');
    ZepFree(got);
}

TEST_F(Wire, PeerClosingEndsTheNodeInEitherStage) {
    CMessage* m = Make(1001, "hello");
    u8 wire[ZEP_NODE_MAX_WIRE];
    ZepNodeMsgEncode(m, wire);
    ZepFree(m);
    // 41 is the 39-byte header plus 2 of the 5 content bytes.
    Send(wire, 41);  // header and two content bytes
    CMessage* got = nullptr;
    ASSERT_EQ(Step(&got), EZepRecv::More);
    ASSERT_EQ(Step(&got), EZepRecv::More);
    close(sv[0]);
    sv[0] = socket(AF_UNIX, SOCK_STREAM, 0);  // keep TearDown's close harmless
    int err = -1;
    // With an error pointer given, the orderly close is reported as ReadFailed with err 0, and the
    // partial state is cleared.
    EXPECT_EQ(ZepNodeRecvStep(&st, sv[1], 3, "127.0.0.1", &got, &err), EZepRecv::ReadFailed);
    EXPECT_EQ(err, 0);  // orderly close
    EXPECT_EQ(st.buf, nullptr);
    EXPECT_EQ(st.got, 0u);
}

TEST_F(Wire, CompressionIsKeptOnlyWhenItShrinksTheContent) {
    struct Case {
        u16 event;
        std::string content;
        bool compressed;
    } cases[] = {
        {1001, std::string(1000, 'r'), true},
        {1001, "abc", false},
        {1001, "", false},
        {ZEP_NETBRAECHO, std::string(1000, 'r'), false},
        {ZEP_NETBRAECHOACK, std::string(1000, 'r'), false},
    };
    for (const auto& c : cases) {
        CMessage* m = Make(c.event, c.content);
        // total is header plus content; a successful compression updates it to the new size.
        u32 total = 39 + m->length;
        BOOL32 ok = ZepCompressMsg(&m, &total);
        // Long repetitive content shrinks; short or empty content does not, and the echo events
        // are never compressed.
        EXPECT_EQ(ok != FALSE, c.compressed) << c.event << "/" << c.content.size();
        if (ok) {
            EXPECT_EQ(m->event, ZEP_COMPRESS_MSG);
            EXPECT_LT(m->length, c.content.size());
            EXPECT_EQ(total, 39u + m->length);
            // The envelope opens with the original event, then the original length, each low byte
            // first.
            EXPECT_EQ(m->content[0] | (m->content[1] << 8), c.event);
            EXPECT_EQ(m->content[2] | (m->content[3] << 8), static_cast<int>(c.content.size()));
            ASSERT_TRUE(ZepUncompressMsg(&m, &total));
            EXPECT_EQ(m->event, c.event);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(m->content), m->length), c.content);
            EXPECT_EQ(m->dstid, ZEP_IID(205, 1));
        } else {
            EXPECT_EQ(m->event, c.event);
        }
        ZepFree(m);
    }
}

TEST_F(Wire, AnEnvelopeThatLiesAboutItsLengthIsRefused) {
    CMessage* m = Make(1001, std::string(1000, 'r'));
    u32 total = 0;
    ASSERT_TRUE(ZepCompressMsg(&m, &total));
    // The envelope now states 999 bytes while 1000 are packed.
    m->content[2] = static_cast<u8>(999 & 0xFF);  // claims 999 bytes
    m->content[3] = static_cast<u8>(999 >> 8);
    CMessage* before = m;
    // The mismatch is refused and m still points to the compressed message.
    EXPECT_FALSE(ZepUncompressMsg(&m, &total));
    EXPECT_EQ(m, before);  // left unchanged for the caller to drop
    ZepFree(m);
}

}  // namespace
