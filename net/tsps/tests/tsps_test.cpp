// The TS/PS library: VxvAES against the openssl tool, the writer end and
// close on writer records built here, the log's debug id and its file ring.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/rigenv.h"
#include "tsps/tsps.h"

namespace {

// Tests the TS/PS library in four areas. VxvAES is checked against the openssl command line for
// each key length and mode, for chaining from each call's own vector, and for argument refusals
// and partial blocks. Writer handles, TS writers and segments are built field by field, then
// passed to TspsWriteWriteEnd and TspsWriteClose to check segment deletion, PKCS#7 padding of an
// encrypted segment, the PS end code and bad-handle error codes. The debug id is checked for the
// log masks it selects, and the log file ring for its turns between files. Fixture tests each get
// a temporary directory, removed at tear-down.
std::string Hex(const std::vector<u8>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (u8 b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::vector<u8> Bytes(std::size_t n, u8 seed) {
    std::vector<u8> v(n);
    // A repeatable pattern: 37*i spreads the values and i >> 3 shifts them every eight bytes,
    // wrapped to a byte. For seed 3: 3, 40, … and index 8 gives 300 mod 256 = 44.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + 37 * i + (i >> 3));
    return v;
}

std::vector<u8> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::vector<u8>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// F_OK only tests that the path exists, not whether it can be read.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// openssl enc over a file; the output bytes.
std::vector<u8> OpensslEnc(const std::string& dir, const std::string& args, const std::vector<u8>& in) {
    WriteAll(dir + "/in", in);
    int st = -1;
    // stderr goes into the captured output; st gets the exit status, and a failure returns an
    // empty vector so that the caller's size check fails.
    rig::Run("openssl enc " + args + " -in " + dir + "/in -out " + dir + "/out 2>&1", &st);
    if (st != 0) return {};
    return ReadAll(dir + "/out");
}

class TspsTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = rig::MakeTempDir("tsps"); }
    // Runs after each fixture test, whether it passed or failed.
    void TearDown() override { rig::Run("rm -rf " + m_dir); }
    std::string m_dir;
};

}  // namespace

// Every key length and mode equals openssl's cipher over whole blocks, both ways.
TEST_F(TspsTest, AesEqualsOpensslForEveryKeyLengthAndMode) {
    const std::vector<u8> plain = Bytes(64, 3);
    const std::vector<u8> iv = Bytes(16, 200);
    struct TCase {
        u32 keyLen;
        u8 mode;
        const char* name;
    };
    // Modes 1, 2 and 3 are ECB, CBC and CFB1, each with 16, 24 and 32-byte keys, i.e. AES-128, 192
    // and 256.
    const TCase cases[] = {{16, 1, "ecb"}, {16, 2, "cbc"}, {16, 3, "cfb1"}, {24, 1, "ecb"}, {24, 2, "cbc"},
                           {24, 3, "cfb1"}, {32, 1, "ecb"}, {32, 2, "cbc"}, {32, 3, "cfb1"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.keyLen * 8) + "-" + c.name);
        const std::vector<u8> key = Bytes(c.keyLen, static_cast<u8>(c.keyLen));
        // -nopad because the 64 bytes are four whole blocks and VxvAES adds no padding.
        std::string args = std::string("-aes-") + std::to_string(c.keyLen * 8) + "-" + c.name + " -nopad -K " + Hex(key);
        // ECB takes no vector, so openssl gets none.
        if (c.mode != 1) args += " -iv " + Hex(iv);
        const std::vector<u8> want = OpensslEnc(m_dir, "-e " + args, plain);
        ASSERT_EQ(want.size(), plain.size());
        std::vector<u8> out(plain.size());
        // The result counts bits processed: 64 bytes give 512.
        EXPECT_EQ(VxvAES(out.data(), 0, key.data(), c.keyLen, c.mode, iv.data(), plain.data(), 64), 512);
        EXPECT_EQ(out, want);
        std::vector<u8> back(plain.size());
        // Direction 1 decrypts; the ciphertext must come back as the plain bytes.
        EXPECT_EQ(VxvAES(back.data(), 1, key.data(), c.keyLen, c.mode, iv.data(), out.data(), 64), 512);
        EXPECT_EQ(back, plain);
        // Packets one after another under one key: each starts its own chain
        // from its own vector.
        const std::vector<u8> iv2 = Bytes(16, 77);
        // In ECB the vector has no effect, so the first result is expected again. The other modes
        // re-run openssl with iv2 in place of the first vector.
        const std::vector<u8> want2 =
            c.mode == 1 ? want : OpensslEnc(m_dir, "-e " + args.substr(0, args.find(" -iv ")) + " -iv " + Hex(iv2), plain);
        EXPECT_EQ(VxvAES(out.data(), 0, key.data(), c.keyLen, c.mode, iv2.data(), plain.data(), 64), 512);
        EXPECT_EQ(out, want2);
        // Returning to the first vector gives the first result, so no chain state carries over
        // between calls.
        EXPECT_EQ(VxvAES(out.data(), 0, key.data(), c.keyLen, c.mode, iv.data(), plain.data(), 64), 512);
        EXPECT_EQ(out, want);
    }
}

TEST(VxvAes, ChecksAndPartialBlocks) {
    const std::vector<u8> key = Bytes(32, 1), in = Bytes(40, 9);
    std::vector<u8> out(40, 0xEE);
    // Key length 20 gives -2 in either direction.
    EXPECT_EQ(VxvAES(out.data(), 0, key.data(), 20, 2, nullptr, in.data(), 40), -2);
    EXPECT_EQ(VxvAES(out.data(), 1, key.data(), 20, 2, nullptr, in.data(), 40), -2);
    // Modes 0 and 4 lie outside 1..3 and give -4.
    EXPECT_EQ(VxvAES(out.data(), 0, key.data(), 16, 0, nullptr, in.data(), 40), -4);
    EXPECT_EQ(VxvAES(out.data(), 0, key.data(), 16, 4, nullptr, in.data(), 40), -4);
    // Direction 2 gives -1, and a null key gives -3.
    EXPECT_EQ(VxvAES(out.data(), 2, key.data(), 16, 2, nullptr, in.data(), 40), -1);
    EXPECT_EQ(VxvAES(out.data(), 0, nullptr, 16, 2, nullptr, in.data(), 40), -3);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.end()), std::vector<u8>(40, 0xEE)) << "a refusal writes nothing";
    // 40 bytes in CBC: two blocks ciphered, the last 8 output bytes untouched;
    // a NULL vector is zeros.
    EXPECT_EQ(VxvAES(out.data(), 0, key.data(), 16, 2, nullptr, in.data(), 40), 256);
    EXPECT_EQ(std::vector<u8>(out.begin() + 32, out.end()), std::vector<u8>(8, 0xEE));
    std::vector<u8> zeroIv(40, 0xEE);
    const u8 zeros[16] = {};
    // A zero vector must give the same bytes as the nullptr call above.
    VxvAES(zeroIv.data(), 0, key.data(), 16, 2, zeros, in.data(), 40);
    EXPECT_EQ(zeroIv, out);
}

// Segments 5 to 9 and the list file go at close, with and without an open
// segment (here not encrypted: the open file is just closed).
TEST_F(TspsTest, TsWriterCloseDeletesItsSegmentsAndListFile) {
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "segment open" : "no segment open");
        const std::string base = m_dir + "/base";
        // Files 4 and 10 lie just outside the segment range 5..9 and must survive the close.
        for (int i = 4; i <= 10; ++i) WriteAll(base + "-" + std::to_string(i) + ".ts", {1, 2, 3});
        WriteAll(m_dir + "/list.m3u8", {'#'});
        // The handle is built without an open call: kind TS, a work buffer, and each stream slot
        // filled.
        auto h = std::make_unique<TTspsWriteHandle>();
        h->m_dwKind = TSPS_KIND_TS;
        h->m_ptTsWriter = std::make_unique<TTsWriter>();
        h->m_ptTsWriter->m_pbyWorkBuf = std::make_unique<u8[]>(1024);
        for (auto& s : h->m_ptTsWriter->m_aptStream) {
            s = std::make_unique<TTsStream>();
            s->m_pbyBuf = std::make_unique<u8[]>(64);
        }
        auto seg = std::make_unique<TTsSegment>();
        seg->m_dwFirstIndex = 5;
        seg->m_dwLastIndex = 9;
        seg->m_strListFile = m_dir + "/list.m3u8";
        seg->m_strBaseName = base;
        // The open case holds file 9 open for appending, so close has to close it before deleting
        // it.
        if (open) seg->m_pFile.reset(std::fopen((base + "-9.ts").c_str(), "ab"));
        h->m_ptTsWriter->m_ptSegment = std::move(seg);
        EXPECT_EQ(TspsWriteWriteEnd(h.get()), 0u);
        // release() hands ownership to TspsWriteClose.
        EXPECT_EQ(TspsWriteClose(h.release()), 0u);
        for (int i = 5; i <= 9; ++i) EXPECT_FALSE(Exists(base + "-" + std::to_string(i) + ".ts")) << i;
        EXPECT_TRUE(Exists(base + "-4.ts"));
        EXPECT_TRUE(Exists(base + "-10.ts"));
        EXPECT_FALSE(Exists(m_dir + "/list.m3u8"));
    }
}

// An encrypted segment is finished with PKCS#7 padding on its last block:
// the whole file decrypts with openssl to what was written into it.
TEST_F(TspsTest, EncryptedSegmentEndsWithPaddingThatOpensslRemoves) {
    const std::vector<u8> key = Bytes(16, 77), iv0 = Bytes(16, 5);
    // Pending tails of 0, 15 and 7 bytes; 0 needs a whole block of padding.
    for (u16 pending : {0, 15, 7}) {
        SCOPED_TRACE("pending " + std::to_string(pending));
        const std::vector<u8> plain = Bytes(48 + pending, static_cast<u8>(pending));
        const std::string file = m_dir + "/keep-1.ts";
        // Three whole blocks went out already through the running chain.
        auto w = std::make_unique<TTsWriter>();
        w->m_pbyKey = key.data();
        w->m_wKeyLen = 16;
        std::vector<u8> head(48);
        // The three whole blocks are encrypted in CBC from iv0; 48 bytes return 384 bits.
        ASSERT_EQ(VxvAES(head.data(), 0, key.data(), 16, 2, iv0.data(), plain.data(), 48), 384);
        WriteAll(file, head);
        // The running vector is the last ciphertext block, which continues the CBC chain.
        std::copy(head.end() - 16, head.end(), w->m_abyIV);
        // The tail not yet encrypted; m_wPendingLen tells close how much of it is valid.
        std::copy(plain.begin() + 48, plain.end(), w->m_abyPending);
        w->m_wPendingLen = pending;
        auto seg = std::make_unique<TTsSegment>();
        seg->m_dwFirstIndex = 1;
        seg->m_dwLastIndex = 0;  // no file of the list is deleted
        seg->m_strBaseName = m_dir + "/gone";
        seg->m_pFile.reset(std::fopen(file.c_str(), "ab"));
        w->m_ptSegment = std::move(seg);
        auto h = std::make_unique<TTspsWriteHandle>();
        h->m_ptTsWriter = std::move(w);
        ASSERT_EQ(TspsWriteClose(h.release()), 0u);
        const std::vector<u8> enc = ReadAll(file);
        // 48 bytes plus one padded block in every case, e.g. a 7-byte tail plus 9 bytes of value
        // 9.
        ASSERT_EQ(enc.size(), 64u);
        // The padded last block: 16 - n bytes of value 16 - n.
        std::vector<u8> last(16);
        // The last block decrypts with the block before it as the vector, the third block at
        // offset 32.
        VxvAES(last.data(), 1, key.data(), 16, 2, enc.data() + 32, enc.data() + 48, 16);
        for (u16 i = pending; i < 16; ++i) EXPECT_EQ(last[i], 16 - pending);
        // openssl's default padding removal must give back exactly the 48 + pending bytes.
        EXPECT_EQ(OpensslEnc(m_dir, "-d -aes-128-cbc -K " + Hex(key) + " -iv " + Hex(iv0), enc), plain);
    }
}

TEST(TspsWriter, PsEndHandsTheEndCodeAndBadHandlesAnswer18000) {
    struct TSink {
        std::vector<u8> got;
        // The sink appends every output call, so got holds all bytes in order.
        static void Out(const u8* p, u32 n, void* ctx, u32) {
            auto* s = static_cast<TSink*>(ctx);
            s->got.insert(s->got.end(), p, p + n);
        }
    } sink;
    auto h = std::make_unique<TTspsWriteHandle>();
    h->m_dwKind = TSPS_KIND_PS;
    h->m_ptPsWriter = std::make_unique<TPsWriter>();
    h->m_ptPsWriter->m_pfnOutput = TSink::Out;
    h->m_ptPsWriter->m_pContext = &sink;
    EXPECT_EQ(TspsWriteWriteEnd(h.get()), 0u);
    // A PS end gives exactly the end code 00 00 01 B9.
    EXPECT_EQ(sink.got, (std::vector<u8>{0x00, 0x00, 0x01, 0xB9}));
    EXPECT_EQ(TspsWriteClose(h.release()), 0u);

    // A null handle gives 18000 from both calls.
    EXPECT_EQ(TspsWriteWriteEnd(nullptr), 18000u);
    EXPECT_EQ(TspsWriteClose(nullptr), 18000u);
    // A PS handle without its PS writer (a TS writer instead).
    auto bad = std::make_unique<TTspsWriteHandle>();
    bad->m_dwKind = TSPS_KIND_PS;
    bad->m_ptTsWriter = std::make_unique<TTsWriter>();
    ::testing::internal::CaptureStdout();
    // The writer kind says PS but no PS writer is set; the call fails with 18000 and prints both
    // lines.
    EXPECT_EQ(TspsWriteWriteEnd(bad.get()), 18000u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[TsPs] Incorrect initialization!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[TsPs] TspsWriteWriteEnd fail. ErrCode[18000]\n"), std::string::npos) << out;
    // Close refuses the same handle with the same code.
    EXPECT_EQ(TspsWriteClose(bad.release()), 18000u);
}

TEST(TspsLog, DebugIdSelectsTheMasks) {
    struct TCase {
        u8 id;
        bool ts, ps, pes, psWrite, err;
    };
    // Id 0 leaves only errors on; 4 turns on PS and PES reading; 2 turns on TS and PES reading; 3
    // turns on PS writing; 255 turns on all. Errors are on for every id.
    const TCase cases[] = {
        {0, false, false, false, false, true}, {4, false, true, true, false, true},
        {2, true, false, true, false, true},   {3, false, false, false, true, true},
        {255, true, true, true, true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        tspspd(c.id);
        EXPECT_EQ(TspsLogOn(TSPS_LOG_TS_READ), c.ts);
        EXPECT_EQ(TspsLogOn(TSPS_LOG_PS_READ), c.ps);
        EXPECT_EQ(TspsLogOn(TSPS_LOG_PES_READ), c.pes);
        EXPECT_EQ(TspsLogOn(TSPS_LOG_PS_WRITE), c.psWrite);
        EXPECT_EQ(TspsLogOn(TSPS_LOG_ERR), c.err);
        ::testing::internal::CaptureStdout();
        // Prints with the "[TsPs] " prefix and a newline only when the TS-read mask is on.
        TspsLog(TSPS_LOG_TS_READ, "ts %d", 7);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.ts ? "[TsPs] ts 7\n" : "");
    }
    tspspd(0);
    // tspslog returns the switch value it was given, and turns file logging on or off.
    EXPECT_EQ(tspslog(1), 1);
    EXPECT_TRUE(TspsLogFileOn());
    EXPECT_EQ(tspslog(0), 0);
}

// Files 0, 1, 2 in turn as each passes 4 MiB; then file 0 again, started empty.
TEST_F(TspsTest, LogFileRingComesBackToFileZeroEmpty) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The log files are under a relative tspslog/ directory, so the test runs inside its temporary
    // directory.
    ASSERT_EQ(::chdir(m_dir.c_str()), 0);
    const auto path = [](int i) { return "tspslog/tspslog" + std::to_string(i) + ".log"; };
    TspsLogFile("first\n");
    EXPECT_EQ(TspsLogFileIndex(), 0);
    for (int i = 0; i < 3; ++i) {
        // 0x400001 is one byte over 4 MiB, so the next write moves on to file (i + 1) % 3.
        ASSERT_EQ(::truncate(path(i).c_str(), 0x400001), 0);
        TspsLogFile("next\n");
        EXPECT_EQ(TspsLogFileIndex(), (i + 1) % 3);
    }
    const std::vector<u8> f0 = ReadAll(path(0));
    const std::string text(f0.begin(), f0.end());
    // One line: a 21-character bracketed time stamp, then " : next" and a newline.
    EXPECT_EQ(text.size(), std::string("[2026-01-01 00:00:00] : next\n").size()) << text;
    EXPECT_EQ(text.substr(21), " : next\n") << "one line only";
    EXPECT_FALSE(Exists(path(1))) << "the file after the current one is deleted";
    // The original directory is restored for later tests in the same process.
    ASSERT_EQ(::chdir(cwd), 0);
}
