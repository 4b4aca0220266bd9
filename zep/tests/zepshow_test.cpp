// The show and help commands as an operator meets them: typed into Debian's
// telnet program in a pseudo-terminal, their text read off its screen.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/module.h"
#include "zep/zep.h"
#include "zep/zepnode.h"
#include "zep/zeptelnet.h"
#include "testing/telnetpty.h"
#include "zepnodepool.h"

namespace {

// Dump calls seen by the test instances.
struct TDumps {
    // The dump hooks and the test thread both touch calls.
    std::mutex mu;  // guards calls
    // A set, so the checks ignore the order in which dumps arrive and count a repeated call once.
    std::set<std::string> calls;
} g_dumps;

class CShowIns : public CInstance {
public:
    void InstanceEntry(const CMessage* m) override {
        // Event 1000 carries the u32 state to move to; SetState always posts exactly sizeof(u32)
        // bytes.
        if (m->event == 1000) GotoState(*reinterpret_cast<const u32*>(m->content));
    }
    // Records "insN:P", so the checks can tell which instance was reached with which parameter.
    void InstanceDump(u32 p) override { Note("ins" + std::to_string(GetInsID()) + ":" + std::to_string(p)); }
    void DaemonInstanceDump(u32 p) override { Note("daemon:" + std::to_string(p)); }

private:
    static void Note(const std::string& s) {
        std::lock_guard<std::mutex> lk(g_dumps.mu);
        g_dumps.calls.insert(s);
    }
};

constexpr u16 kApp = 500;
using CShowApp = zTemplate<CShowIns, 3, CAppNoData, 20>;

class ZepShow : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the telnet credentials; the login below then answers both prompts with an empty
        // line.
        ZepSetTelnetUser(nullptr, nullptr);
        ASSERT_TRUE(ZepInit(FALSE));
        ASSERT_EQ(m_app.CreateApp("ShowApp", kApp, 100, 20), 0);
        // The skip comes after ZepInit, so TearDown's ZepQuit still has a started platform to
        // stop.
        if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
        m_tel.emplace(ZepTelGetPort());
        ASSERT_TRUE(m_tel->WaitFor("Username:"));
        m_tel->Type("");
        ASSERT_TRUE(m_tel->WaitFor("Password:"));
        m_tel->Type("");
        ASSERT_TRUE(m_tel->WaitFor(Prompt()));
    }
    void TearDown() override { ZepQuit(); }

    // The shell prompt is the program name followed by "->", e.g. "prog->".
    static std::string Prompt() { return plat::ProgramName() + "->"; }
    // Runs a command and returns its screen text up to its value line. The
    // shell writes its prompt straight to the client while the command's text
    // comes through the log queue, so the prompt may fall anywhere in it: it
    // is taken out.
    std::string Run(const std::string& cmd) {
        m_tel->Type(cmd);
        // "value=" marks the end of a command's output; waiting for the following newline consumes
        // the rest of that line, so the next Run does not match it again.
        EXPECT_TRUE(m_tel->WaitFor("value=")) << cmd;
        std::string out = m_tel->Last();
        EXPECT_TRUE(m_tel->WaitFor("\n"));
        // Removes every copy of the prompt, wherever the shell's direct write fell into the logged
        // text.
        for (size_t at; (at = out.find(Prompt())) != std::string::npos;) out.erase(at, Prompt().size());
        return out;
    }
    void SetState(u16 ins, u32 state) {
        ASSERT_EQ(ZepPost(ZEP_IID(kApp, ins), 1000, &state, sizeof state), 0);
        // The post is handled on another thread, so CurState is polled for up to 500 × 5 ms = 2.5
        // s before the final check.
        for (int i = 0; i < 500 && m_app.Instance(ins).CurState() != state; ++i) plat::SleepMs(5);
        ASSERT_EQ(m_app.Instance(ins).CurState(), state);
    }

    CShowApp m_app;
    std::optional<rig::CTelnetPty> m_tel;  // logged in by SetUp
};

TEST_F(ZepShow, AppShowPrintsTheCountersLineAndEveryApplication) {
    const std::string out = Run("ZepAppShow");
    EXPECT_NE(out.find("dwGloFailDispNode: 0 ,dwGloFailPostNode: "), std::string::npos) << out;
    EXPECT_NE(out.find("app 500 : \"ShowApp\"\n\tmaxWaiting = 20\n\tmsgInCome = "), std::string::npos) << out;
    EXPECT_NE(out.find("app 122 : \"ZepNodeMan\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tscrnLogLevel = 0x0\n\tscrnTraceFlag = 0x0\n\n"), std::string::npos) << out;
}

TEST_F(ZepShow, InstShowOutOfRangePrintsNothingAndAFreeIdSaysSo) {
    // Ids 0 and 513 are expected to print neither the application header nor the "not exist" line;
    // 512 is shown to work in another test.
    for (const char* cmd : {"ZepInstShow 0", "ZepInstShow 513"}) {
        const std::string out = Run(cmd);
        EXPECT_EQ(out.find("application"), std::string::npos) << out;
        EXPECT_EQ(out.find("exist"), std::string::npos) << out;
    }
    // 501 is within range but unused, so only the "not exist" line is expected.
    EXPECT_NE(Run("ZepInstShow 501").find("this application is not exist!\n"), std::string::npos);
}

TEST_F(ZepShow, InstShowListsBusyInstancesAndTheHistoriesOfAll) {
    // Moving to 5 and back to 0 gives instance 2 a two-entry history while leaving it idle.
    SetState(2, 5);
    SetState(2, 0);
    // The alias is set through the app with its length, 5, for "busy3".
    ASSERT_TRUE(m_app.SetInstAlias(3, "busy3", 5));
    SetState(3, 7);
    const std::string out = Run("ZepInstShow 500");
    EXPECT_NE(out.find("application: ShowApp\nInstance num in this application is : 3\n"), std::string::npos) << out;
    // Instance 2 is idle again: no instance line, but its history.
    EXPECT_EQ(out.find("instance: 2,"), std::string::npos) << out;
    EXPECT_NE(out.find("print instance[2] state history:\n--------------------------------------\n"
                       "index=1, state=5\nindex=2, state=0\n"),
              std::string::npos)
        << out;
    // Instance 1 never changed state: nothing at all.
    EXPECT_EQ(out.find("print instance[1]"), std::string::npos) << out;
    // Only instance 3, left in state 7, is expected to get an instance line, with its alias.
    EXPECT_NE(out.find("App is: 500, instance: 3, alias: busy3, instance state: 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nprint callback history of this app:\n"), std::string::npos) << out;
    EXPECT_NE(out.find(",event=1000,msgtype=0,function=InstanceEntry\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nNow print the latest history of this app:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ins = 3 , state = 0 , event recv = 1000 event send = "), std::string::npos) << out;
}

TEST_F(ZepShow, InstShowAllReachesApplication512) {
    static CShowApp last;  // applications outlive the platform's quit
    ASSERT_EQ(last.CreateApp("LastApp", 512, 100, 10), 0);
    const std::string out = Run("ZepInstShowAll");
    EXPECT_NE(out.find("\nprint instance info:\n--------------------------\n"), std::string::npos);
    EXPECT_NE(out.find("the app id is :  500\napplication: ShowApp\n"), std::string::npos);
    EXPECT_NE(out.find("the app id is :  512\napplication: LastApp\n"), std::string::npos) << out;
}

TEST_F(ZepShow, InstDumpReachesBusyInstancesOrTheDaemon) {
    SetState(1, 4);
    // 0xFFFF is expected to reach only busy instances: instance 1 in state 4 gives "ins1:7", and
    // idle instances 2 and 3 give nothing.
    ZepInstDump(kApp, 0xFFFF, 7);
    ZepInstDump(kApp, CInstance::DAEMON, 8);
    ZepInstDump(kApp, 9, 9);   // no such instance
    // App id 0 is out of range, like instance 9 above, so neither may add a call.
    ZepInstDump(0, 0, 10);     // out of range
    {
        std::lock_guard<std::mutex> lk(g_dumps.mu);
        EXPECT_EQ(g_dumps.calls, (std::set<std::string>{"ins1:7", "daemon:8"}));
        g_dumps.calls.clear();
    }
    // 0 is expected to reach all three instances whatever their state, while a given id reaches
    // instance 2 even though it is idle.
    ZepInstDump(kApp, 0, 3);
    ZepInstDump(kApp, 2, 4);
    std::lock_guard<std::mutex> lk(g_dumps.mu);
    EXPECT_EQ(g_dumps.calls, (std::set<std::string>{"ins1:3", "ins2:3", "ins3:3", "ins2:4"}));
}

TEST_F(ZepShow, HelpEndsWithTheErrorLogLine) {
    m_tel->Type("zephelp");
    // Waits for the final help lines, so Last holds the whole text before the checks.
    ASSERT_TRUE(m_tel->WaitFor("  zepsetwelog Level           : whether write error log\n  ## Level, 0: no; other: yes\n"));
    const std::string out = m_tel->Last();
    EXPECT_NE(out.find("Zep Version: ZEP.MSG_COMPRESS.64Bit.20160308 Compile Time: "), std::string::npos);
    EXPECT_NE(out.find("i.e. \"MyModule\". null string will use configured name\n"), std::string::npos) << out;
    const size_t stop = out.find("  ZepStopScrnLog ");
    const size_t mod = out.find("  zepsetmodloglev ");
    const size_t wr = out.find("  zepsetwrlog ");
    // A missing entry gives npos, the largest size_t, so any absent stop or mod fails a comparison
    // and wr is checked explicitly.
    EXPECT_TRUE(stop < mod && mod < wr && wr != std::string::npos) << out;
}

TEST_F(ZepShow, NodeShowWithoutAndWithANode) {
    std::string out = Run("ZepNodeShow");
    EXPECT_NE(out.find("print CNodePool info:\n-----------------------\nZep MSG compression supported\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("current max fdset size = 512\n"), std::string::npos);
    EXPECT_NE(out.find("telnetserver Port = " + std::to_string(ZepTelGetPort()) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Total node num listed is 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("node="), std::string::npos);

    // Starts a node server on loopback and then connects to it, so both ends of one connection are
    // nodes in this process.
    ASSERT_GE(ZepCreateTcpNode(0, FALSE, htonl(INADDR_LOOPBACK)), 0);
    const u16 port = ZepNodeServerPort();
    const u32 id = ZepConnectTcpNode(htonl(INADDR_LOOPBACK), port, 0, 0);
    ASSERT_NE(id, 0u);
    // Registers instances 1 and 2 of app 500 for disconnect notice; they appear as "500,1 500,2"
    // in the listing.
    ASSERT_EQ(ZepAddNodeDiscInst(id, kApp, 1), 0);
    ASSERT_EQ(ZepAddNodeDiscInst(id, kApp, 2), 0);
    // The accepting end is listed once the node server has taken it.
    const u64 end = plat::MonotonicMs() + 10000;
    // The accepting side is registered asynchronously, so the listing is retried for up to 10 s
    // until two nodes show.
    do out = Run("ZepNodeShow");
    while (out.find("Total node num listed is 2\n") == std::string::npos && plat::MonotonicMs() < end);
    EXPECT_NE(out.find("node=" + std::to_string(id) + ",sock="), std::string::npos) << out;
    EXPECT_NE(out.find("peerAddr(127.0.0.1@" + std::to_string(port) + ")\n"), std::string::npos) << out;
    EXPECT_NE(out.find(",localAddr(127.0.0.1@"), std::string::npos) << out;
    EXPECT_NE(out.find("\tmsgSend=1,msgRecv="), std::string::npos) << out;  // the compression offer
    EXPECT_NE(out.find("discCBNum=2,discTime=0,discHBs=0\n\tMaxSendTime="), std::string::npos) << out;
    EXPECT_NE(out.find("Disconnect inform apps: 500,1 500,2 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Total node num listed is 2\n"), std::string::npos) << out;  // both ends live here
}

TEST_F(ZepShow, HourlyReportPrintsItsSixListingsInOrder) {
    // The node manager dump is enabled only around this one report.
    ZepSetNodeManDump(TRUE);
    zepnode::HourlyReport();
    ZepSetNodeManDump(FALSE);
    m_tel->Type("");
    ASSERT_TRUE(m_tel->WaitFor("print CDispatchPool state:\n"));
    const std::string out = m_tel->Last();
    const char* order[] = {"Zep version: ZEP.MSG_COMPRESS.64Bit.20160308  compile time: ",
                           "print instance info:\n",
                           "print CNodePool info:\n",
                           "dwGloFailDispNode: ",
                           "app 500 : \"ShowApp\"",
                           "print CDispatchPool state:\n"};
    size_t at = 0;
    // Each search starts where the previous match was found, so the six listings must appear in
    // this order.
    for (const char* s : order) {
        const size_t next = out.find(s, at);
        ASSERT_NE(next, std::string::npos) << s << "\n" << out;
        at = next;
    }
    // Waits for text near the end of the dispatch pool listing, so the report has finished before
    // TearDown quits.
    ASSERT_TRUE(m_tel->WaitFor("maxMsgWaiting 1024\n"));
}

}  // namespace
