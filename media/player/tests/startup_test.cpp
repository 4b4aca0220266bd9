// Start-up and clean-up over the library's own code in this process: the
// count, the sub-modules, the platform and the console login.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "audcap/vxaudiocapture.h"
#include "auddec/vxaudiodecode.h"
#include "audenc/vxaudioencode.h"
#include "audplay/vxaudioplay.h"
#include "nexoplay/nexoplay.h"
#include "nullproxy.h"
#include "platform/module.h"
#include "portframe.h"
#include "submodules.h"
#include "testing/telnetpty.h"
#include "vxdecode/vxvideodecode.h"
#include "vxmtimermgr.h"
#include "vxplay/vxvideoplay.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"
#include "zep/zeptelnet.h"

namespace {

// What is running, as the sub-modules themselves tell it.
struct TRunning {
    // Running fills these fields positionally, in this declared order, so a new field must go into
    // its brace list at the same place.
    bool zep, videoDecoder, videoPlayer, audioDecoder, audioPlayer, audioCapture, audioEncoder, fileTimer;
    // The defaulted comparison lets a single EXPECT_EQ check all eight sub-modules at once. The
    // operator<< below prints both sides when that check fails.
    bool operator==(const TRunning&) const = default;
};

// The reference count is read under the timer manager's start lock, so the read cannot overlap a
// start or stop of the file timer.
bool FileTimerRunning() {
    CVxmTimerMgr& mgr = VxmFileTimer();
    std::lock_guard lk(mgr.StartLock());
    return mgr.RefCount() > 0;
}

// The player is judged started when creating a port succeeds. The port is deleted straight away,
// so the probe leaves no port behind to hold the library up in a later clean-up.
bool PlayerStarted() {
    int port = -1;
    if (VXVP_Create(&port) != 0) return false;
    VXVP_Delete(port);
    return true;
}

// The order of this brace list must match TRunning's fields: platform, video decoder, video
// player, audio decoder, audio player, capture, encoder, file timer.
TRunning Running() {
    return {ZepIsInitialized() == TRUE, VXVD_ModuleLock() != nullptr, PlayerStarted(), ADMgrIsStarted(),
            APIsStarted(),           ACIsStarted(),                AEIsStarted(),   FileTimerRunning()};
}

std::ostream& operator<<(std::ostream& os, const TRunning& r) {
    return os << "zep " << r.zep << " vdec " << r.videoDecoder << " vplay " << r.videoPlayer << " adec "
              << r.audioDecoder << " aplay " << r.audioPlayer << " acap " << r.audioCapture << " aenc " << r.audioEncoder << " timer "
              << r.fileTimer;
}

constexpr TRunning kAll{true, true, true, true, true, true, true, true};
constexpr TRunning kNone{false, false, false, false, false, false, false, false};

// Every test leaves the library stopped and the platform down.
class Startup : public ::testing::Test {
protected:
    // The console password variable is cleared so that a value from the environment or from an
    // earlier test cannot change which logins succeed. The assertion requires that each test
    // begins with the platform down.
    void SetUp() override {
        ::unsetenv("NEXOPLAY_CONSOLE_PASSWORD");
        ASSERT_FALSE(ZepIsInitialized());
    }
    // Clean-up repeats until the count reaches zero, which undoes any start-ups a failed test left
    // behind. The platform is then shut down if a test started it itself.
    void TearDown() override {
        while (StartupCount() > 0) DUDOVO_Cleanup();
        if (ZepIsInitialized()) ZepQuit();
    }
};

}  // namespace

// Each start-up returns 1, and the start-ups are counted. The first clean-up only lowers the
// count, and the second one stops every sub-module.
TEST_F(Startup, TwoStartupsAndOneCleanupLeaveItStartedTheSecondStopsEverything) {
    EXPECT_EQ(Running(), kNone);
    EXPECT_EQ(DUDOVO_Startup(), 1);
    EXPECT_EQ(Running(), kAll);
    EXPECT_EQ(DUDOVO_Startup(), 1);
    DUDOVO_Cleanup();
    EXPECT_EQ(Running(), kAll);
    DUDOVO_Cleanup();
    EXPECT_EQ(Running(), kNone);
    // A new start-up starts them again.
    EXPECT_EQ(DUDOVO_Startup(), 1);
    EXPECT_EQ(Running(), kAll);
    DUDOVO_Cleanup();
    EXPECT_EQ(Running(), kNone);
}

// Two clean-ups with nothing started keep the count at 0. After one start-up, the first port
// registered gets number 0.
TEST_F(Startup, AnUnmatchedCleanupDoesNotTakeTheCountBelowZero) {
    DUDOVO_Cleanup();
    DUDOVO_Cleanup();
    EXPECT_EQ(StartupCount(), 0);
    EXPECT_EQ(DUDOVO_Startup(), 1);
    EXPECT_EQ(Running(), kAll);
    CNullProxy proxy;
    const i32 port = RegisterPort(&proxy);
    EXPECT_EQ(port, 0);
    UnRegisterPort(&proxy);
}

// A clean-up while a port is registered lowers the count but stops nothing. Removing that last
// port does not stop anything either, so only a fresh start-up and clean-up pair shuts the library
// down.
TEST_F(Startup, ACleanupWhilePortsExistOnlyCounts) {
    ASSERT_EQ(DUDOVO_Startup(), 1);
    CNullProxy proxy;
    ASSERT_EQ(RegisterPort(&proxy), 0);
    DUDOVO_Cleanup();
    EXPECT_EQ(Running(), kAll);
    UnRegisterPort(&proxy);
    EXPECT_EQ(Running(), kAll);
    // With the ports gone, the next start-up and its clean-up make a whole cycle.
    ASSERT_EQ(DUDOVO_Startup(), 1);
    DUDOVO_Cleanup();
    EXPECT_EQ(Running(), kNone);
}

// The host calls ZepInit before the library starts. The library's start-up and clean-up then leave
// the platform initialised and on the same telnet port, and the host's own login still works.
TEST_F(Startup, AHostThatStartedThePlatformKeepsItAndItsLogin) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    ASSERT_TRUE(ZepInit(FALSE, 0));
    ZepSetTelnetUser("host", "hostpw");
    const u16 port = ZepTelGetPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(DUDOVO_Startup(), 1);
    DUDOVO_Cleanup();
    EXPECT_TRUE(ZepIsInitialized());
    EXPECT_EQ(ZepTelGetPort(), port);
    rig::CTelnetPty t(port);
    EXPECT_TRUE(t.Login("host", "hostpw", ZepGetTelePrompt()));
}

// With the password variable unset, an empty password for admin must fail.
TEST_F(Startup, TheConsoleHasNoBuiltInPassword) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    ASSERT_EQ(DUDOVO_Startup(), 1);
    const u16 port = ZepTelGetPort();
    ASSERT_NE(port, 0);
    rig::CTelnetPty t(port);
    EXPECT_FALSE(t.Login("admin", "", "REZAZUZIVEZ_ARU"));
}

// The variable is read at start-up, so unsetting it afterwards does not change the login that was
// set.
TEST_F(Startup, TheConsolePasswordSettingLogsIn) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    ::setenv("NEXOPLAY_CONSOLE_PASSWORD", "fromsetting", 1);
    ASSERT_EQ(DUDOVO_Startup(), 1);
    ::unsetenv("NEXOPLAY_CONSOLE_PASSWORD");
    rig::CTelnetPty t(ZepTelGetPort());
    EXPECT_TRUE(t.Login("admin", "fromsetting", "REZAZUZIVEZ_ARU"));
}

TEST_F(Startup, ZepParameterRefusalsChangeNothing) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    ASSERT_EQ(DUDOVO_Startup(), 1);
    // One accepted setting goes in first. The six refused ones that follow must leave this login
    // in force.
    ASSERT_EQ(DUDOVO_SetZepParameter(1, "tester", "first"), 1);
    const std::string longName(20, 'u');
    struct TCase {
        u32 mode;
        const char* user;
        const char* pass;
        const char* why;
    };
    for (const TCase& c : {TCase{3, "tester", "second", "mode out of range"},
                           TCase{1, longName.c_str(), "second", "user name of 20 characters"},
                           TCase{1, "tester", "abcdefghijklmnopqrst", "password of 20 characters"},
                           TCase{2, "tester", "", "any address with an empty password"},
                           TCase{2, nullptr, nullptr, "any address without a login"},
                           TCase{1, "tester", nullptr, "loopback without a password"}}) {
        // A refusal returns 0, whereas the accepted call above returned 1.
        EXPECT_EQ(DUDOVO_SetZepParameter(c.mode, c.user, c.pass), 0) << c.why;
    }
    const u16 port = ZepTelGetPort();
    ASSERT_NE(port, 0);
    rig::CTelnetPty t(port);
    EXPECT_TRUE(t.Login("tester", "first", "REZAZUZIVEZ_ARU"));
}

// A mode that cannot be set (no platform yet) leaves the login as it was,
// also for "any address", whose login goes in before the mode.
TEST_F(Startup, ZepParameterWhoseModeFailsKeepsTheLogin) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    ZepSetTelnetUser("tester", "first");
    // With no platform running, setting either mode fails and the login stays tester/first.
    for (u32 mode : {2u, 1u}) EXPECT_EQ(DUDOVO_SetZepParameter(mode, "tester", "second"), 0) << mode;
    // Started by the host: the library's start-up leaves the login alone.
    ASSERT_TRUE(ZepInit(FALSE, 0));
    ASSERT_EQ(DUDOVO_Startup(), 1);
    const u16 port = ZepTelGetPort();
    ASSERT_NE(port, 0);
    rig::CTelnetPty t(port);
    EXPECT_TRUE(t.Login("tester", "first", ZepGetTelePrompt()));
    // The telnet user is reset so that later tests do not start with this login.
    ZepSetTelnetUser(nullptr, nullptr);
}

// Mode 0 closes the console, so the port reads 0. Mode 1 with a login opens it again on a non-zero
// port.
TEST_F(Startup, ZepParameterClosesAndReopensTheConsole) {
    ASSERT_EQ(DUDOVO_Startup(), 1);
    EXPECT_EQ(DUDOVO_SetZepParameter(0, nullptr, nullptr), 1);
    EXPECT_EQ(ZepTelGetPort(), 0);
    EXPECT_EQ(DUDOVO_SetZepParameter(1, "tester", "again"), 1);
    EXPECT_NE(ZepTelGetPort(), 0);
}

TEST_F(Startup, VersionWhetherStartedOrNot) {
    // The version is a constant, the same before and after start-up.
    EXPECT_EQ(DUDOVO_GetVersion(), 0x01021084u);
    ASSERT_EQ(DUDOVO_Startup(), 1);
    EXPECT_EQ(DUDOVO_GetVersion(), 0x01021084u);
}

// The first start-up logs every sub-module's version text; a full clean-up
// forgets the log settings, so the next start-up logs nothing.
TEST_F(Startup, VersionLinesAndCleanupForgetsTheLogSettings) {
    // Logging goes to stdout with every mask bit set before the first start-up, so each
    // sub-module's version line reaches the captured output.
    ASSERT_EQ(DUDOVO_SetLogConfig(NEXO_LOG_STDOUT, 0xFFFFFFFFu, nullptr, 0, 0), 1);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(DUDOVO_Startup(), 1);
    const std::string first = ::testing::internal::GetCapturedStdout();
    for (const char* line : {"AudioPlayer version: vxaudioplayer 0.1.0", "AudioCapture version: vxaudiocapture 0.1.0"})
        EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;
    DUDOVO_Cleanup();
    ASSERT_EQ(StartupCount(), 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(DUDOVO_Startup(), 1);
    const std::string second = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(second.find("version:"), std::string::npos) << second;
}

// ProgramFolder ends in a separator, and GetModuleDir returns the same folder without it.
TEST(ModuleDir, IsTheFolderOfTheModuleWithoutTheLastSeparator) {
    const std::string folder = plat::ProgramFolder();  // ends in "/"
    ASSERT_FALSE(folder.empty());
    const std::string want = folder.substr(0, folder.size() - 1);
    // The address of a library function picks the module whose folder is asked for.
    const void* self = reinterpret_cast<const void*>(&DUDOVO_Startup);
    std::string buf(want.size() + 8, 'x');
    EXPECT_EQ(GetModuleDir(self, buf.data(), static_cast<u32>(buf.size())), want.size());
    EXPECT_EQ(std::string(buf.c_str()), want);
    // A small buffer gets the start of it, terminated; the result stays the full length.
    char small[5];
    // A 5-byte buffer receives four characters and the terminator. The return value is still the
    // full length, so a caller can see the text was cut and how much room it needs.
    EXPECT_EQ(GetModuleDir(self, small, sizeof small), want.size());
    EXPECT_EQ(std::string(small), want.substr(0, 4));
    // No module at that address.
    EXPECT_EQ(GetModuleDir(reinterpret_cast<const void*>(std::uintptr_t{16}), buf.data(), 8), 0u);
}
