/*
 * Exercises the Zep log path from the calls that write a text to the screen capture and to the run
 * and error log files: level filtering, the error-log copy, rotation, opening rules, length
 * limits, the compile-info suffix, dropping on a full queue, post tracing and the printouts of the
 * configuration. Each ZepLogTest brings the rig up and, on teardown, closes the log file, takes
 * the rig down and puts back the log settings saved in SetUp, so level changes do not leak between
 * tests. TempDir gives a test its own folder for log files. The last tests check the CXMap bucket
 * layout and the MsgDump2Buf text.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sem.h"
#include "platform/clock.h"
#include "testing/zeprig.h"
#include "zepinternal.h"
#include "zepxmap.h"

namespace {

// A temporary folder removed with its files.
struct TempDir {
    // Always ends in '/', so a file name can be appended directly.
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zeplogXXXXXX";
        // mkdtemp fills the six X's of tmpl in place and creates the folder; path copies the name
        // before tmpl goes out of scope.
        path = mkdtemp(tmpl);
        path += "/";
    }
    ~TempDir() {
        // Only entries directly in the folder are unlinked, so a test that makes subfolders
        // removes them itself before this runs, or rmdir finds the folder not empty.
        for (const auto& f : Files()) ::unlink((path + f).c_str());
        ::rmdir(path.c_str());
    }
    std::vector<std::string> Files(const std::string& suffix = "") const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                // The name must be longer than the suffix, so a file called just ".runlog" is not
                // listed; an empty suffix lists every entry.
                if (suffix.empty() || (n.size() > suffix.size() && n.substr(n.size() - suffix.size()) == suffix))
                    out.push_back(n);
            }
            ::closedir(d);
        }
        // Sorted so that listings and ReadAll's concatenation do not depend on readdir's order.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string ReadAll(const std::string& suffix) const {
        std::string all;
        for (const auto& f : Files(suffix)) {
            std::ifstream in(path + f);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }
};

class ZepLogTest : public testing::Test {
protected:
    // The settings are copied before the rig starts, so TearDown can restore whatever a test
    // changed.
    void SetUp() override {
        saved = ZepLogSettings();
        rig.Up();
    }
    void TearDown() override {
        ZepCloseLogFile();
        rig.Down();
        ZepMemPoolDestroyStacks(ZepGlobalMemPool());
        ZepLogSettings() = saved;
    }
    ZepRig rig;
    TZepLogSettings saved;
};

// Ignores every message; it only supplies an application whose instance can call log.
class CQuietInst : public CInstance {
public:
    void InstanceEntry(const CMessage*) override {}
};
using CQuietApp = zTemplate<CQuietInst, 2>;

// Posts ZEP_QUIT to instance 1 and polls up to 300 times at 10 ms (about 3 s) until the
// application is gone; it returns quietly if it never goes.
void QuitApp(u16 id) {
    ZepPostMsg(ZEP_IID(id, 1), ZEP_QUIT, nullptr, 0, 0, 0, 0, FALSE, 0);
    for (int i = 0; i < 300 && ZepGetApp(id); ++i) plat::SleepMs(10);
}

bool Has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// True when text matches the pattern at position at; '#' stands for a digit.
bool MatchAt(const std::string& text, size_t at, const std::string& pattern) {
    if (at + pattern.size() > text.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = text[at + i];
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i]) return false;
    }
    return true;
}
// A whole-string match: lengths must be equal, so no text may follow the pattern.
bool Matches(const std::string& text, const std::string& pattern) {
    return text.size() == pattern.size() && MatchAt(text, 0, pattern);
}
// Tries every start position; an empty pattern matches at position 0.
bool Contains(const std::string& text, const std::string& pattern) {
    for (size_t at = 0; at + pattern.size() <= text.size(); ++at)
        if (MatchAt(text, at, pattern)) return true;
    return false;
}

TEST_F(ZepLogTest, LevelFiltersPassOrDropTheRightLines) {
    TempDir dir;
    ASSERT_TRUE(ZepOpenLogFileEx("lev", dir.path.c_str(), 64, 3));
    auto& s = ZepLogSettings();
    s.timeLevel = 0;  // lines without a time stamp compare exactly

    CQuietApp app;
    ASSERT_EQ(app.CreateApp("levels", 40, 100, 10), 0);
    // Screen passes levels up to 3, file up to 5: global-2 goes to both, global-4 only to the
    // file, global-6 to neither. Application 40 shifts both limits down, as the app cases show.
    zepsetloglevel(0, 5, 3);    // global: file 5, screen 3
    zepsetloglevel(40, 4, 2);   // application 40: file 4, screen 2
    zepsetloglevel(600, 9, 9);  // no such application: nothing changes
    ZepSetModuleLogLev(5, 4, "TMOD");
    zepsetglblogprintlev(9);
    // Screen capture starts here, so the setup calls above leave nothing in it.
    rig.Begin();

    struct Case {
        const char* text;  // written at the level in its name
        bool screen, file;
    } cases[] = {
        {"global-2\n", true, true},  {"global-4\n", false, true},  {"global-6\n", false, false},
        {"app-1\n", true, true},     {"app-3\n", false, true},     {"app-5\n", false, false},
        {"[TMOD-CRITICAL]mod-3\n", true, true},  // module level 4 passes it to the screen
        {"[TMOD-PROGRESS]mod-5\n", false, true},  // above module level; run log level 5
        {"[TMOD-TRIVAL_VALL]mod-8\n", false, false},  // level 8 never reaches a file
        {"[null-EVENT]unreg-4\n", true, true},   // an unregistered module filters at 8
    };
    ZepLog(2, "global-2\n");
    ZepLog(4, "global-4\n");
    ZepLog(6, "global-6\n");
    app.Instance(1).log(1, "app-1\n");
    app.Instance(1).log(3, "app-3\n");
    app.Instance(1).log(5, "app-5\n");
    ZEP_LOG(5, 3, "mod-3\n");
    ZEP_LOG(5, 5, "mod-5\n");
    ZEP_LOG(5, 8, "mod-8\n");
    ZEP_LOG(6, 4, "unreg-4\n");
    const std::string screen = rig.Take();
    // The file is read only after closing, so every queued line has been written.
    ZepCloseLogFile();
    const std::string file = dir.ReadAll(".runlog");
    for (const auto& c : cases) {
        EXPECT_EQ(Has(screen, c.text), c.screen) << c.text << screen;
        EXPECT_EQ(Has(file, c.text), c.file) << c.text << file;
    }
    QuitApp(40);
}

TEST_F(ZepLogTest, ModuleLinesOfLevelsOneAndTwoAlsoGoToTheErrorLog) {
    TempDir dir;
    ASSERT_TRUE(ZepOpenLogFileEx("err", dir.path.c_str(), 64, 3));
    // Level 1 adds a date-time prefix, which the '#' pattern below matches without fixing its
    // value.
    ZepLogSettings().timeLevel = 1;
    ZEP_LOG(MOD_ZEP, 1, "broken %d\n", 1);
    ZEP_LOG(MOD_ZEP, 2, "doubtful\n");
    ZEP_LOG(MOD_ZEP, 4, "fine\n");
    // Waits for the log task to empty its queue; closing first could leave the lines unwritten.
    ZepLogWaitIdle(3000);
    ZepCloseLogFile();
    const std::string err = dir.ReadAll(".errlog");
    const std::string run = dir.ReadAll(".runlog");
    EXPECT_TRUE(Contains(err, "[####-##-## ##:##:##][ZEP-ERROR]broken 1\n")) << err;
    EXPECT_TRUE(Has(err, "[ZEP-WARNING]doubtful\n")) << err;
    EXPECT_FALSE(Has(err, "fine")) << err;
    EXPECT_TRUE(Has(run, "[ZEP-EVENT]fine\n")) << run;
}

TEST_F(ZepLogTest, SmallLimitsRotateToExactlyTheNamedFiles) {
    TempDir dir;
    // A file of another kind and one of another program are neither counted nor deleted.
    std::ofstream(dir.path + "rot-other.exe-2020-01-01-00-00-00-1.runlog") << "x";
    std::ofstream(dir.path + "rot-zep_tests-2020-01-01-00-00-00-1.txt") << "x";
    ASSERT_TRUE(ZepOpenLogFileEx("rot", dir.path.c_str(), 1, 3));
    // 99 characters plus the newline make 100 bytes per line, so 60 lines are about six 1 KB
    // files.
    const std::string line(99, 'r');
    for (int i = 0; i < 60; ++i) ZepLog(1, "%s\n", line.c_str());  // 6000 bytes: six 1 KB files' worth
    ZEP_LOG(MOD_ZEP, 1, "an error\n");
    ZepLogWaitIdle(3000);
    ZepCloseLogFile();

    int runlogs = 0;
    for (const auto& f : dir.Files(".runlog")) {
        // The foreign runlog is skipped here but still counted in the total of 4 below, which
        // proves it was neither rotated away nor deleted.
        if (f.rfind("rot-other.exe", 0) == 0) continue;
        const bool named = Matches(f, "rot-zep_tests-####-##-##-##-##-##-1.runlog") ||
                           Matches(f, "rot-zep_tests-####-##-##-##-##-##-2.runlog") ||
                           Matches(f, "rot-zep_tests-####-##-##-##-##-##-3.runlog");
        EXPECT_TRUE(named) << f;
        ++runlogs;
    }
    // With a limit of three files, exactly the names ending -1, -2 and -3 remain.
    EXPECT_EQ(runlogs, 3);
    EXPECT_EQ(dir.Files(".errlog").size(), 1u);
    EXPECT_EQ(dir.Files(".txt").size(), 1u);
    EXPECT_EQ(dir.Files(".runlog").size(), 4u);
}

TEST_F(ZepLogTest, OpeningRefusesZeroLimitsAndCreatesFoldersLevelByLevel) {
    TempDir dir;
    testing::internal::CaptureStdout();
    // A zero size and a zero file count are each refused, and each prints the same line on stdout.
    EXPECT_FALSE(ZepOpenLogFileEx("z", dir.path.c_str(), 0, 3));
    EXPECT_FALSE(ZepOpenLogFileEx("z", dir.path.c_str(), 1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "dwMaxSizeKB or dwMaxFiles equal zero!\ndwMaxSizeKB or dwMaxFiles equal zero!\n");
    // The backslash is taken as a separator: the file ends up in logs/run/ under the temporary
    // folder.
    const std::string nested = dir.path + "logs\\run";
    ASSERT_TRUE(ZepOpenLogFileEx("z", nested.c_str(), 4, 2));
    ZepLog(1, "hello\n");
    ZepLogWaitIdle(3000);
    ZepCloseLogFile();
    const std::string sub = dir.path + "logs/run/";
    DIR* d = ::opendir(sub.c_str());
    ASSERT_NE(d, nullptr);
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        std::string f = e->d_name;
        // The runlogs are unlinked while counting, so the two rmdir calls below find empty
        // folders.
        if (f.size() > 7 && f.substr(f.size() - 7) == ".runlog") {
            ++n;
            ::unlink((sub + f).c_str());
        }
    }
    ::closedir(d);
    EXPECT_EQ(n, 1);
    ::rmdir(sub.c_str());
    ::rmdir((dir.path + "logs/").c_str());
}

TEST_F(ZepLogTest, TextLengthBoundsAndPrintfGating) {
    // 5999 characters are accepted; 6000 are refused with a message on stdout, and only the
    // accepted text reaches the screen.
    std::string ok(5999, 'a'), tooLong(6000, 'b');
    rig.Begin();
    testing::internal::CaptureStdout();
    ZepLog(1, "%s", ok.c_str());
    ZepLog(1, "%s", tooLong.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Zep: msg's length is over MAX_LOG_MSG_LEN in ZepLog().\n");
    EXPECT_EQ(rig.Take(), ok);

    // ZepPrintf does nothing before start-up; the stopped screen log keeps console prints.
    ZepState().initialised = false;
    ZepPrintf(TRUE, FALSE, "not yet\n");
    ZepState().initialised = true;
    // While the screen log is stopped, the ZepLog text is withheld from the screen and the
    // ZepPrintf text still reaches it.
    ZepStopScrnLog();
    ZepLog(1, "log text\n");
    ZepPrintf(TRUE, FALSE, "console text\n");
    ZepLogWaitIdle(3000);  // the setting applies when the task handles the text
    ZepResumeScrnLog();
    EXPECT_EQ(rig.Take(), "console text\n");
}

TEST_F(ZepLogTest, CompileInfoEndsTheLineWithTheLocation) {
    ZepLogSettings().timeLevel = 0;
    zepsetglblogprintlev(9);
    zepsetlogcompileinfo(1);
    rig.Begin();
    ZEP_LOG(MOD_ZEP, 3, "located\n");
    // Only right when it stays on the line just after the ZEP_LOG call.
    const int line = __LINE__ - 1;
    // The location comes after the text with the text's newline moved to the end: a backslash and
    // the file's base name, the line in parentheses, then the function name.
    EXPECT_EQ(rig.Take(), "[ZEP-CRITICAL]located\\zeplog_test.cpp(" + std::to_string(line) +
                              ") TestBody()\n");
}

// A sink that holds the log task on its first text until released.
struct Gate {
    // Starts empty, so Take blocks the log task until the test calls Give.
    plat::Semaphore open{0, 1};
    std::atomic<bool> held{false};
    static void Sink(const char*, u32, void* ctx) {
        auto* g = static_cast<Gate*>(ctx);
        // exchange lets only the first text block; later texts pass straight through.
        if (!g->held.exchange(true)) g->open.Take();
    }
};

TEST_F(ZepLogTest, AFullQueueDropsAndCountsInsteadOfBlocking) {
    Gate gate;
    ZepLogWaitIdle(3000);
    ZepSetScreenSink(&Gate::Sink, &gate);
    TZepLogStats before;
    ZepLogGetStats(&before);
    ZepLog(1, "first\n");  // the task takes it and waits in the sink
    // Waits up to about 1.5 s until the task has taken "first", so the queue is empty before the
    // flood.
    for (int i = 0; i < 300; ++i) {
        TZepLogStats s;
        ZepLogGetStats(&s);
        if (s.msgProcessed > before.msgProcessed) break;
        plat::SleepMs(5);
    }
    for (int i = 0; i < 2100; ++i) ZepLog(1, "t%d\n", i);
    TZepLogStats mid;
    ZepLogGetStats(&mid);
    gate.open.Give();
    ZepLogWaitIdle(5000);
    ZepSetScreenSink(nullptr, nullptr);  // before the gate goes out of scope
    // One text taken by the held task plus 1998 queued: the queue holds 1998 texts, and the other
    // 102 of 2100 are dropped rather than blocking the caller.
    EXPECT_EQ(mid.msgIncome - before.msgIncome, 1u + 1998u);
    EXPECT_EQ(mid.msgDropped - before.msgDropped, 2100u - 1998u);
}

// Posts by alias are traced like posts by instance number.
TEST_F(ZepLogTest, AliasPostsAreTracedAsOtherPosts) {
    auto& s = ZepLogSettings();
    const u16 mask = s.screenTraceMask;
    // Event tracing makes each post print a "message post app" line, whether it is addressed by
    // number or by alias.
    s.screenTraceMask = ZEP_TRCEVENT;
    rig.Begin();
    ZepPost(ZEP_IID(77, 1), 4321, "n", 1);
    ZepPost("someone", 7, 77, 4322, "a", 1);
    const std::string out = rig.Take();
    s.screenTraceMask = mask;
    size_t traces = 0;
    // Searching again from at + 1 counts every occurrence, including ones that lie next to each
    // other.
    for (size_t at = out.find("message post app"); at != std::string::npos; at = out.find("message post app", at + 1))
        ++traces;
    EXPECT_EQ(traces, 2u) << out;
    EXPECT_TRUE(Has(out, "4322")) << out;
}

TEST_F(ZepLogTest, ShowCommandsPrintTheConfiguration) {
    zepsetwrlog(0);
    rig.Begin();
    zepshowlogconf();
    const std::string out = rig.Take();
    EXPECT_TRUE(Has(out, "write run log level           : 0-NOlOG\n")) << out;
    EXPECT_TRUE(Has(out, "  9 -- ALL       \n")) << out;
    ZepLogShow();
    const std::string show = rig.Take();
    // rfind at position 0 tests that the text starts with this prefix.
    EXPECT_EQ(show.rfind("------------------------\nmsgIncome=", 0), 0u) << show;
    EXPECT_TRUE(Has(show, "logFileOpen=0, scrnLogEnable=1, longMsgTrcEnable=0, ")) << show;
    ZepShowEventDesc(ZEP_QUIT);
    EXPECT_EQ(rig.Take(), "Event  288: ZEP_QUIT\n");
}

TEST(ZepXMap, BucketsNodesAndRebuildAfterClear) {
    CXMap<u32, int> m;
    int v = 0;
    EXPECT_FALSE(m.Find(0, v));
    EXPECT_FALSE(m.HasBuckets());
    // The first insert builds the table: 78 buckets and 64 allocated nodes.
    m[0] = 10;
    EXPECT_EQ(m.BucketCount(), 78u);
    EXPECT_EQ(m.AllocatedCount(), 64u);
    const u32 expect[] = {1, 4, 11, 14, 21, 24, 31, 34, 41, 44};
    for (u32 k = 0; k < 10; ++k) EXPECT_EQ(m.BucketOf(k), expect[k]) << k;
    int* first = &m[0];
    EXPECT_EQ(&m[0], first);  // an existing key: same entry, no new node
    EXPECT_EQ(m.Count(), 1u);
    for (u32 k = 1; k < 200; ++k) m[k] = static_cast<int>(k);
    EXPECT_GT(m.BucketCount(), 78u);  // grown past 0.87 nodes per bucket
    u32 seen = 0;
    // BeforeStart is the position before the first node; Next returns null after the last, so all
    // 200 entries are visited once.
    for (auto pos = m.Next(m.BeforeStart()); pos; pos = m.Next(pos)) {
        EXPECT_EQ(pos->value, pos->key == 0 ? 10 : static_cast<int>(pos->key));
        ++seen;
    }
    EXPECT_EQ(seen, 200u);
    m.Clear();
    EXPECT_FALSE(m.Find(5, v));
    // After Clear, the next insert builds the table again at its starting size of 78 buckets.
    m[5] = 55;
    EXPECT_EQ(m.BucketCount(), 78u);
    ASSERT_TRUE(m.Find(5, v));
    EXPECT_EQ(v, 55);
}

}  // namespace

namespace {

// The dump of one message: its header lines, then its content as rows of 16
// bytes in hex and as text (what is not printable shown as '.').
TEST(MsgDump, HeaderLinesAndContentRowsAndACutAtTheBufferEnd) {
    std::vector<u8> content(20);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<u8>('A' + i);
    // Byte 3 is not printable, so the text column shows '.' where the hex column shows 01.
    content[3] = 0x01;
    CMessage m{};
    m.srcnode = 1;
    m.dstnode = 2;
    m.dstid = ZEP_IID(300, 4);
    m.srcid = ZEP_IID(301, 5);
    m.event = 60000;
    m.length = static_cast<u16>(content.size());
    m.content = content.data();

    char buf[2048];
    const int n = MsgDump2Buf(sizeof buf, buf, &m);
    ASSERT_GT(n, 0);
    const std::string dump(buf, static_cast<size_t>(n));
    // "Message Seq=N" counts the dumps of the process.
    const size_t dst = dump.find(" dst: ");
    ASSERT_EQ(dump.rfind("Message Seq=", 0), 0u) << dump;
    // 20 bytes give one full row at offset 0h and a row of 4 at 10h, padded so the ';' column
    // lines up.
    EXPECT_EQ(dump.substr(dst),
              " dst: Node=2 App=300 Ins=4\n"
              "event: null eventid=60000 length=20\n"
              "source: Node=1 App=301 Ins=5\n"
              "   0h: 41 42 43 01 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ;   ABC.EFGHIJKLMNOP\n"
              "  10h: 51 52 53 54                                     ;   QRST\n"
              "\n\n");

    // A buffer too small for it: the dump is cut, ends in its terminator and
    // writes nothing past the buffer.
    char small[40];
    std::memset(small, '#', sizeof small);
    // A size of 24 gives 23 characters plus the terminator at index 23; index 24 keeping its '#'
    // shows nothing was written past the given size.
    EXPECT_EQ(MsgDump2Buf(24, small, &m), 23);
    EXPECT_EQ(std::strlen(small), 23u);
    EXPECT_EQ(std::string(small, 12), "Message Seq=");
    EXPECT_EQ(small[24], '#');
}

}  // namespace
