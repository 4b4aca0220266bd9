// The debug console of libnexoplay.so as an engineer meets it: telnet into a
// host process that started the library, commands typed on the console,
// adapter ports of the recording adapter ("td") checked through the calls
// it kept.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "nexohost.h"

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
