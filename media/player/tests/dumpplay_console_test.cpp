// The dump players as an engineer starts them on the console: telnet into a
// host process that started the library, an adapter port of the recording
// adapter ("td") checked through the calls it kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nexohost.h"
#include "platform/clock.h"

namespace {

std::string Chunk(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13);
    return s;
}

}  // namespace

// nexoopenps feeds every chunk that ps.txt (in the host's current folder)
// names from ps.dat, three times over, as a program stream whose packet
// numbers count up from 1; the console answers at once.
TEST(DumpPlayConsole, OpenPsFeedsTheAdapterPort) {
    if (!rig::CTelnetPty::Available()) GTEST_SKIP() << "telnet not installed";
    nexotest::CConsole con;
    ASSERT_TRUE(con.Ready());
    const int port = con.Host().Do("port td 0");
    ASSERT_GE(port, 0);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("dumpplay_console_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<size_t> lens = {1000, 1, 3000, 77};
    std::string dat;
    for (size_t i = 0; i < lens.size(); ++i) dat += Chunk(lens[i], static_cast<int>(i) * 31);
    std::ofstream(dir / "ps.dat", std::ios::binary) << dat;
    std::ofstream(dir / "ps.txt") << "1000\n1\n3000\n77\n";
    ASSERT_EQ(con.Host().Do("cd " + dir.string()), 0);
    con.Host().Do("clearcalls");

    EXPECT_TRUE(con.Run("nexoopenps " + std::to_string(port)).ok);
    std::vector<nexotest::TRecCall> calls;
    const std::uint64_t end = plat::MonotonicMs() + 10000;
    while ((calls = nexotest::RecCalls(con.Host(), 65)).size() < 3 * lens.size() && plat::MonotonicMs() < end)
        plat::SleepMs(50);
    ASSERT_EQ(calls.size(), 3 * lens.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const size_t c = i % lens.size();
        size_t at = 0;
        for (size_t k = 0; k < c; ++k) at += lens[k];
        ASSERT_EQ(calls[i].size(), 3u);
        EXPECT_TRUE(calls[i][0].bytes == dat.substr(at, lens[c]));
        EXPECT_EQ(calls[i][1].n, static_cast<long long>(lens[c]));
        EXPECT_EQ(calls[i][2].n, static_cast<long long>(i + 1));
    }
    con.Host().Do("free " + std::to_string(port));
    std::filesystem::remove_all(dir);
}
