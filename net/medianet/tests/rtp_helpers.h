#pragma once
// Helpers of the RTP session tests: RTP packets built by hand, port pairs,
// report parsing, and a tshark capture on the loop-back interface decoded
// with the RTP and RTCP dissectors.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "medianet/rtpwire.h"
#include "netsock_helpers.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "testing/child.h"
#include "testing/ports.h"

namespace rtptest {

// A plain RTP packet: V=2, no CSRC, the given header fields and payload size.
inline std::vector<u8> RtpPacket(u16 seq, u32 ts, u32 ssrc, u32 payload, u8 pt = 96, bool marker = false) {
    std::vector<u8> p(RTP_HEAD_LEN + payload, 0xA5);
    p[0] = 0x80;
    p[1] = static_cast<u8>((marker ? 0x80 : 0) | pt);
    RtpPut16(&p[2], seq);
    RtpPut32(&p[4], ts);
    RtpPut32(&p[8], ssrc);
    return p;
}

// Two free consecutive UDP ports on 127.0.0.1 (RTP, RTCP), the first even.
inline u16 FreePortPair() {
    const u16 p = rig::FreeLoopbackPorts(SOCK_DGRAM, 3);
    return p == 0 ? 0 : static_cast<u16>(p % 2 == 0 ? p : p + 1);
}

// One part of a compound RTCP packet as built by the session.
struct TPart {
    u8 type = 0, count = 0;
    std::vector<u8> body;  // after the header word
};
inline std::vector<TPart> Parts(const u8* p, u32 len) {
    std::vector<TPart> out;
    for (u32 at = 0; at + 4 <= len;) {
        TPart t;
        t.count = p[at] & 0x1F;
        t.type = p[at + 1];
        const u32 n = 4u * RtpGet16(p + at + 2);
        if (at + 4 + n > len) break;
        t.body.assign(p + at + 4, p + at + 4 + n);
        out.push_back(t);
        at += 4 + n;
    }
    return out;
}

// tshark on lo writing a capture file; started and known to capture before
// the constructor returns: probe datagrams to a port of its own go out until
// the file grows.
class CTshark {
public:
    explicit CTshark(const std::string& userFilter) {
        m_probe = nettest::FreeUdpPorts(1)[0];
        const std::string filter = "(" + userFilter + ") or (udp and port " + std::to_string(m_probe) + ")";
        char tmpl[] = "/tmp/rtpcapXXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0) ::close(fd);
        m_file = std::string(tmpl) + ".pcapng";
        ::unlink(tmpl);
        rig::TChildSpec spec;
        spec.argv = {"tshark", "-i", "lo", "-B", "32", "-f", filter, "-w", m_file, "-a", "duration:90"};
        spec.outFile = "/dev/null";
        spec.pipeErr = true;
        spec.stopSignal = SIGINT;  // lets it close the file
        if (!m_proc.Start(spec)) return;
        // The file exists once dumpcap runs; packets reach it a little later.
        const u64 end = plat::MonotonicMs() + 30000;
        for (std::string line; line.find("Capture started") == std::string::npos;) {
            const u64 now = plat::MonotonicMs();
            if (now >= end || !m_proc.ReadErrLine(&line, static_cast<int>(end - now))) break;
        }
        m_ready = ProbeUntilWritten(end);
    }
    // Probe datagrams carrying a token of this call until one of them is in
    // the file: the capture writes packets in the order the kernel saw them,
    // so everything sent before the probe is there too. (A grown file alone
    // proves nothing: it may only hold older packets written late.)
    bool ProbeUntilWritten(u64 qwEnd) {
        std::vector<u8> token(16);
        std::random_device rd;
        for (auto& b : token) b = static_cast<u8>(rd());
        plat::Fd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        while (plat::MonotonicMs() < qwEnd) {
            nettest::SendUdp(tx.Get(), m_probe, token);
            plat::SleepMs(50);
            if (FileHolds(token)) return true;
        }
        return false;
    }
    bool FileHolds(const std::vector<u8>& token) const {
        FILE* f = std::fopen(m_file.c_str(), "rb");
        if (!f) return false;
        std::string bytes;
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        std::fclose(f);
        return bytes.find(std::string(token.begin(), token.end())) != std::string::npos;
    }
    ~CTshark() {
        Stop();
        if (!std::getenv("RTPTEST_KEEP_CAPTURE")) ::unlink(m_file.c_str());
        else std::fprintf(stderr, "capture kept: %s\n", m_file.c_str());
    }
    bool Ready() const { return m_ready; }
    // Lets the last packets reach the file, then ends tshark.
    void Stop() {
        if (!m_proc.Running()) return;
        if (m_ready) ProbeUntilWritten(plat::MonotonicMs() + 20000);
        m_proc.Stop(SIGINT, 60000);
    }
    // The fields of every packet matching the display filter, by field name;
    // the values of one field joined by ','.
    using TRow = std::map<std::string, std::string>;
    std::vector<TRow> Fields(const std::string& decodeAs, const std::string& display,
                                                 const std::vector<std::string>& fields) {
        Stop();
        std::string cmd = "tshark -r " + m_file + " " + decodeAs + " -Y '" + display +
                          "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
        for (const auto& f : fields) cmd += " -e " + f;
        cmd += " 2>/dev/null";
        std::vector<TRow> rows;
        std::istringstream in(rig::Run(cmd));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> row;
            std::size_t at = 0;
            for (;;) {
                const std::size_t tab = line.find('\t', at);
                row.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos) break;
                at = tab + 1;
            }
            row.resize(fields.size());
            TRow named;
            for (std::size_t i = 0; i < fields.size(); ++i) named[fields[i]] = row[i];
            rows.push_back(std::move(named));
        }
        return rows;
    }

private:
    std::string m_file;
    u16 m_probe = 0;
    rig::Child m_proc;
    bool m_ready = false;
};

inline std::string DecodeAs(u16 rtpPort) {
    return "-d udp.port==" + std::to_string(rtpPort) + ",rtp -d udp.port==" + std::to_string(rtpPort + 1) + ",rtcp";
}

inline std::vector<std::string> Split(const std::string& s, char c = ',') {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = s.find(c, at);
        out.push_back(s.substr(at, n == std::string::npos ? std::string::npos : n - at));
        if (n == std::string::npos) return out;
        at = n + 1;
    }
}

}  // namespace rtptest
