// libnexoplay.so as a host process meets it: loaded by absolute path into a
// program of its own, with its own copy of the platform, its console reached
// with Debian's telnet, its log file and its start-up count.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "nexohost.h"
#include "platform/module.h"
#include "testing/telnetpty.h"
#include "testing/child.h"

namespace {

using nexotest::CHost;
using nexotest::ListeningPorts;

// Holds a loopback port for the life of the object; -1 when it was taken.
class CPortHold {
public:
    explicit CPortHold(unsigned port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As the console binds: a connection to the port that was just closed
        // (TIME_WAIT) does not keep a listener off it.
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 1) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CPortHold() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

bool PortFree(unsigned port) { return CPortHold(port).Held(); }

std::string MakeDir() {
    char tmpl[] = "/tmp/nexoplayprocXXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

}  // namespace

// Without a platform in the process, the start-up starts one with its console
// on the loopback interface; telnet logs in with the login given through
// DUDOVO_SetZepParameter and runs an exported command of the library.
TEST(NexoplayProcess, StartupOpensTheConsoleOnLoopbackAndTelnetRunsACommand) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    const bool bDefaultFree = PortFree(2520);
    CHost host;
    ASSERT_TRUE(host.Ready());
    ASSERT_EQ(host.Do("startup"), 1);
    const auto ports = ListeningPorts(host.Pid());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].addr, "127.0.0.1");
    // 2520 unless another program took it meanwhile (others on this machine
    // open consoles too); then a port from 2500 up.
    if (ports[0].port != 2520u) {
        EXPECT_FALSE(bDefaultFree && PortFree(2520)) << "2520 was free, the console took " << ports[0].port;
        EXPECT_GE(ports[0].port, 2500u);
        EXPECT_LT(ports[0].port, 8000u);
    }
    ASSERT_EQ(host.Do("setzep 1 tester s3cret"), 1);
    {
        rig::CTelnetPty t(ports[0].port);
        ASSERT_TRUE(t.Login("tester", "s3cret", "REZAZUZIVEZ_ARU"));
        t.Type("DUDOVO_GetVersion");
        EXPECT_TRUE(t.WaitFor("value=16912516"));
    }
    EXPECT_EQ(host.Do("cleanup"), 0);
    EXPECT_TRUE(ListeningPorts(host.Pid()).empty());
    host.Do("quit");
}

// The console serves the host's own user: another local user's connection
// is closed at once, and the owner's logged-in session goes on.
TEST(NexoplayProcess, ConsoleRefusesAnotherUserWithoutTouchingTheOwnersSession) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    CHost host;
    ASSERT_TRUE(host.Ready());
    ASSERT_EQ(host.Do("startup"), 1);
    const auto ports = ListeningPorts(host.Pid());
    ASSERT_EQ(ports.size(), 1u);
    ASSERT_EQ(host.Do("setzep 1 tester s3cret"), 1);
    {
        rig::CTelnetPty t(ports[0].port);
        ASSERT_TRUE(t.Login("tester", "s3cret", "REZAZUZIVEZ_ARU"));
        const std::string port = std::to_string(ports[0].port);
        const std::string other = rig::RunArgv(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "timeout", "5", "bash", "-c",
             "exec 3<>/dev/tcp/127.0.0.1/" + port + " && cat <&3"});
        EXPECT_NE(other.find("own user only"), std::string::npos) << other;
        EXPECT_EQ(other.find("Username:"), std::string::npos) << other;
        t.Type("DUDOVO_GetVersion");
        EXPECT_TRUE(t.WaitFor("value=16912516"));
    }
    EXPECT_EQ(host.Do("cleanup"), 0);
    host.Do("quit");
}

// With 2520 taken the console takes the first free port from 2500 up.
TEST(NexoplayProcess, ATakenDefaultPortGivesTheFirstFreeFrom2500) {
    CPortHold hold(2520);  // taken by this test or by another process
    std::vector<bool> freeBefore(8000, false);
    for (unsigned p = 2500; p < 2600; ++p) freeBefore[p] = p != 2520 && PortFree(p);
    CHost host;
    ASSERT_TRUE(host.Ready());
    ASSERT_EQ(host.Do("startup"), 1);
    const auto ports = ListeningPorts(host.Pid());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0].port, 2520u);
    // Other programs on this machine may take or free ports meanwhile: a port
    // below the chosen one that was free before the start-up and is still free
    // after it was skipped.
    EXPECT_GE(ports[0].port, 2500u);
    EXPECT_LT(ports[0].port, 8000u);
    for (unsigned p = 2500; p < ports[0].port && p < 2600; ++p)
        EXPECT_FALSE(freeBefore[p] && PortFree(p)) << "port " << p << " was free, the console took " << ports[0].port;
    host.Do("cleanup");
    host.Do("quit");
}

TEST(NexoplayProcess, TheLogFileNeedsADirectoryAndAppearsInIt) {
    const std::string dir = MakeDir();
    ASSERT_FALSE(dir.empty());
    CHost host;
    ASSERT_TRUE(host.Ready());
    EXPECT_EQ(host.Do("setlog 8 3 - 5"), 0);
    EXPECT_EQ(host.Do("setlog 8 15 " + dir + " 5"), 1);
    ASSERT_EQ(host.Do("startup"), 1);
    EXPECT_EQ(host.Do("version"), 0x01021084);
    host.Do("cleanup");
    host.Do("quit");
    bool found = false;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind("nexoplay.log", 0) == 0) found = true;
        ::closedir(d);
    }
    EXPECT_TRUE(found) << dir;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Two start-ups and one clean-up leave the library started; the second
// clean-up stops it with every sub-module and thread it started; a new
// start-up starts them again.
TEST(NexoplayProcess, TheCountDecidesWhenEverythingStopsAndStartsAgain) {
    CHost host;
    ASSERT_TRUE(host.Ready());
    const long baseThreads = host.Do("threads");
    ASSERT_EQ(baseThreads, 1);
    ASSERT_EQ(host.Do("startup"), 1);
    ASSERT_EQ(host.Do("startup"), 1);
    const long runningThreads = host.Do("threads");
    EXPECT_GT(runningThreads, baseThreads);
    host.Do("cleanup");
    for (const char* probe : {"vxae", "vxad", "vxap", "vxvp"}) EXPECT_EQ(host.Do(probe), 0) << probe;
    EXPECT_EQ(host.ThreadsSettled(runningThreads), runningThreads);
    host.Do("cleanup");
    for (const char* probe : {"vxae", "vxad", "vxap", "vxvp"}) EXPECT_NE(host.Do(probe), 0) << probe;
    EXPECT_EQ(host.ThreadsSettled(baseThreads), baseThreads);
    EXPECT_TRUE(ListeningPorts(host.Pid()).empty());
    ASSERT_EQ(host.Do("startup"), 1);
    for (const char* probe : {"vxae", "vxad", "vxap", "vxvp"}) EXPECT_EQ(host.Do(probe), 0) << probe;
    EXPECT_EQ(host.ThreadsSettled(runningThreads), runningThreads);
    host.Do("cleanup");
    EXPECT_EQ(host.ThreadsSettled(baseThreads), baseThreads);
    host.Do("quit");
}

// libavcodec, loaded with the library, keeps what its start-up allocated
// (with the libraries it brings) in its globals; unloaded at the library's
// release, the sanitizer reports that memory from an unknown module. Kept
// loaded, it stays reachable.
static void KeepLibavcodecLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "/libavcodec.so"))
                ::dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

// What libnexoplay.so exports: its own calls, the audio ports, the lock and
// the log; its copies of the platform and the static libraries stay hidden.
TEST(NexoplayLibrary, ExportsItsCallsTheAudioPortsTheLockAndTheLog) {
    std::string err;
    void* lib = plat::LoadModule(plat::ProgramFolder() + plat::SharedObjectName("nexoplay.dll"), &err);
    ASSERT_NE(lib, nullptr) << err;
    KeepLibavcodecLoaded();
    for (const char* name : {"DUDOVO_Startup", "DUDOVO_Cleanup", "DUDOVO_SetLogConfig", "DUDOVO_SetZepParameter",
                             "DUDOVO_GetVersion", "DUDOVO_GetLastError", "VXAE_OpenAudio", "VXAC_OpenAudioRecord",
                             "NexoPrintLog", "_ZN9CNexoLockC1Ev", "_ZN9CNexoLock4LockEv"})
        EXPECT_NE(plat::ModuleSymbol(lib, name), nullptr) << name;
    for (const char* name : {"ZepInit", "ZepIsInitialized", "_Z12RegisterPortP9IDevProxy", "_Z12CheckDecoderPP9IDevProxyj"})
        EXPECT_EQ(plat::ModuleSymbol(lib, name), nullptr) << name;
    plat::FreeModule(lib);
}
