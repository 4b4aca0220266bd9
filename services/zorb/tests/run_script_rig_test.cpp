// scripts/run as a user meets it: started a second time while it runs, and
// ended with Ctrl-C on its terminal during a push. It runs from a tree of its
// own in a temporary folder: the real scripts, build/bin with this build's
// zorb, qepush and libraries, and a cmake on PATH that does nothing (the
// programs are built already). It starts its own display and sound server, as
// on a machine with none; the push goes to the rig's nginx.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testing/rigenv.h"
#include "zorbproc.h"

using namespace zorbtest;

namespace {

// Running and not a zombie.
bool Alive(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto r = stat.rfind(')');
    return r != std::string::npos && r + 2 < stat.size() && stat[r + 2] != 'Z';
}

// Processes (not zombies) of the session sid.
std::vector<pid_t> SessionMembers(pid_t sid) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0) continue;
        const std::string stat = ReadText(e.path().string() + "/stat");
        const auto r = stat.rfind(')');
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
        if (r == std::string::npos || std::sscanf(stat.c_str() + r + 2, "%c %d %d %d", &state, &ppid, &pgrp, &session) != 4)
            continue;
        if (session == sid && state != 'Z') out.push_back(pid);
    }
    return out;
}

// Kills what is left of a session when the test ends, passed or failed.
struct TSessionGuard {
    pid_t sid;
    ~TSessionGuard() {
        for (pid_t p : SessionMembers(sid)) ::kill(p, SIGKILL);
    }
};

class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(BinDir() + "qepush")) GTEST_SKIP() << "build/bin/qepush is not built yet";
        if (rig::Var("ZORB_RTMP_URL").empty()) GTEST_SKIP() << "test rig without nginx";
        namespace fs = std::filesystem;
        m_root = rig::MakeTempDir("runscript");
        ASSERT_FALSE(m_root.empty());
        for (const char* d : {"/scripts", "/build/bin", "/stub", "/xdg"}) fs::create_directories(m_root + d);
        ::chmod((m_root + "/xdg").c_str(), 0700);
        for (const char* s : {"run", "rig.sh", "deps"})
            fs::copy_file(rig::ScriptPath(s), m_root + "/scripts/" + s);
        for (const char* p : {"zorb", "qepush"}) fs::copy_file(BinDir() + p, m_root + "/build/bin/" + p);
        rig::Run("ln -sf " + BinDir() + "lib*.so " + m_root + "/build/bin/");
        std::ofstream(m_root + "/stub/cmake") << "#!/bin/sh\nexit 0\n";
        ::chmod((m_root + "/stub/cmake").c_str(), 0755);
    }
    void TearDown() override {
        if (!m_root.empty()) std::filesystem::remove_all(m_root);
    }
    // scripts/run with zorb on its own control port; no display and no sound
    // server to be found, so it starts both.
    rig::TChildSpec Spec(unsigned short port) const {
        rig::TChildSpec spec;
        spec.argv = {"bash", m_root + "/scripts/run", "--listen", "127.0.0.1:" + std::to_string(port), "--node-port",
                     "0"};
        const char* path = std::getenv("PATH");
        spec.env = {"PATH=" + m_root + "/stub:" + (path ? path : "/usr/bin:/bin"), "XDG_RUNTIME_DIR=" + m_root + "/xdg",
                    "DISPLAY", "PULSE_SERVER=unix:" + m_root + "/no-sound-server", "PULSE_COOKIE", "ZORB_RIG_STATE"};
        spec.stopSignal = SIGKILL;
        return spec;
    }
    Reply Ask(unsigned short port, const std::string& req) {
        int code = 0;
        const std::string out = rig::RunArgv({"/usr/bin/python3", ZORB_CLIENT_PY, std::to_string(port), req}, &code);
        return Reply(code == 0 ? out : "");
    }
    std::string m_root;
};

// The second start refuses, names the running zorb and touches nothing of
// it; Ctrl-C on the first ends zorb, its push worker, its display and sound
// server, and removes its folder.
TEST_F(RunScript, SecondStartRefusesAndCtrlCLeavesNothingBehind) {
    const unsigned short port = FreePort();
    rig::TChildSpec spec = Spec(port);
    spec.terminal = true;  // Ctrl-C: the terminal signals its whole foreground group
    rig::Child first;
    ASSERT_TRUE(first.Start(spec));
    const pid_t session = first.Pid();  // it leads the terminal's session
    const TSessionGuard firstLeft{session};
    std::string text, line;
    const std::regex listening(R"(run: zorb \(pid ([0-9]+)\) is listening)");
    const std::regex xvfb(R"(rig: Xvfb pid ([0-9]+) on)"), pulse(R"(rig: PulseAudio pid ([0-9]+) at unix:(\S+)/pulse/run/native)");
    pid_t zorb = 0, xvfbPid = 0, pulsePid = 0;
    std::string rigDir;
    std::smatch m;
    while (zorb == 0 && first.ReadLine(&line, 60000)) {
        text += line + "\n";
        if (std::regex_search(line, m, xvfb)) xvfbPid = std::atoi(m[1].str().c_str());
        if (std::regex_search(line, m, pulse)) pulsePid = std::atoi(m[1].str().c_str()), rigDir = m[2].str();
        if (std::regex_search(line, m, listening)) zorb = std::atoi(m[1].str().c_str());
    }
    ASSERT_GT(zorb, 0) << text;
    ASSERT_GT(xvfbPid, 0) << text;
    ASSERT_GT(pulsePid, 0) << text;
    ASSERT_TRUE(std::filesystem::is_directory(rigDir)) << text;
    // The banner's remaining lines.
    while (first.ReadLine(&line, 500)) text += line + "\n";
    const std::string out = m_root + "/build/bin/zorb.out";
    const auto outSize = std::filesystem::file_size(out);
    ASSERT_GT(outSize, 0u);

    // The second: refused at once, before building or starting anything.
    rig::TChildSpec again = Spec(FreePort());
    again.terminal = true;
    rig::Child second;
    ASSERT_TRUE(second.Start(again));
    const TSessionGuard secondLeft{second.Pid()};
    std::string said;
    while (second.ReadLine(&line, 20000)) said += line + "\n";
    EXPECT_EQ(second.Wait(10000), 1);
    EXPECT_NE(said.find("zorb already runs: pid " + std::to_string(zorb) + ", " + m_root + "/build/bin/zorb"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("rig:"), std::string::npos) << "it started a display or sound server:\n" << said;
    EXPECT_GE(std::filesystem::file_size(out), outSize) << "the running zorb's output was emptied";
    EXPECT_TRUE(Alive(zorb));

    // A push with sound from the first's display and sound server.
    Reply r = Ask(port, R"({"req":"startcaptopush","ssno":1,"isdesktop":1,"hasaudio":1,"out":{"w":320,"h":180},"url":")" +
                            rig::Var("ZORB_RTMP_URL") + "/runscript" + std::to_string(getpid()) + "\"}");
    ASSERT_EQ(r.Num("error"), 0) << r.Text();
    const auto workers = ChildrenNamed(zorb, "qepush");
    ASSERT_EQ(workers.size(), 1u);

    ASSERT_TRUE(first.Write("\x03"));
    while (first.ReadLine(&line, 200)) text += line + "\n";
    EXPECT_EQ(first.Wait(20000), 130) << text;
    std::vector<pid_t> left;
    EXPECT_TRUE(WaitUntil(
        [&] {
            left = SessionMembers(session);
            for (pid_t p : {zorb, workers[0], xvfbPid, pulsePid})
                if (Alive(p)) left.push_back(p);
            return left.empty();
        },
        10000))
        << "still running: " << ::testing::PrintToString(left) << "\n" << text;
    EXPECT_FALSE(std::filesystem::exists(rigDir)) << text;
}

}  // namespace
