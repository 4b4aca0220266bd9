// The play-by-file spool of a GA/T 669 port: records spooled through a file
// in the working directory (a fresh folder per test) and fed to the vendor
// test library by the reader thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gat669/gat669test.h"
#include "gat669/screencap.h"
#include "gat669proxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "testing/wait.h"
#include "zep/zeplog.h"

using gat669test::CompanyLib;
using gat669test::Vendor;

namespace {

// A record's payload: its 8-byte number, then bytes that follow from it.
std::string Payload(long long seq, std::size_t len) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>((seq * 131 + static_cast<long long>(i)) & 0xFF);
    if (len >= 8) std::memcpy(s.data(), &seq, 8);
    return s;
}

std::string Header(u32 len) {
    return std::string{static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                       static_cast<char>(len >> 24)};
}

class Spool : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gat669spoolXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        m_oldCwd = cwd;
        ASSERT_EQ(::chdir(m_dir.c_str()), 0);
        ASSERT_TRUE(DUDOVO_Startup());
        ASSERT_EQ(DUDOVO_GetPort("abc", 0, &m_port), 1);
        m_v = std::make_unique<Vendor>(CompanyLib("abc"));
        ASSERT_EQ(DUDOVO_SetStreamMode(m_port, 1), 1);
        ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 1 << 20), 1);
        ASSERT_EQ(SpoolFiles().size(), 1u);
    }
    void TearDown() override {
        m_v.reset();
        if (m_port >= 0) DUDOVO_FreePort(m_port);
        DUDOVO_Cleanup();
        EXPECT_TRUE(SpoolFiles().empty());
        EXPECT_EQ(::chdir(m_oldCwd.c_str()), 0);
        ::rmdir(m_dir.c_str());
    }

    // Spool files in the working directory.
    static std::vector<std::string> SpoolFiles() {
        std::vector<std::string> out;
        DIR* d = ::opendir(".");
        if (!d) return out;
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind("gat669_playbyfile_0_", 0) == 0) out.push_back(e->d_name);
        ::closedir(d);
        return out;
    }
    // Appends bytes to the spool file as an outside writer would.
    static void AppendRaw(const std::string& bytes) {
        const auto files = SpoolFiles();
        ASSERT_EQ(files.size(), 1u);
        std::FILE* f = std::fopen(files[0].c_str(), "ab");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    BOOL32 Input(const std::string& payload) {
        tagRawData rd{};
        rd.m_pbyData = reinterpret_cast<u8*>(const_cast<char*>(payload.data()));
        rd.m_dwDataLen = static_cast<u32>(payload.size());
        return DUDOVO_InputStreamData(m_port, &rd);
    }
    bool WaitInputs(int n, int ms = 10000) {
        return rig::WaitUntil([&] { return m_v->Count("InputVideoData") >= n; }, ms);
    }

    std::string m_dir, m_oldCwd;
    i32 m_port = -1;
    std::unique_ptr<Vendor> m_v;
};

}  // namespace

TEST_F(Spool, RecordsReachTheVendorInOrder) {
    std::vector<std::string> sent;
    const std::size_t sizes[] = {8, 1000, 188 * 7, 65536, 0x100000, 9};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        sent.push_back(Payload(static_cast<long long>(i), sizes[i]));
        ASSERT_EQ(Input(sent.back()), 1);
    }
    // One byte above the largest record is refused at the append.
    EXPECT_EQ(Input(Payload(99, 0x100001)), 0);
    sent.push_back(Payload(100, 32));
    ASSERT_EQ(Input(sent.back()), 1);
    ASSERT_TRUE(WaitInputs(static_cast<int>(sent.size())));
    ASSERT_EQ(m_v->Count("InputVideoData"), static_cast<int>(sent.size()));
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(m_v->Data(static_cast<int>(i)) == sent[i]) << i;
}

TEST_F(Spool, OversizedRecordInTheFileIsSkippedWithItsPayload) {
    ASSERT_EQ(Input(Payload(1, 100)), 1);
    ASSERT_TRUE(WaitInputs(1));
    // Its payload begins with what would read as a small length.
    std::string big = Header(0x100001) + std::string(0x100001, '\0');
    big[4] = 16;
    AppendRaw(big);
    const std::string next = Payload(2, 64);
    ASSERT_EQ(Input(next), 1);
    ASSERT_TRUE(WaitInputs(2));
    EXPECT_TRUE(m_v->Data(1) == next);
    ASSERT_EQ(Input(Payload(3, 10)), 1);
    ASSERT_TRUE(WaitInputs(3));
    EXPECT_EQ(m_v->Count("InputVideoData"), 3);
}

TEST_F(Spool, RecordStillBeingWrittenIsReadAgainFromItsHeader) {
    const std::string rec = Payload(5, 100);
    AppendRaw(Header(100) + rec.substr(0, 50));
    // Showing that nothing is delivered takes a wait: two of the reader's idle periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(m_v->Count("InputVideoData"), 0);
    AppendRaw(rec.substr(50));
    ASSERT_TRUE(WaitInputs(1));
    EXPECT_TRUE(m_v->Data(0) == rec);
}

TEST_F(Spool, RefusedRecordIsRetriedTwelveTimesOver780Ms) {
    m_v->Set("InputVideoData", 0);
    NexoConfigLog(NEXO_LOG_CONSOLE, NEXO_LOG_ERROR, nullptr, 5120, 32);
    std::string lines;
    {
        gat669test::ScreenCapture cap;
        ASSERT_EQ(Input(Payload(7, 50)), 1);
        ASSERT_TRUE(WaitInputs(13));
        ASSERT_TRUE(rig::WaitUntil([&] { return cap.Take().find("dropped") != std::string::npos; }, 5000));
        lines = cap.Take();
    }
    NexoUnConfigLog();
    for (int k = 1; k <= 12; ++k)
        EXPECT_NE(lines.find("size:50 error:errcode=0,errstr=test vendor error reput:" + std::to_string(k) + "\n"),
                  std::string::npos)
            << k;
    EXPECT_EQ(lines.find("reput:13"), std::string::npos);
    const auto first = m_v->Call("InputVideoData", 0);
    const auto last = m_v->Call("InputVideoData", 12);
    const double ms = static_cast<double>(last.ns - first.ns) / 1e6;
    EXPECT_GE(ms, 780.0);
    EXPECT_LT(ms, 780.0 + 1000.0);
    // The error text is asked once per retry line.
    EXPECT_EQ(m_v->Count("GetLastError"), 12);
    // Dropped: the next record comes next.
    m_v->Set("InputVideoData", 1);
    ASSERT_EQ(Input(Payload(8, 50)), 1);
    ASSERT_TRUE(WaitInputs(14));
    EXPECT_EQ(m_v->Call("InputVideoData", 13).a, 8);
    EXPECT_EQ(m_v->Count("InputVideoData"), 14);
}

TEST_F(Spool, ResetBufferTruncatesUnderTheRunningReader) {
    // Run under the sanitizer, a read through a closed file shows here.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(Input(Payload(i, 4096)), 1);
        ASSERT_EQ(DUDOVO_ResetBuffer(m_port, 1), 1);
    }
    EXPECT_EQ(m_v->Count("ReSetBuffer"), 200);
    // The spool starts again empty; the next record is delivered.
    ASSERT_EQ(Input(Payload(1000, 16)), 1);
    ASSERT_TRUE(rig::WaitUntil([&] { return m_v->Call("InputVideoData").a == 1000; }));
    // One file, and it holds nothing but the records after the last truncation.
    const auto files = SpoolFiles();
    ASSERT_EQ(files.size(), 1u);
    std::FILE* f = std::fopen(files[0].c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    EXPECT_EQ(std::ftell(f), 4 + 16);
    std::fclose(f);
}

TEST_F(Spool, CloseStreamStopsTheReaderAndDeletesTheFile) {
    ASSERT_EQ(Input(Payload(1, 10)), 1);
    ASSERT_TRUE(WaitInputs(1));
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
    EXPECT_TRUE(SpoolFiles().empty());
    // Play-by-file mode ended with the stream: input goes straight in.
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 1 << 20), 1);
    EXPECT_TRUE(SpoolFiles().empty());
    ASSERT_EQ(Input(Payload(2, 10)), 1);
    EXPECT_EQ(m_v->Count("InputVideoData"), 2);
}

TEST_F(Spool, StreamTheVendorRefusesLeavesNoReader) {
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
    ASSERT_EQ(DUDOVO_SetStreamMode(m_port, 1), 1);
    m_v->Set("OpenStream", 0);
    EXPECT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 1 << 20), 0);
    EXPECT_TRUE(SpoolFiles().empty());
    // The mode stays: a later open spools again.
    m_v->Set("OpenStream", 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 1 << 20), 1);
    EXPECT_EQ(SpoolFiles().size(), 1u);
    ASSERT_EQ(Input(Payload(4, 20)), 1);
    ASSERT_TRUE(WaitInputs(1));
}
