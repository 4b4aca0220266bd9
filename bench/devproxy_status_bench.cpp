// The periodic status line of a built-in port (its queries and log lines,
// through the log's standard-output writer into a file) beside writing the
// same bytes with fwrite and fflush, one line at a time; the line's cost
// with the log off (its queries alone); and the caller's cost through the
// library's queued file log.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "benchclock.h"
#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "zep/zeptesthook.h"

namespace {

constexpr int kSets = 1000;  // status lines of the first run (about 1 MB of log)
constexpr int kRounds = 9, kRoundSets = 200;

// Standard output into a file while it lives, the log writing to it.
class TStdoutToFile {
public:
    explicit TStdoutToFile(const std::filesystem::path& path)
        : m_saved(::dup(1)), m_file(std::fopen(path.c_str(), "wb")) {
        std::fflush(stdout);
        if (m_saved >= 0 && m_file) ::dup2(::fileno(m_file), 1);
        NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_WARN, nullptr, 0, 0);
    }
    ~TStdoutToFile() {
        NexoUnConfigLog();
        std::fflush(stdout);
        if (m_saved >= 0) {
            ::dup2(m_saved, 1);
            ::close(m_saved);
        }
        if (m_file) std::fclose(m_file);
    }
    TStdoutToFile(const TStdoutToFile&) = delete;
    TStdoutToFile& operator=(const TStdoutToFile&) = delete;
    bool Ok() const { return m_saved >= 0 && m_file; }

private:
    int m_saved;
    std::FILE* m_file;
};

}  // namespace

int main() {
    char tmpl[] = "/tmp/statusbenchXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir(tmpl);
    if (!DUDOVO_Startup()) return 1;
    i32 port = -1;
    if (DUDOVO_GetPort(nullptr, 0, &port) != 1 || DUDOVO_OpenStream(port, nullptr, 0, 0) != 1) return 1;
    auto* p = static_cast<CVXDevProxy*>(PortEntry(port));

    // The queries alone: the log takes no line.
    NexoConfigLog(NEXO_LOG_OFF, 0, nullptr, 0, 0);
    p->WriteStatusLines();
    double t0 = WallSeconds();
    for (int i = 0; i < kSets; ++i) p->WriteStatusLines();
    const double tQuiet = WallSeconds() - t0;

    // Through the log's standard-output writer (one fputs and fflush per
    // line), standard output sent to a file.
    const std::filesystem::path outPath = dir / "status.out";
    double tLine = 0;
    {
        TStdoutToFile out(outPath);
        if (!out.Ok()) return 1;
        t0 = WallSeconds();
        for (int i = 0; i < kSets; ++i) p->WriteStatusLines();
        tLine = WallSeconds() - t0;
    }
    const std::string all = [&] {
        std::ifstream f(outPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }();
    const size_t setBytes = all.size() / kSets;
    size_t sets = 0;
    for (size_t at = all.find("version: 4228"); at != std::string::npos; at = all.find("version: 4228", at + 1)) ++sets;

    // The peer: the last set's lines (each begins with its line feed), one
    // fwrite and fflush each.
    std::vector<std::string> lines;
    size_t peerBytes = 0;
    for (size_t end = all.size(); peerBytes < setBytes;) {
        const size_t at = end == 0 ? std::string::npos : all.rfind('\n', end - 1);
        if (at == std::string::npos) return 1;
        lines.insert(lines.begin(), all.substr(at, end - at));
        peerBytes += end - at;
        end = at;
    }
    // The log writer's own share: the same line texts (without the prefix
    // the log adds) through NexoPrintLog, standard output to a file again.
    std::vector<std::string> bodies;
    for (const std::string& l : lines) {
        const size_t at = l.find("] ");
        bodies.push_back(at == std::string::npos ? l : l.substr(at + 2));
    }

    // Rounds of the three, interleaved, so that the others' load on the
    // machine falls on all three alike; the medians are reported.
    std::vector<double> vLine, vPeer, vPlain;
    for (int round = 0; round < kRounds; ++round) {
        {
            TStdoutToFile out(dir / "status.round");
            if (!out.Ok()) return 1;
            t0 = WallSeconds();
            for (int i = 0; i < kRoundSets; ++i) p->WriteStatusLines();
            vLine.push_back((WallSeconds() - t0) * 1e6 / kRoundSets);
        }
        std::FILE* f = std::fopen((dir / "peer.round").c_str(), "wb");
        if (!f) return 1;
        t0 = WallSeconds();
        for (int i = 0; i < kRoundSets; ++i) {
            for (const std::string& l : lines) {
                std::fwrite(l.data(), 1, l.size(), f);
                std::fflush(f);
            }
        }
        vPeer.push_back((WallSeconds() - t0) * 1e6 / kRoundSets);
        std::fclose(f);
        {
            TStdoutToFile out(dir / "plain.round");
            if (!out.Ok()) return 1;
            t0 = WallSeconds();
            for (int i = 0; i < kRoundSets; ++i)
                for (const std::string& body : bodies) NexoPrintLog(NEXO_LOG_WARN, "Ruruzavuri", "%s", body.c_str());
            vPlain.push_back((WallSeconds() - t0) * 1e6 / kRoundSets);
        }
    }
    const double tLineUs = SampleStats(vLine).median, tPeerUs = SampleStats(vPeer).median;
    const double tPlainUs = SampleStats(vPlain).median;

    // The check every input call makes while no line is due.
    constexpr int kChecks = 1'000'000;
    t0 = WallSeconds();
    for (int i = 0; i < kChecks; ++i) p->StatusLine();
    const double tCheck = WallSeconds() - t0;

    // Through the library's file log, which queues the lines to a writer
    // thread: the caller's time, and how many sets reached the file.
    const std::filesystem::path logDir = dir / "log";
    std::filesystem::create_directories(logDir);
    if (NexoConfigLog(NEXO_LOG_FILE, NEXO_LOG_WARN, logDir.c_str(), 0, 2) != 0) return 1;
    t0 = WallSeconds();
    for (int i = 0; i < kSets; ++i) p->WriteStatusLines();
    const double tQueued = WallSeconds() - t0;
    ZepLogWaitIdle(20000);
    NexoUnConfigLog();
    size_t logged = 0;
    for (const auto& e : std::filesystem::directory_iterator(logDir)) {
        std::ifstream lf(e.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(lf), std::istreambuf_iterator<char>()};
        for (size_t at = text.find("version: 4228"); at != std::string::npos; at = text.find("version: 4228", at + 1))
            ++logged;
    }

    std::printf("status line of a built-in port, %d sets, %zu bytes each (%zu lines; %zu sets counted)\n", kSets,
                setBytes, lines.size(), sets);
    std::printf("  medians of %d interleaved rounds of %d sets, per set:\n", kRounds, kRoundSets);
    std::printf("  status line, log to stdout (a file)     : %8.2f us (first run of %d: %.2f us)\n", tLineUs, kSets,
                tLine * 1e6 / kSets);
    std::printf("  same bytes, fwrite + fflush per line    : %8.2f us\n", tPeerUs);
    std::printf("  same texts through the log, no queries  : %8.2f us\n", tPlainUs);
    std::printf("  status line with the log off (queries)  : %8.2f us\n", tQuiet * 1e6 / kSets);
    std::printf("  status line / fwrite+fflush: %.2f\n", tLineUs / tPeerUs);
    std::printf("  the check of an input call, no line due : %8.3f us\n", tCheck * 1e6 / kChecks);
    std::printf("  status line to the file log, caller     : %8.2f us (%zu of %d sets reached the file)\n",
                tQueued * 1e6 / kSets, logged, kSets);

    DUDOVO_CloseStream(port);
    DUDOVO_FreePort(port);
    DUDOVO_Cleanup();
    if (!std::getenv("STATUS_BENCH_KEEP")) std::filesystem::remove_all(dir);
    return 0;
}
