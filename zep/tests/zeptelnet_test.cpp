// The telnet shell over loopback: a socket client that speaks the option
// negotiation, and Debian's telnet program in a pseudo-terminal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/module.h"
#include "testing/rigenv.h"
#include "testing/telnetpty.h"
#include "zep/zep.h"
#include "zep/zepnode.h"
#include "zep/zeptelnet.h"
#include "zeptelclient.h"

// ---- debug commands of this program, found through its dynamic symbols

namespace {
struct TSeen {
    std::mutex mu;  // guards the fields
    ZepParam n = 0, chr = 0, a4 = 0, a5 = 0, a6 = 0;
    std::string str, word;
} g_seen;
}  // namespace

ZEP_API int TelTestRecord(ZepParam n, const char* str, ZepParam chr, const char* word, ZepParam a4, ZepParam a5,
                          ZepParam a6) {
    std::lock_guard<std::mutex> lk(g_seen.mu);
    g_seen.n = n;
    g_seen.str = str ? str : "(null)";
    g_seen.chr = chr;
    g_seen.word = word ? word : "(null)";
    g_seen.a4 = a4;
    g_seen.a5 = a5;
    g_seen.a6 = a6;
    return static_cast<int>(n) + 1000;
}

ZEP_API int TelTestSum(ZepParam a0, ZepParam a1, ZepParam a2, ZepParam a3, ZepParam a4, ZepParam a5, ZepParam a6,
                       ZepParam a7, ZepParam a8, ZepParam a9) {
    return static_cast<int>(a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9);
}

namespace {

bool TaskRegistered(const char* name) {
    TZepTaskRec rec;
    for (BOOL32 ok = ZepTaskRegFirst(&rec); ok; ok = ZepTaskRegNext(rec.taskId, &rec))
        if (std::string(rec.name) == name) return true;
    return false;
}

std::string ProgramName() { return plat::ProgramName(); }

class ZepTelnet : public ::testing::Test {
protected:
    void SetUp() override {
        ZepSetTelnetUser(nullptr, nullptr);
        ASSERT_TRUE(ZepInit(FALSE));
        m_port = ZepTelGetPort();
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override {
        ZepQuit();
        ZepSetTelnetUser(nullptr, nullptr);
        ZepSetTelnetOwnUserOnly(FALSE);
    }
    // Connects and logs in; the prompt is the program's name.
    void LogIn(TelClient& c, const char* user, const char* pass) {
        ASSERT_TRUE(c.Connect(m_port));
        ASSERT_TRUE(c.WaitFor("Welcome to use the telnet server.\n\r"));
        ASSERT_TRUE(c.WaitFor("Username:"));
        c.Line(user);
        ASSERT_TRUE(c.WaitFor("Password:"));
        c.Line(pass);
        ASSERT_TRUE(c.WaitFor(ProgramName() + "->"));
        EXPECT_EQ(c.Last().find(pass[0] ? pass : "\x01"), std::string::npos) << "password echoed";
    }
    u16 m_port = 0;
};

TEST(ZepTelnetPort, AskedPortIsUsedAndATakenOneGivesTheFirstFreeFrom2500) {
    const u16 asked = FreePort();
    ASSERT_TRUE(ZepInit(FALSE, asked));
    EXPECT_EQ(ZepTelGetPort(), asked);
    EXPECT_TRUE(TaskRegistered("ZepTeleDeamon"));
    ZepQuit();
    EXPECT_EQ(ZepTelGetPort(), 0);
    EXPECT_FALSE(TaskRegistered("ZepTeleDeamon"));

    // Someone else listens on the asked port.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(asked);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_TRUE(ZepInit(FALSE, asked));
    const u16 got = ZepTelGetPort();
    EXPECT_NE(got, asked);
    EXPECT_GE(got, 2500);
    EXPECT_LE(got, 7999);
    // Every port below it in the range was taken when the server chose
    // (other processes may free some meanwhile, so only the chosen one is checked).
    TelClient c;
    ASSERT_TRUE(c.Connect(got));
    EXPECT_TRUE(c.WaitFor("Username:"));
    ZepQuit();
    close(holder);
}

TEST_F(ZepTelnet, LoginThenPlatformAndExportedCommandsWithTheirArguments) {
    ZepSetTelnetUser("admin", "s3cret");
    TelClient c;
    LogIn(c, "admin", "s3cret");

    c.Line("TelTestRecord 5 \"a b,c\" 'x' word 0 0abc -7");
    ASSERT_TRUE(c.WaitFor("\n\rvalue=1005\n\r"));
    {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        EXPECT_EQ(g_seen.n, 5u);
        EXPECT_EQ(g_seen.str, "a b,c");  // separators kept inside the quotes
        EXPECT_EQ(g_seen.chr, 120u);     // 'x'
        EXPECT_EQ(g_seen.word, "word");  // a bare word passes as a string
        EXPECT_EQ(g_seen.a4, 0u);
        EXPECT_EQ(g_seen.a5, 0u);        // begins with 0: the number 0
        EXPECT_EQ(static_cast<int>(g_seen.a6), -7);
    }
    // A platform command, in the bracketed form.
    c.Line("zepsetloglevel(0, 6, 7)");
    ASSERT_TRUE(c.WaitFor("value="));
    EXPECT_EQ(ZepLogSettings().globFileLogLevel, 6);
    EXPECT_EQ(ZepLogSettings().globalScrnLogLevel, 7);
    zepsetloglevel(0, 20, 20);

    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {"TelTestSum 1 2 3 4 5 6 7 8 9 10 11 12", "\n\rvalue=55\n\r"},  // tokens after the tenth ignored
        {"nosuchcmd 1", "function 'nosuchcmd' doesn't exist!\n\r"},
        {"system \"true\"", "function 'system' doesn't exist!\n\r"},  // no other library's functions
        {"TelTestRecord 'ab'", "input error.\n\r"},
        {"TelTestRecord \"open", "input error.\n\r"},
        {"zephelp", "zepms             : Show All regist Moudle in Zep\n\r"},
    };
    for (const auto& k : cases) {
        c.Line(k.line);
        EXPECT_TRUE(c.WaitFor(k.answer)) << k.line << "\n" << c.Text();
    }

    // Registered modules: listed and called by number.
    ASSERT_TRUE(ZepRegistModule(ProgramName().c_str()));
    const std::string listed = "MoudleName:" + ProgramName() + "\t,MoudleNum:0\n\r";
    Case rc[] = {
        {"zepms", listed.c_str()},
        {"zeprc 0 TelTestSum 40 2", "\n\rvalue=42\n\r"},
        {"zeprc 25 TelTestSum 5", "function 'TelTestSum' doesn't exist!\n\r"},
        {"zeprc 3 TelTestSum 5", "function 'TelTestSum' doesn't exist!\n\r"},
        {"zeprc 0 nosuch", "\n\rnot find func nosuch in module:"},
    };
    for (const auto& k : rc) {
        c.Line(k.line);
        EXPECT_TRUE(c.WaitFor(k.answer)) << k.line << "\n" << c.Text();
    }
    ZepUnRegistModule(ProgramName().c_str());

    // Too long credentials change nothing.
    ZepSetTelnetUser(std::string(20, 'u').c_str(), "x");
    EXPECT_TRUE(c.WaitFor("Zep: telnet username is too long!\n\r"));
    ZepSetTelnetUser("x", std::string(20, 'p').c_str());
    EXPECT_TRUE(c.WaitFor("Zep: telnet password is too long!\n\r"));

    c.Line("bye");
    EXPECT_TRUE(c.WaitFor("bye......"));
    EXPECT_TRUE(c.WaitClosed());
    TelClient again;
    LogIn(again, "admin", "s3cret");  // the old credentials still hold
}

TEST_F(ZepTelnet, WrongPasswordReturnsToUserNameAndThreeFailuresClose) {
    ZepSetTelnetUser("admin", "s3cret");
    TelClient c;
    ASSERT_TRUE(c.Connect(m_port));
    ASSERT_TRUE(c.WaitFor("Username:"));
    c.Line("admin");
    ASSERT_TRUE(c.WaitFor("Password:"));
    c.Line(std::string(20, 'p'));  // refused as too long, still at the password
    ASSERT_TRUE(c.WaitFor("Password:"));
    EXPECT_TRUE(c.WaitInText("Zep:CMD NAME is too long! dwCmdlen=20\n\r"));
    c.Line("wrong");
    ASSERT_TRUE(c.WaitFor("Username:"));
    EXPECT_EQ(c.Last().find("wrong"), std::string::npos) << "password echoed";
    c.Line("admin");
    ASSERT_TRUE(c.WaitFor("Password:"));
    c.Line("S3cret");  // case counts
    ASSERT_TRUE(c.WaitFor("Username:"));
    c.Line("nobody");  // a wrong user with the right password fails too
    ASSERT_TRUE(c.WaitFor("Password:"));
    c.Line("s3cret");
    EXPECT_TRUE(c.WaitFor("login failed 3 times")) << c.Text();
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ZepTelnet, EmptyCredentialsLogInWithEmptyEntries) {
    TelClient c;
    LogIn(c, "", "");
    c.Line("TelTestSum 1 1");
    EXPECT_TRUE(c.WaitFor("\n\rvalue=2\n\r"));
}

// Runs a client as the unprivileged user "nobody": it connects, waits, types
// the given lines (each ended by CR NUL) and reads until the server closes
// (at most 6 s); returns all it read.
std::string ClientAsNobody(u16 port, const std::string& lines) {
    std::string typed;
    for (char ch : lines) typed += ch == '\n' ? std::string("\\r\\0") : std::string(1, ch);
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '"
                            "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                            " || exit 9; (sleep 1.5; printf \"" + typed + "\" >&3) >/dev/null & "
                            "timeout 6 cat <&3' 2>/dev/null";
    return rig::Run(cmd);
}

TEST_F(ZepTelnet, AnotherUsersClientIsRefusedWithoutCredentialsAndMustLogInWithThem) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    // No credentials: the owner logs in with empty entries, another user is turned away.
    std::string out = ClientAsNobody(m_port, "\n\nTelTestSum 2 3\n");
    EXPECT_NE(out.find("another user must log in,closed by telnetSvr"), std::string::npos) << out;
    EXPECT_EQ(out.find("value=5"), std::string::npos) << out;
    TelClient owner;
    LogIn(owner, "", "");
    owner.Line("TelTestSum 1 1");
    EXPECT_TRUE(owner.WaitFor("\n\rvalue=2\n\r"));
    owner.Line("bye");
    EXPECT_TRUE(owner.WaitClosed());

    // With credentials another user gets the login, and only the right ones let it in.
    ZepSetTelnetUser("admin", "s3cret");
    out = ClientAsNobody(m_port, "\n\nadmin\ns3cret\nTelTestSum 2 3\nbye\n");
    EXPECT_NE(out.find("Username:"), std::string::npos) << out;
    EXPECT_NE(out.find("value=5"), std::string::npos) << out;
    EXPECT_EQ(out.find("closed by telnetSvr"), std::string::npos) << out;
}

// A console for its own user only: another user's connections are closed
// at once, however many, and the owner's logged-in session goes on.
TEST_F(ZepTelnet, OwnUserOnlyConsoleRefusesAnotherUserWithoutTouchingTheSession) {
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    ZepSetTelnetUser("admin", "s3cret");
    ZepSetTelnetOwnUserOnly(TRUE);
    TelClient owner;
    LogIn(owner, "admin", "s3cret");
    const std::string out = ClientAsNobody(m_port, "\n\nadmin\ns3cret\nTelTestSum 2 3\n");
    EXPECT_NE(out.find("this console serves its own user only,closed by telnetSvr"), std::string::npos) << out;
    EXPECT_EQ(out.find("Username:"), std::string::npos) << out;
    // A burst of them, quickly: each is closed at once.
    const std::string burst = "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'for i in $(seq 21); do "
                              "timeout 2 bash -c \"exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(m_port) +
                              "; cat <&3\" >/dev/null 2>&1 || exit 1; done'";
    EXPECT_EQ(rig::Shell(burst), 0) << "a connection of another user was kept";
    owner.Line("TelTestSum 1 1");
    EXPECT_TRUE(owner.WaitFor("\n\rvalue=2\n\r")) << owner.Text();
    // A new connection of the owner is greeted at once.
    TelClient second;
    ASSERT_TRUE(second.Connect(m_port));
    EXPECT_TRUE(second.WaitFor("Username:"));
}

TEST_F(ZepTelnet, OtherAddressesOnlyInModeTwoAndOnlyWithCredentials) {
    TelClient refused;
    ASSERT_TRUE(refused.Connect(m_port, "127.0.0.2"));
    EXPECT_TRUE(refused.WaitFor("only localhost can telnet,closed by telnetSvr\n"));
    EXPECT_TRUE(refused.WaitClosed());

    EXPECT_FALSE(ZepSetTeleMode(2));  // no credentials
    EXPECT_FALSE(ZepSetTeleMode(7));
    ZepSetTelnetUser("admin", "s3cret");
    ASSERT_TRUE(ZepSetTeleMode(2));
    EXPECT_EQ(ZepTelGetPort(), m_port);
    TelClient remote;
    ASSERT_TRUE(remote.Connect(m_port, "127.0.0.2"));
    EXPECT_TRUE(remote.WaitFor("Username:"));

    // Back to loopback only: the remote client goes, a new one is refused.
    ASSERT_TRUE(ZepSetTeleMode(1));
    EXPECT_TRUE(remote.WaitClosed());
    TelClient again;
    ASSERT_TRUE(again.Connect(ZepTelGetPort(), "127.0.0.2"));
    EXPECT_TRUE(again.WaitFor("only localhost can telnet"));

    // Mode 0 closes the shell; mode 1 opens it again.
    ASSERT_TRUE(ZepSetTeleMode(0));
    EXPECT_EQ(ZepTelGetPort(), 0);
    TelClient none;
    EXPECT_FALSE(none.Connect(m_port));
    ASSERT_TRUE(ZepSetTeleMode(1));
    TelClient back;
    ASSERT_TRUE(back.Connect(ZepTelGetPort()));
    EXPECT_TRUE(back.WaitFor("Username:"));
}

TEST_F(ZepTelnet, SecondClientReplacesTheFirst) {
    TelClient first, second;
    LogIn(first, "", "");
    ASSERT_TRUE(second.Connect(m_port));
    EXPECT_TRUE(first.WaitFor("another telnet client log in\n"));
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_TRUE(second.WaitFor("Username:"));  // the newcomer starts at the login
}

TEST_F(ZepTelnet, ScreenLogReachesTheClientAndControlSStopsIt) {
    TelClient c;
    LogIn(c, "", "");
    ZepLog(ERROR_LEV, "screen line one\n");
    EXPECT_TRUE(c.WaitFor("screen line one"));
    c.Raw("\x13");
    EXPECT_TRUE(c.WaitFor("Screen log disabled temporarily."));
    ZepLog(ERROR_LEV, "screen line two\n");
    ZepPrintf(TRUE, FALSE, "console line\n");  // console prints pass regardless
    EXPECT_TRUE(c.WaitFor("console line"));
    EXPECT_EQ(c.Text().find("screen line two"), std::string::npos);
    c.Raw("\x12");
    EXPECT_TRUE(c.WaitFor("Screen log resumed again."));
    ZepLog(ERROR_LEV, "screen line three\n");
    EXPECT_TRUE(c.WaitFor("screen line three"));
}

TEST_F(ZepTelnet, LineEditorErasesAndTreatsAFullLineAsEntered) {
    TelClient c;
    LogIn(c, "", "");
    // Backspace and the Linux erase key; sub-negotiations and NULs are consumed.
    c.Raw(std::string("TelTestSum 3 4x\b5\x7f", 19) + "\xff\xfa\x18\x01\xff\xf0" + std::string(" 1\r\0", 4));
    EXPECT_TRUE(c.WaitFor("\n\rvalue=8\n\r")) << c.Text();
    // 100 bytes without a carriage return are handled as a line; the 101st is lost.
    std::string line = "TelTestSum 9";
    line += std::string(100 - line.size(), ' ');
    c.Raw(line + "Z");
    EXPECT_TRUE(c.WaitFor("\n\rvalue=9\n\r")) << c.Text();
    c.Line("");
    c.Line("TelTestSum 1 2");
    EXPECT_TRUE(c.WaitFor("\n\rvalue=3\n\r"));
}

// Debian's telnet program in a pseudo-terminal.
TEST_F(ZepTelnet, TelnetProgramLogsInAndRunsACommand) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    ZepSetTelnetUser("admin", "s3cret");
    rig::CTelnetPty t(m_port);
    EXPECT_TRUE(t.Login("admin", "s3cret", ProgramName()));
    t.Type("TelTestRecord 7 \"from telnet\"");
    EXPECT_TRUE(t.WaitFor("value=1007"));
    {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        EXPECT_EQ(g_seen.str, "from telnet");
    }
    t.Type("bye");
    EXPECT_TRUE(t.WaitFor("Connection closed"));
}

// Without a display the window is reported as unavailable and start-up goes on.
TEST(ZepTelnetWindow, WithoutADisplayStartUpGoesOnWithoutAWindow) {
    const char* saved = getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    std::fflush(stdout);
    char path[] = "/tmp/zeptelwinXXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    int out = dup(1);
    dup2(tmp, 1);
    const BOOL32 ok = ZepInit(TRUE, 0);
    std::fflush(stdout);
    dup2(out, 1);
    close(out);
    std::string text(4096, '\0');
    const ssize_t n = pread(tmp, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    close(tmp);
    unlink(path);
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
    ASSERT_TRUE(ok);
    EXPECT_NE(text.find("[zep]ZepTelInit sucessed,port:" + std::to_string(ZepTelGetPort()) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Zep: no display, no telnet window\n"), std::string::npos) << text;
    ZepQuit();
}

}  // namespace
