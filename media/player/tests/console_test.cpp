// The debug console of libnexoplay.so as an engineer meets it: telnet into a
// host process that started the library, commands typed on the console,
// adapter ports of the recording adapter ("td") checked through the calls
// it kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "nexohost.h"
#include "testing/rigenv.h"
#include "vxmedia/vxmediarec.h"

namespace {

// One host process for the whole program.
class Console : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_con = std::make_unique<nexotest::CConsole>(); }
    static void TearDownTestSuite() { s_con.reset(); }
    void SetUp() override {
        if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
        ASSERT_TRUE(s_con->Ready());
    }
    static nexotest::CConsole::TResult Run(const std::string& cmd) {
        auto r = s_con->Run(cmd);
        EXPECT_TRUE(r.ok) << cmd;
        return r;
    }
    static std::unique_ptr<nexotest::CConsole> s_con;
};
std::unique_ptr<nexotest::CConsole> Console::s_con;

}  // namespace

// The version line, the build time, then one line per command in this order.
TEST_F(Console, HelpListsEveryCommandInOrderEndingWithTheOsdSave) {
    const std::string text = Run("nexohelp").text;
    EXPECT_NE(text.find(" nexoplay version: nexoplay 10.00.00.00.140828  1020000 "), std::string::npos) << text;
    const size_t at = text.find(" compile time: ");
    ASSERT_NE(at, std::string::npos) << text;
    static const char* const kOrder[] = {
        "nexoshowall", "nexoshow", "nexogettimer", "nexosettimer", "nexosavebit", "nexosavevidencbit",
        "nexosaveyuv", "nexogeterror", "nexosetregion", "nexoresetbuf", "nexosetvb", "nexoclrwin", "nexosetangle",
        "nexogetdrawmode", "nexosetstreammode", "nexosnap", "nexocat", "nexoconvertfile", "nexofast", "nexospeed",
        "nexopause", "nexosetcolor", "nexogetcolor", "nexorefresh", "nexodenoise", "nexoosd", "nexoosdex",
        "nexobmp", "nexosetdrawnum", "nexogetdrawnum", "nexogetosd", "nexogetosdall", "nexosethw",
        "nexogetremain", "nexogetvolume", "nexosetvolume", "nexosetmute", "nexosetmutex", "nexoablemutex",
        "nexojustwave", "nexosaveaudbit", "nexosavepcm", "nexosavecap", "nexosetcapvolume", "nexogetcapvolume",
        "nexogetcapmute", "nexosavecappcm", "nexosetcap", "nexoplaysound", "nexosetadpcm", "nexogetadpcm",
        "nexoaudreenc", "nexoaudsync", "nexoplaysoundex", "nexoaudstream", "nexoplayinfo", "nexoplayall",
        "nexoplaydecfile", "nexosetfiletime", "nexosetfilepos", "nexofilestatis", "nexorecord", "nexorecordex",
        "nexocatdata", "nexoonebyone", "nexooneback", "nexosetmodu", "nexogetmodu", "nexosetmoduregion",
        "nexodelay", "nexodectype", "nexogetdectype", "nexocreatedecode", "nexodeldecode", "nexodeleteall",
        "nexoplay", "nexostop", "nexoplayround", "nexoplayfile", "nexostopfile", "nexopl", "nexotimer", "nexolog",
        "nexoopenps", "nexocallback", "nexoreencmode", "nexoosdsave"};
    std::istringstream in(text.substr(text.find('\n', at) + 1));
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        ASSERT_LT(i, std::size(kOrder)) << line;
        EXPECT_EQ(line.substr(0, line.find('(')), kOrder[i]) << line;
        ++i;
    }
    EXPECT_EQ(i, std::size(kOrder));
    // Lines the console must show as they are.
    for (const char* exact :
         {"nexospeed(u32 nID, int iSpeed[div_8:1,div_4:2;div_2:3,1:4,2:5,4:6,8:7,16:8])  -- \n",
          "nexoclrwin(u32 nID,int eFlag)  -- 设置清屏0冻结,1七彩条,2蓝屏,3黑屏,4正常显示*/\n",
          "nexopl(int byPrintLevel) info=4,debug=8 \n"})
        EXPECT_NE(text.find(exact), std::string::npos) << exact;
}

namespace {

// An adapter port of the host, freed with the object.
class CAdapterPort {
public:
    explicit CAdapterPort(nexotest::CHost& host) : m_host(host), m_port(static_cast<int>(host.Do("port td 0"))) {}
    ~CAdapterPort() {
        if (m_port >= 0) m_host.Do("free " + std::to_string(m_port));
    }
    CAdapterPort(const CAdapterPort&) = delete;
    CAdapterPort& operator=(const CAdapterPort&) = delete;
    int Port() const { return m_port; }
    std::string operator()(const std::string& cmd, const std::string& rest = "") const {
        return cmd + " " + std::to_string(m_port) + (rest.empty() ? "" : " " + rest);
    }

private:
    nexotest::CHost& m_host;
    int m_port;
};

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

std::string TempDir() { return rig::MakeTempDir("nexoconsole"); }

}  // namespace

// Level-1 D lines show only after nexopl raised the print level to 1.
TEST_F(Console, PrintLevelShowsLevelOneLinesOnlyWhenRaised) {
    CAdapterPort a(s_con->Host());
    ASSERT_GE(a.Port(), 0);
    EXPECT_EQ(Run("nexopl 0").value, 0);
    EXPECT_EQ(Run(a("nexogetmodu")).text.find("mode: 0x"), std::string::npos);
    EXPECT_EQ(Run("nexopl 1").value, 1);
    const std::string shown = Run(a("nexogetmodu")).text;
    EXPECT_NE(shown.find("[NexoDec]-[" + std::to_string(a.Port()) + "]<nexogetmodu> mode: 0x0, denoise: 0"),
              std::string::npos)
        << shown;
    EXPECT_EQ(Run("nexopl 0").value, 0);
}

// Port checks: a port above 255 reaches nothing; an empty port answers the
// frame's code for a missing back end.
TEST_F(Console, PortsAbove255DoNothingAndAnEmptyPortAnswers37) {
    CAdapterPort a(s_con->Host());
    ASSERT_GE(a.Port(), 0);
    const size_t before = nexotest::RecCalls(s_con->Host(), 81).size();
    EXPECT_EQ(Run("nexosettimer 300 3").text, "");
    EXPECT_EQ(nexotest::RecCalls(s_con->Host(), 81).size(), before);
    EXPECT_NE(Run(a("nexosettimer", "3")).text.find("<nexosettimer> return:81 mode:3"), std::string::npos);
    const auto calls = nexotest::RecCalls(s_con->Host(), 81);
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back()[0].n, 3);
    EXPECT_NE(Run("nexogeterror 250").text.find("[250]<nexogeterror> err:37\n"), std::string::npos);
}

// Commands that forward to one port call pass their arguments, and the
// records they build, as the port call takes them.
TEST_F(Console, CommandsPassTheirArgumentsAndRecordsToThePortCall) {
    nexotest::CHost& host = s_con->Host();
    CAdapterPort a(host);
    ASSERT_GE(a.Port(), 0);
    host.Do("clearcalls");

    // 4 buffer units of 512 KiB.
    EXPECT_NE(Run(a("nexocatdata", "5000 4")).text.find("aud time: 5000, video buf: 2097152"), std::string::npos);
    auto calls = nexotest::RecCalls(host, 6);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0].n, 5000);
    EXPECT_EQ(calls[0][1].n, 2097152);

    // Two boxes of 10 x 10, two steps further along the diagonal each.
    Run("nexopl 1");
    const std::string regions = Run(a("nexosetmoduregion", "2 0 0 10 10")).text;
    Run("nexopl 0");
    EXPECT_NE(regions.find("region: 1; rect: 40-40-50-50"), std::string::npos) << regions;
    calls = nexotest::RecCalls(host, 88);
    ASSERT_EQ(calls.size(), 2u);
    const int want[2][4] = {{20, 20, 30, 30}, {40, 40, 50, 50}};
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(calls[static_cast<size_t>(k)][0].n, k);
        const std::string& r = calls[static_cast<size_t>(k)][1].bytes;
        ASSERT_EQ(r.size(), 16u);
        EXPECT_EQ(r, Bytes(want[k], 16)) << k;
    }
    Run(a("nexosetmoduregion", "0 0 0 10 10"));
    EXPECT_EQ(nexotest::RecCalls(host, 88).size(), 2u);

    // The text OSD record: its own size, layer 1, the text.
    Run(a("nexoosdex", "1 1 2130771712 32 90 hello"));  // colour 0x7f00ff00 (the shell reads decimal)
    calls = nexotest::RecCalls(host, 86);
    ASSERT_EQ(calls.size(), 1u);
    const std::string& osd = calls[0][0].bytes;
    ASSERT_GE(osd.size(), 28u + 6u);
    u32 head[7];
    std::memcpy(head, osd.data(), sizeof head);
    EXPECT_EQ(head[0], osd.size());  // the record's size field is its own size
    EXPECT_EQ(head[1], 1u);
    EXPECT_EQ(head[2], 1u);
    EXPECT_EQ(head[3], 0x7f00ff00u);
    EXPECT_EQ(head[4], 32u);
    EXPECT_EQ(static_cast<i32>(head[5]), 90);
    EXPECT_EQ(static_cast<i32>(head[6]), 1);
    EXPECT_EQ(std::string(osd.data() + 28), "hello");

    // The re-encode target in the frame record's audio view.
    Run(a("nexoaudreenc", "102 2 16 48000 2"));
    calls = nexotest::RecCalls(host, 84);
    ASSERT_EQ(calls.size(), 1u);
    const auto f = calls[0][0].As<__tVXFrameInfo>();
    EXPECT_EQ(f.m_dwKind, 1u);
    EXPECT_EQ(f.m_dwFrameType, 102u);
    EXPECT_EQ(f.audio.m_wChannels, 2);
    EXPECT_EQ(f.audio.m_wBitsPerSample, 16);
    EXPECT_EQ(f.audio.m_wSampleRate, 48000);
    EXPECT_EQ(calls[0][1].n, 2);

    // Record length in MiB; the position in tenths.
    Run(a("nexorecordex", "/tmp/rec.mp4 0 2 3 1"));
    calls = nexotest::RecCalls(host, 30);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0].bytes, "/tmp/rec.mp4");
    EXPECT_EQ(calls[0][3].n, 3 * 1048576);
    EXPECT_EQ(calls[0][4].n, 1);
    Run(a("nexosetfilepos", "250"));
    calls = nexotest::RecCalls(host, 17);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(calls[0][0].f), 25.0f);

    // A number typed where a path belongs is no path: recording stops.
    EXPECT_NE(Run(a("nexorecord", "7 0")).text.find("file: (null)"), std::string::npos);
    EXPECT_EQ(nexotest::RecCalls(host, 31).size(), 1u);
    EXPECT_EQ(nexotest::RecCalls(host, 29).size() + nexotest::RecCalls(host, 30).size(), 1u);

    // The display region rectangle and window.
    Run(a("nexosetregion", "1 10 20 30 40 85 1"));
    calls = nexotest::RecCalls(host, 72);
    ASSERT_EQ(calls.size(), 1u);
    const int rect[4] = {10, 20, 30, 40};
    EXPECT_EQ(calls[0][1].bytes, Bytes(rect, 16));
    EXPECT_EQ(calls[0][2].n, 0x55);
}

// Eight lines in the list file: the first six go out as devices, each
// without its line feed.
TEST_F(Console, PlaySoundExPassesTheFirstSixLines) {
    nexotest::CHost& host = s_con->Host();
    CAdapterPort a(host);
    ASSERT_GE(a.Port(), 0);
    const std::string dir = TempDir();
    const std::string list = dir + "/devices.txt";
    {
        std::ofstream out(list);
        for (int i = 1; i <= 8; ++i) out << "device-" << i << "\n";
    }
    host.Do("clearcalls");
    const std::string text = Run(a("nexoplaysoundex", list)).text;
    EXPECT_NE(text.find("count: 6; Guid: device-1,device-2,device-3, Ret: 9"), std::string::npos) << text;
    const auto calls = nexotest::RecCalls(host, 9);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 7u);
    EXPECT_EQ(calls[0][0].n, 6);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(calls[0][static_cast<size_t>(i)].bytes, "device-" + std::to_string(i));
    EXPECT_NE(Run(a("nexoplaysoundex", dir + "/none.txt")).text.find("none.txt open fail"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// The adapter's statistics call does not answer 1: the frame rate and no more.
TEST_F(Console, ShowOnAnAdapterPortPrintsTheRateAndNoStatis) {
    CAdapterPort a(s_con->Host());
    ASSERT_GE(a.Port(), 0);
    EXPECT_EQ(Run(a("nexoshow")).text, "     video play rate:24\nno Statis\n");
}

// Number 4 installs the YUV test callback, 0 in the third place removes it,
// 9 installs nothing.
TEST_F(Console, CallbackNumbersPickTheirSetterAndNineDoesNothing) {
    nexotest::CHost& host = s_con->Host();
    CAdapterPort a(host);
    ASSERT_GE(a.Port(), 0);
    host.Do("clearcalls");
    Run(a("nexocallback", "4 1"));
    Run(a("nexocallback", "4 0"));
    auto calls = nexotest::RecCalls(host, 58);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][0].n, 1);  // a callback
    EXPECT_EQ(calls[1][0].n, 0);  // none
    Run(a("nexocallback", "9 1"));
    for (int order : {20, 21, 45, 58, 60, 61, 62, 63, 64})
        EXPECT_EQ(nexotest::RecCalls(host, order).size(), order == 58 ? 2u : 0u) << order;
}

// Picture values (flag 0x10) are asked for on a terminal only: the host's standard
// input is a pipe, so they are 0 and a line says so.
TEST_F(Console, SetModuWithoutATerminalUsesZeroPictureValues) {
    nexotest::CHost& host = s_con->Host();
    CAdapterPort a(host);
    ASSERT_GE(a.Port(), 0);
    host.Do("clearcalls");
    const auto r = Run(a("nexosetmodu", "16 5 6 1 1 1"));
    EXPECT_NE(r.text.find("no terminal on the standard input: picture values 0"), std::string::npos) << r.text;
    const auto calls = nexotest::RecCalls(host, 87);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0].n, 0x10);
    const int want[8] = {5, 6, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(calls[0][1].bytes, Bytes(want, sizeof want));
    EXPECT_EQ(calls[0][2].n, 1);
}

// The file loop runs on its own thread: the console answers at once, the
// file starts, and nexostopfile ends the loop with its thread.
TEST_F(Console, PlayRoundRunsOnItsOwnThreadAndStopFileEndsIt) {
    nexotest::CHost& host = s_con->Host();
    CAdapterPort a(host);
    ASSERT_GE(a.Port(), 0);
    host.Do("clearcalls");
    const long threads = host.Do("threads");
    const auto start = std::chrono::steady_clock::now();
    const auto r = Run(a("nexoplayround", "/tmp/none.mp4 0"));
    EXPECT_TRUE(r.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The loop's first line may come before the command's value or after it.
    const std::string started = "<nexoplayfile> return:12 file: /tmp/none.mp4;";
    EXPECT_TRUE(r.text.find(started) != std::string::npos || s_con->WaitFor(started));
    EXPECT_EQ(host.Do("threads"), threads + 1);
    EXPECT_NE(Run(a("nexostopfile")).text.find("<nexostopfile> return:13"), std::string::npos);
    EXPECT_EQ(host.ThreadsSettled(threads), threads);
    EXPECT_EQ(nexotest::RecCalls(host, 12).size(), 1u);
}

// Dump switches are the built-in back end's: on an adapter port the command
// logs "no decode" and creates nothing.
TEST_F(Console, DumpSwitchOnAnAdapterPortSaysNoDecodeAndCreatesNoFile) {
    CAdapterPort a(s_con->Host());
    ASSERT_GE(a.Port(), 0);
    const std::string dir = TempDir();
    EXPECT_EQ(Run("nexolog 1 0 1 0 0 0 0").value, 1);  // errors on this screen
    const auto r = Run(a("nexosavebit", dir + "/v 0 0"));
    const std::string line = "[" + std::to_string(a.Port()) + "]<nexosavebit>no decode";
    EXPECT_TRUE(r.text.find(line) != std::string::npos || s_con->WaitFor(line)) << r.text;
    EXPECT_EQ(r.text.find("return:"), std::string::npos) << r.text;
    EXPECT_EQ(Run("nexolog 0 0 0 0 0 0 0").value, 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

// nexolog with the file switch opens the log file in the folder it names.
TEST_F(Console, LogWithTheFileSwitchWritesIntoItsFolder) {
    const std::string dir = TempDir();
    EXPECT_EQ(Run("nexolog 5 1 0 0 0 " + dir + " 0").value, 1);
    EXPECT_EQ(Run("nexolog 0 0 0 0 0 0 0").value, 1);
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        found = found || e.path().filename().string().rfind("nexoplay.log", 0) == 0;
    EXPECT_TRUE(found) << dir;
    std::filesystem::remove_all(dir);
}
