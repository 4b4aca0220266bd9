#pragma once
// Helpers of the receiver tests: a receiver on a loop-back port whose frames
// are collected, and the framemd5 hashes ffmpeg gives a file.
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "medianet/mediasnd.h"
#include "medianet/netrcv.h"
#include "netsock_helpers.h"
#include "rtp_helpers.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"

namespace rcvtest {

struct TGotFrame {
    u8 type = 0;
    u32 ts = 0, id = 0;
    bool key = false;
    u16 width = 0, height = 0;
    u8 rate = 0, mode = 0;
    std::vector<u8> data;
};

// Frames the receiver delivered, in order.
class CCollector {
public:
    static void Cb(FRAMEHDR* f, ZepParam ctx) {
        auto* c = reinterpret_cast<CCollector*>(ctx);
        TGotFrame g;
        g.type = f->m_byMediaType;
        g.ts = f->m_dwTimeStamp;
        g.id = f->m_dwFrameID;
        g.data.assign(f->m_pData, f->m_pData + f->m_dwDataSize);
        if (MediaKindOf(g.type) == EMediaKind::Audio) {
            g.mode = f->m_byAudioMode;
        } else {
            g.key = f->m_bKeyFrame != 0;
            g.width = f->m_wVideoWidth;
            g.height = f->m_wVideoHeight;
            g.rate = f->m_byFrameRate;
        }
        std::lock_guard<std::mutex> lk(c->m_lock);
        c->m_frames.push_back(std::move(g));
        c->m_cv.notify_all();
    }
    // Waits until n frames came (or ms passed): the frames so far.
    std::vector<TGotFrame> Wait(std::size_t n, int ms) {
        std::unique_lock<std::mutex> lk(m_lock);
        m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_frames.size() >= n; });
        return m_frames;
    }
    std::vector<TGotFrame> Frames() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_frames;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<TGotFrame> m_frames;
};

// A started receiver on 127.0.0.1:port (RTCP on port + 1) for frames of up
// to 512 KiB, delivering to the collector.
inline std::unique_ptr<CVxvNetRcv> MakeReceiver(u16 port, CCollector& c, u32 maxFrame = 524288) {
    auto r = std::make_unique<CVxvNetRcv>();
    if (r->Create() != 0 || r->SetMaxFrameSize(maxFrame, FALSE) != 0) return nullptr;
    r->SetFrameCallBack(&CCollector::Cb, reinterpret_cast<ZepParam>(&c));
    r->StartRcv();
    if (port && r->SetLocalAddr(nettest::LOOPBACK, port, 0) != 0) return nullptr;
    return r;
}

// Our sender, made and aimed at 127.0.0.1:port: 0 or the first error.
inline u16 AimSender(CVxvMediaSnd& snd, u16 port) {
    const u16 r = snd.Create();
    if (r != 0) return r;
    TNetSndParam p;
    p.m_tLocalNet.m_dwRTPAddr = nettest::LOOPBACK;
    p.m_byNum = 1;
    p.m_tRemoteNet[0].m_dwRTPAddr = nettest::LOOPBACK;
    p.m_tRemoteNet[0].m_wRTPPort = port;
    return snd.SetNetSndParam(p);
}

// The hash column of ffmpeg's framemd5 output of a file.
inline std::vector<std::string> FileHashes(const std::string& args) {
    std::vector<std::string> out;
    std::istringstream in(rig::Run("ffmpeg -nostdin -v error " + args + " -f framemd5 - 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// The packet bytes of a file's first audio stream as ffprobe shows them,
// joined.
inline std::vector<u8> ProbeAudioPackets(const std::string& file) {
    std::vector<u8> out;
    std::istringstream in(rig::Run("ffprobe -v error -select_streams a -show_packets -show_data " + file));
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 12 || line[8] != ':' || line[9] != ' ') continue;
        std::string hex;
        for (char ch : line.substr(10, 39))
            if (ch != ' ') hex += ch;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Bytes of a hex text (tshark's byte fields, with or without ':').
inline std::vector<u8> FromHex(const std::string& s) {
    std::vector<u8> out;
    std::string digits;
    for (char ch : s)
        if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<u8>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline void WriteFrames(const std::string& path, const std::vector<TGotFrame>& frames) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    for (const auto& g : frames) std::fwrite(g.data.data(), 1, g.data.size(), f);
    std::fclose(f);
}

}  // namespace rcvtest
