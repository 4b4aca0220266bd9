// The library in processes of its own: the settings file at start-up, and
// multicast between two network namespaces joined by a veth pair.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "netsock_helpers.h"
#include "platform/module.h"
#include "testing/rigenv.h"

using namespace nettest;

namespace {

std::string Probe() { return plat::ProgramFolder() + "medianet_probe"; }

std::string RunCmd(const std::string& cmd) { return rig::Run(cmd); }

constexpr const char* kMark = "probe: ";

// The probe's result lines, without their mark.
std::string ProbeLines(const std::string& out) {
    std::string res;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(at, nl - at);
        if (line.rfind(kMark, 0) == 0) res += line.substr(std::strlen(kMark)) + "\n";
        at = nl + 1;
    }
    return res;
}

std::string MakeTempDir() {
    char tmpl[] = "/tmp/medianet_proc_XXXXXX";
    return mkdtemp(tmpl);
}

// A child process with its standard input and output on pipes.
class CChild {
public:
    explicit CChild(const std::vector<std::string>& argv) {
        rig::TChildSpec spec;
        spec.argv = argv;
        spec.pipeIn = spec.pipeOut = true;
        m_proc.Start(spec);
    }
    ~CChild() { m_proc.CloseIn(); }
    // The next result line of the probe.
    std::string Line() {
        std::string s;
        while (m_proc.ReadLine(&s, 60000))
            if (s.rfind(kMark, 0) == 0) return s.substr(std::strlen(kMark));
        return {};
    }
    std::string Ask(const std::string& cmd) {
        const std::string line = cmd + "\n";
        if (!m_proc.Write(line)) return {};
        return Line();
    }

private:
    rig::Child m_proc;  // ended with SIGTERM
};

}  // namespace

// SocketMode and TosInfo come from the working directory, every other
// section from the program's folder, and only the first start-up reads.
TEST(StartUpSettings, ReadOnceFromTheirTwoFolders) {
    const std::string exeDir = MakeTempDir(), cwdDir = MakeTempDir();
    ASSERT_EQ(rig::Shell("cp '" + Probe() + "' '" + exeDir + "/'"), 0);
    std::ofstream(cwdDir + "/NetDebugCfg.ini") << "[SocketMode]\r\nUseRawSocket = 1\r\n[TosInfo]\r\nTosType = 1\r\n"
                                                  "TosAudValue = 46\r\n[RTPPROCESS]\r\nFrameRelyMode = 1\r\n"
                                                  "[SENDRATIO]\r\nLess1M = 11\r\n";
    std::ofstream(exeDir + "/NetDebugCfg.ini") << "[SocketMode]\nUseRawSocket = 0\n[TosInfo]\nTosType = 2\n"
                                                  "TosAudValue = 99\n[RTPPROCESS]\nFrameRelyMode = 2\n"
                                                  "ForceH263Plus = 1\n[RTCP]\nTaskStart = 1\n[SENDRATIO]\n"
                                                  "Less1M = 400\nMore1M = 500\n[AdditionMulticastInfo]\n"
                                                  "IfAddress = 10.9.8.7\n";
    const std::string out = ProbeLines(RunCmd("cd '" + cwdDir + "' && '" + exeDir + "/medianet_probe' settings '" + cwdDir +
                                "/NetDebugCfg.ini' '" + exeDir + "/NetDebugCfg.ini' 2>/dev/null"));
    const std::string want =
        "raw=1 tostype=1 aud=46 vid=184 data=184 rely=2 h263=1 rtcp=1 less=400 more=500 if=0a090807\n";
    EXPECT_EQ(out, want + want) << "the second start-up reads nothing";
    std::error_code ec;
    std::filesystem::remove_all(exeDir, ec);
    std::filesystem::remove_all(cwdDir, ec);
}

// Two namespaces of this test joined by a veth pair: a receive socket on
// 239.1.2.3 in one gets what the other sends, joined on the veth address only
// (not on 127.0.0.1) and left on close; a raw send there carries the TTL
// setting.
TEST(Multicast, AcrossTwoNamespaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!HaveTool("ip")) GTEST_SKIP() << "iproute2 is not installed";
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string nsA = "mnA" + tag, nsB = "mnB" + tag, vA = "mva" + tag, vB = "mvb" + tag;
    const std::string setup = "ip netns add " + nsA + " && ip netns add " + nsB + " && ip link add " + vA +
                              " type veth peer name " + vB + " && ip link set " + vA + " netns " + nsA +
                              " && ip link set " + vB + " netns " + nsB + " && ip -n " + nsA +
                              " addr add 10.201.0.1/24 dev " + vA + " && ip -n " + nsB +
                              " addr add 10.201.0.2/24 dev " + vB + " && ip -n " + nsA + " link set lo up && ip -n " +
                              nsB + " link set lo up && ip -n " + nsA + " link set " + vA + " up && ip -n " + nsB +
                              " link set " + vB + " up && ip -n " + nsB + " route add 224.0.0.0/4 dev " + vB;
    struct TCleanup {
        std::string cmd;
        ~TCleanup() { rig::Shell(cmd); }
    } cleanup{"ip netns del " + nsA + " 2>/dev/null; ip netns del " + nsB + " 2>/dev/null"};
    if (rig::Shell(setup + " 2>/dev/null") != 0) GTEST_SKIP() << "network namespaces cannot be made here";

    const std::string port = "5400";
    CChild rcv({"ip", "netns", "exec", nsA, Probe(), "mrecv", "239.1.2.3", port});
    ASSERT_EQ(rcv.Line(), "joined 1") << "one address besides 127.0.0.1";
    EXPECT_NE(RunCmd("ip -n " + nsA + " maddr show dev " + vA).find("239.1.2.3"), std::string::npos);
    EXPECT_EQ(RunCmd("ip -n " + nsA + " maddr show dev lo").find("239.1.2.3"), std::string::npos);

    const std::string sent = ProbeLines(RunCmd("ip netns exec " + nsB + " " + Probe() + " msend 239.1.2.3 " + port +
                                 " 10.201.0.2 5 0 3 2>/dev/null"));
    EXPECT_EQ(sent, "sent 5 raw 0\n");
    EXPECT_TRUE(WaitFor([&] { return rcv.Ask("count") == "got 5"; }, 3000));

    if (HaveTool("tshark")) {
        const auto packets = Capture(vA, "udp port " + port, 1, "ip netns exec " + nsA + " ", [&] {
            // 25 packets 20 ms apart per run: few processes beside tshark's start.
            EXPECT_EQ(ProbeLines(RunCmd("ip netns exec " + nsB + " " + Probe() + " msend 239.1.2.3 " + port +
                                        " 10.201.0.2 25 1 7 2>/dev/null")),
                      "sent 25 raw 1\n");
        });
        ASSERT_EQ(packets.size(), 1u);
        const std::string& json = packets[0];
        EXPECT_NE(json.find("\"ip.ttl\": \"7\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"ip.dst\": \"239.1.2.3\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"udp.checksum.status\": \"1\""), std::string::npos) << json;
    }

    EXPECT_EQ(rcv.Ask("close"), "closed");
    EXPECT_EQ(RunCmd("ip -n " + nsA + " maddr show dev " + vA).find("239.1.2.3"), std::string::npos) << "left on close";
}
