#pragma once
// The dump players' tests: a back end that records what reaches it, and
// the files the tests make.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "console/dumpplay.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nullproxy.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vxmedia/mediatype.h"

namespace dumpplaytest {

// What one input call brought.
struct TInput {
    enum Kind { Stream, Video, Audio, Op } kind;
    u64 ms;  // arrival
    tagRawData rec;
    std::vector<u8> bytes;
};

// A back end that keeps every input call with a copy of its bytes.
class CRecProxy : public CNullProxy {
public:
    CRecProxy() { m_hModule = reinterpret_cast<const void*>(std::uintptr_t{0x20000}); }
    BOOL32 InputStreamData(u8* p, u32 len, u32 seq) override {
        tagRawData r{};
        r.m_dwFrameId = seq;
        Keep(TInput::Stream, r, p, len);
        return 1;
    }
    BOOL32 InputVideoData(tagRawData* f) override {
        Keep(TInput::Video, *f, f->m_pbyData, f->m_dwDataLen);
        return 1;
    }
    BOOL32 InputAudioData(tagRawData* f) override {
        Keep(TInput::Audio, *f, f->m_pbyData, f->m_dwDataLen);
        return 1;
    }
    BOOL32 SetPlayPause(BOOL32 b) override {
        Op(b ? "pause" : "resume");
        return 1;
    }
    BOOL32 PlayWndStart(DUDOVO_HWND wnd) override {
        Op("play" + std::to_string(wnd));
        return 1;
    }
    BOOL32 PlayWndStop() override {
        Op("stop");
        return 1;
    }
    BOOL32 ResetBuffer(i32 kind) override {
        Op("reset" + std::to_string(kind));
        return 1;
    }
    // Waits until n inputs came; false after ms.
    bool WaitInputs(size_t n, int ms = 10000) {
        std::unique_lock lk(m_mu);
        return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_inputs.size() >= n; });
    }
    std::vector<TInput> Taken() {
        std::lock_guard lk(m_mu);
        return m_inputs;
    }
    std::vector<TInput> Of(TInput::Kind k) {
        std::vector<TInput> v;
        for (TInput& i : Taken())
            if (i.kind == k) v.push_back(i);
        return v;
    }

private:
    void Keep(TInput::Kind k, const tagRawData& r, const u8* p, u32 len) {
        std::lock_guard lk(m_mu);
        m_inputs.push_back({k, plat::MonotonicMs(), r, std::vector<u8>(p, p + len)});
        m_inputs.back().rec.m_pbyData = nullptr;
        m_cv.notify_all();
    }
    // Other operations go in as inputs of kind Op with the name as bytes.
    void Op(const std::string& name) {
        std::lock_guard lk(m_mu);
        m_inputs.push_back({TInput::Op, plat::MonotonicMs(), tagRawData{}, std::vector<u8>(name.begin(), name.end())});
    }
    std::mutex m_mu;  // guards m_inputs
    std::condition_variable m_cv;
    std::vector<TInput> m_inputs;
};

// Little-endian fields of a dump record.
inline void Put16(std::vector<u8>& r, size_t at, u32 v) {
    r[at] = static_cast<u8>(v);
    r[at + 1] = static_cast<u8>(v >> 8);
}
inline void Put32(std::vector<u8>& r, size_t at, u32 v) {
    Put16(r, at, v & 0xFFFF);
    Put16(r, at + 2, v >> 16);
}
// A 64-byte decoded-frame record: length, kind, frame id, time stamps, frame
// type and the three u16 of its view (video: rate, width, height; audio:
// channels, bits, rate).
inline std::vector<u8> FrameRecord(u32 len, u32 kind, u32 id, u32 type, u16 a, u16 b, u16 c) {
    std::vector<u8> r(64, 0);
    Put32(r, 4, len);
    Put32(r, 8, kind);
    Put32(r, 16, id);
    Put32(r, 24, 40 * id);
    Put32(r, 32, 40 * id);
    Put32(r, 40, type);
    Put16(r, 44, a);
    Put16(r, 46, b);
    Put16(r, 48, c);
    return r;
}

inline std::vector<u8> Bytes(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7);
    return v;
}

inline void Write(const std::string& path, const std::vector<u8>& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
}
inline void WriteText(const std::string& path, const std::string& s) { std::ofstream(path) << s; }

// Frames of the given lengths back to back, each filled from its own seed.
inline std::vector<u8> Frames(const std::vector<int>& lens) {
    std::vector<u8> all;
    for (size_t i = 0; i < lens.size(); ++i) {
        const std::vector<u8> f = Bytes(static_cast<size_t>(lens[i]), static_cast<u8>(i + 1));
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}
inline std::string Lengths(const std::vector<int>& lens) {
    std::string s;
    for (int l : lens) s += std::to_string(l) + "\n";
    return s;
}

class CDumpPlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(DUDOVO_Startup()); }
    static void TearDownTestSuite() { DUDOVO_Cleanup(); }
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("dumpplay_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        m_port = RegisterPort(&m_proxy);
        ASSERT_GE(m_port, 0);
        m_proxy.SetPort(m_port);
    }
    void TearDown() override {
        // File type 0: both players stop, none starts again.
        PlayInfo(static_cast<u32>(m_port), 0, 0, nullptr, 0);
        EXPECT_TRUE(PlayInfoWaitIdle(static_cast<u32>(m_port), 10000));
        EXPECT_TRUE(DecFileWaitIdle(static_cast<u32>(m_port), 10000));
        EXPECT_TRUE(OpenPsWaitIdle(static_cast<u32>(m_port), 10000));
        UnRegisterPort(&m_proxy);
        std::filesystem::remove_all(m_dir);
    }
    std::string Path(const char* name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
    CRecProxy m_proxy;
    i32 m_port = -1;
};

}  // namespace dumpplaytest
