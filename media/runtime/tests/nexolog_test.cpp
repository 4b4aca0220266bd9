// The media log: filtering, line layout, outputs and the "nexoplay.log" files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "nexort/nexolog.h"
#include "zep/zep.h"
#include "zep/zeplog.h"
#include "zep/zepnode.h"
#include "zep/zeptesthook.h"

namespace {

std::mutex g_mu;  // guards g_screen
std::string g_screen;

// Appends exactly n bytes; no terminator is expected in p.
void Sink(const char* p, u32 n, void*) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_screen.append(p, n);
}

std::string TakeScreen() {
    // Waits for the log to go idle so queued lines reach Sink, then hands back and empties the
    // text, so each check sees only lines written since the last call.
    ZepLogWaitIdle(3000);
    std::lock_guard<std::mutex> lk(g_mu);
    return std::exchange(g_screen, {});
}

// mkdtemp fills in the XXXXXX. The trailing slash lets file names be appended directly, and
// failure gives an empty string.
std::string TempDir() {
    char tmpl[] = "/tmp/nexologXXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? std::string(d) + "/" : std::string();
}

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        // Names that start with '.' are skipped, which drops "." and "..".
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "\n" + "YYYY-MM-DD hh:mm:ss.mmm" + head + digits + tail.
bool LineMatches(const std::string& s, const std::string& head, const std::string& tail) {
    const std::string shape = "\n####-##-## ##:##:##.###";
    // The size check keeps the fixed-position reads in bounds: the time shape, head, tail and at
    // least one digit (the thread id) must all fit. For example, head " Nexoplay->T[error] [tid:"
    // must be followed by digits and then exactly the tail "] x1".
    if (s.size() < shape.size() + head.size() + tail.size() + 1) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    if (s.compare(shape.size(), head.size(), head) != 0) return false;
    size_t p = shape.size() + head.size();
    const size_t digits = p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
    return p > digits && s.substr(p) == tail;
}

class NexoLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Any output left over from start-up is read and thrown away so each test starts with an
        // empty screen.
        ASSERT_TRUE(ZepInit(FALSE));
        ZepSetScreenSink(&Sink, nullptr);
        TakeScreen();
    }
    void TearDown() override {
        // The log is unconfigured before the sink is removed and the platform quits. remove_all
        // gets an error_code so a failed delete does not throw.
        NexoUnConfigLog();
        ZepSetScreenSink(nullptr, nullptr);
        ZepQuit();
        std::error_code ec;
        for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
    std::string NewDir() {
        dirs.push_back(TempDir());
        return dirs.back();
    }
    std::vector<std::string> dirs;
};

TEST_F(NexoLog, SilentUntilConfiguredAndAfterUnconfig) {
    NexoPrintLog(NEXO_LOG_ERROR, "T", "before");
    EXPECT_EQ(TakeScreen(), "");
    // A console-only log is accepted (0) with no folder and zero file limits.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_CONSOLE, 15, nullptr, 0, 0), 0u);  // no folder needed without files
    NexoPrintLog(NEXO_LOG_ERROR, "T", "during");
    EXPECT_NE(TakeScreen().find("during"), std::string::npos);
    NexoUnConfigLog();
    NexoPrintLog(NEXO_LOG_ERROR, "T", "after");
    EXPECT_EQ(TakeScreen(), "");
}

TEST_F(NexoLog, LevelTagsAndMask) {
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_CONSOLE, 3, nullptr, 0, 0), 0u);
    struct Case {
        u32 level;
        const char* tag;  // nullptr: filtered out
    } cases[] = {{1, "[error] "}, {2, "[warn] "}, {3, "[unknown] "}, {4, nullptr}, {8, nullptr}, {16, nullptr}};
    for (const auto& c : cases) {
        NexoPrintLog(c.level, "DllManage", "x%u", c.level);
        const std::string got = TakeScreen();
        if (!c.tag) {
            EXPECT_EQ(got, "") << c.level;
            continue;
        }
        EXPECT_TRUE(LineMatches(got, std::string(" Nexoplay->DllManage") + c.tag + "[tid:", "] x" +
                                std::to_string(c.level))) << got;
    }
    // Mask 12 shows the debug line but filters out the error line, which is level 1 in the table
    // above.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_CONSOLE, 12, nullptr, 0, 0), 0u);
    NexoPrintLog(NEXO_LOG_DEBUG, "T", "dbg");
    NexoPrintLog(NEXO_LOG_ERROR, "T", "err");
    const std::string got = TakeScreen();
    EXPECT_NE(got.find("[debug] "), std::string::npos);
    EXPECT_EQ(got.find("err"), std::string::npos);
    // Per-frame lines stay off under every mask up to 15 (the hosts' masks),
    // and come with their own tag when asked for.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_CONSOLE, 15, nullptr, 0, 0), 0u);
    NexoPrintLog(NEXO_LOG_FRAME, "T", "frame");
    EXPECT_EQ(TakeScreen(), "");
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_CONSOLE, 15 | NEXO_LOG_FRAME, nullptr, 0, 0), 0u);
    NexoPrintLog(NEXO_LOG_FRAME, "T", "frame");
    EXPECT_NE(TakeScreen().find("T[frame] [tid:"), std::string::npos);
}

TEST_F(NexoLog, ArgumentsAreTextAndLongLinesAreCut) {
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_CONSOLE, 15, nullptr, 0, 0), 0u);
    // The % sequences inside an argument are printed as plain text, not read as formats.
    NexoPrintLog(NEXO_LOG_ERROR, "T", "file %s", "C:%s%n%d.h264");
    EXPECT_NE(TakeScreen().find("file C:%s%n%d.h264"), std::string::npos);
    const std::string big(5000, 'a');
    NexoPrintLog(NEXO_LOG_ERROR, "T", "%s", big.c_str());
    // Line and prefix together are cut to exactly 2047 bytes.
    EXPECT_EQ(TakeScreen().size(), 2047u);
}

TEST_F(NexoLog, RefusedConfigurationKeepsTheRunningLog) {
    const std::string dir = NewDir();
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_FILE, 15, dir.c_str(), 5120, 4), 0u);
    NexoPrintLog(NEXO_LOG_WARN, "Keep", "first");
    // A null folder, and a zero file count (which prints the message to stdout), are each refused
    // with 1. The file log set up first keeps writing, so "second" lands in the same single file.
    EXPECT_EQ(NexoConfigLog(NEXO_LOG_FILE, 15, nullptr, 5120, 32), 1u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(NexoConfigLog(NEXO_LOG_FILE, 15, "log", 5120, 0), 1u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("dwMaxSizeKB or dwMaxFiles equal zero!\n"),
              std::string::npos);
    NexoPrintLog(NEXO_LOG_WARN, "Keep", "second");
    ZepLogWaitIdle(3000);
    // The wait lets queued lines reach the file, and closing it flushes them to disk before the
    // test reads it.
    ZepCloseLogFile();  // flushes
    const auto files = Files(dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadAll(dir + files[0]);
    EXPECT_NE(text.find("Nexoplay->Keep[warn] "), std::string::npos);
    EXPECT_NE(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("second"), std::string::npos);
}

TEST_F(NexoLog, FileNeedsThePlatform) {
    ZepQuit();
    // With the platform stopped, a file log is refused with 1. The platform is restarted so that
    // TearDown runs against a live one.
    EXPECT_EQ(NexoConfigLog(NEXO_LOG_FILE, 15, "/tmp", 5120, 2), 1u);
    ASSERT_TRUE(ZepInit(FALSE));
    ZepSetScreenSink(&Sink, nullptr);
}

// 5120 KB per file: about 11 MB of lines makes three files, of which the
// oldest is removed with a limit of two.
TEST_F(NexoLog, FilesRotateBySizeAndCount) {
    const std::string dir = NewDir();
    // The mask keeps error and info lines only, so the warn lines never reach a file. 6000 lines
    // of about 1950 bytes each give about 11 MB, and waiting every 50 lines keeps the queue of
    // unwritten lines short.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_FILE, NEXO_LOG_ERROR | NEXO_LOG_INFO, dir.c_str(), 1, 2), 0u);
    const std::string body(1900, 'r');
    for (int i = 0; i < 6000; ++i) {
        NexoPrintLog(NEXO_LOG_INFO, "Rot", "%05d %s", i, body.c_str());
        NexoPrintLog(NEXO_LOG_WARN, "Rot", "filtered %d", i);
        if (i % 50 == 49) ZepLogWaitIdle(3000);
    }
    ZepLogWaitIdle(3000);
    ZepCloseLogFile();
    const auto files = Files(dir);
    ASSERT_EQ(files.size(), 2u);
    u64 total = 0;
    bool sawLast = false;
    for (const auto& name : files) {
        EXPECT_EQ(name.rfind("nexoplay.log", 0), 0u) << name;
        EXPECT_NE(name.find(".runlog"), std::string::npos) << name;
        const std::string text = ReadAll(dir + name);
        total += text.size();
        // A file may run past 5120 KB by at most one cut line (2047 bytes plus its newline).
        EXPECT_LE(text.size(), 5120u * 1024 + 2048);
        EXPECT_NE(text.find("Nexoplay->Rot[info] [tid:"), std::string::npos);
        EXPECT_EQ(text.find("filtered"), std::string::npos);
        EXPECT_EQ(text.find("00000 "), std::string::npos);  // the first file is gone
        sawLast |= text.find("05999 ") != std::string::npos;
    }
    EXPECT_TRUE(sawLast);
    // More than one file's worth of text remains, so both kept files hold lines.
    EXPECT_GT(total, 5120u * 1024);
}

}  // namespace
