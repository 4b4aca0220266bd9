// GA/T 669 ports over the vendor test library: the binding of a company's
// library (default place, registered path, shared module, port numbers), the
// proxy's operations and the vendor's decode callback. The program lives in
// a folder of its own with the test library in "gat669/abc/", a variant
// without GAT669_Init in "gat669/noinit/" and a copy in "vendor/".
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gat669/gat669test.h"
#include "gat669proxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "testing/wait.h"
#include "gat669/screencap.h"

using gat669test::CompanyLib;
using gat669test::Loaded;
using gat669test::ScreenCapture;
using gat669test::Vendor;

namespace {

// Path of the vendor library copy under the program folder's vendor/, with the file name in the
// platform's shared-object form. Registered as an absolute path, it replaces the default place.
std::string VendorCopy() { return plat::ProgramFolder() + "vendor/" + plat::SharedObjectName("gat669_vendor.dll"); }

// Starts the player for each test. Every port taken through Port is freed in TearDown, then the
// player cleans up, and no GA/T 669 number may remain taken.
class Gat669 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(DUDOVO_Startup()); }
    void TearDown() override {
        for (i32 p : m_ports) DUDOVO_FreePort(p);
        DUDOVO_Cleanup();
        // TakenPorts counts the numbers still held, so a port left unfreed, or a number not
        // returned on free, fails the test.
        EXPECT_EQ(CGat669Proxy::TakenPorts(), 0);
    }
    // A port of the company, remembered for the tear-down; -1 when refused.
    i32 Port(const char* company) {
        i32 port = -1;
        // A refused port is not recorded, so TearDown never frees a port it did not get.
        if (!DUDOVO_GetPort(company, 0, &port)) return -1;
        m_ports.push_back(port);
        return port;
    }
    // Freed ports leave m_ports so that TearDown does not free them a second time.
    void Free(i32 port) {
        DUDOVO_FreePort(port);
        std::erase(m_ports, port);
    }
    // Meaningful only for ports bound to a company library, where PortEntry gives a CGat669Proxy.
    static CGat669Proxy* Proxy(i32 port) { return static_cast<CGat669Proxy*>(PortEntry(port)); }

    std::vector<i32> m_ports;
};

}  // namespace

// Each case starts from a fresh player. The case frees its port and drops the early reference, and
// Cleanup followed by Startup must leave neither library loaded, so one case's binding does not
// carry into the next.
TEST_F(Gat669, CompanyLibraryIsFoundBoundAndInitialised) {
    struct TCase {
        const char* name;
        const char* company;
        std::string registered;  // empty: none
        long long initAnswer;
        bool ok;
        std::string loads;  // the library that ends up loaded
    };
    // A registered value is either an absolute path, used as is, or another company's code, whose
    // default library is loaded. A relative registered path yields no port, and so do a missing
    // library, one without GAT669_Init and an Init that answers 0.
    const TCase cases[] = {
        {"default place", "abc", "", 1, true, CompanyLib("abc")},
        {"registered absolute path", "abc", VendorCopy(), 1, true, VendorCopy()},
        {"registered company code", "xyz", "abc", 1, true, CompanyLib("abc")},
        {"no GAT669_Init", "noinit", "", 1, false, ""},
        {"GAT669_Init answers 0", "abc", "", 0, false, ""},
        {"no library", "nothere", "", 1, false, ""},
        {"registered relative path", "abc", "gat669/abc/libgat669_abc.so", 1, false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.registered.empty()) {
            ASSERT_EQ(DUDOVO_RegisterCompany(c.company, c.registered.c_str()), 1);
        }
        // The test's own reference sets the answer before the port loads it.
        std::unique_ptr<Vendor> pre;
        // Only the case where Init answers 0 needs the early reference, which sets what Init
        // returns before the port's load calls it.
        if (c.initAnswer != 1) {
            pre = std::make_unique<Vendor>(CompanyLib("abc"), true);
            pre->Set("Init", c.initAnswer);
        }
        const i32 port = Port(c.company);
        EXPECT_EQ(port >= 0, c.ok);
        if (c.ok) {
            Vendor v(c.loads);
            ASSERT_TRUE(v.Ok());
            EXPECT_EQ(v.Count("Init"), 1);
            // The port is served by the GA/T 669 proxy and carries number 0.
            EXPECT_EQ(PortEntry(port)->m_hModule, DEVPROXY_GAT669);
            EXPECT_EQ(PortEntry(port)->m_nPort, 0);  // the GA/T 669 number
            // When the copy is loaded, the default library must not be loaded beside it.
            EXPECT_FALSE(c.loads != CompanyLib("abc") && Loaded(CompanyLib("abc")));
            Free(port);
            // Freeing the port calls the vendor's Clear once.
            EXPECT_EQ(v.Count("Clear"), 1);
            v.Reset();
        }
        // The early reference goes before Cleanup, so the unload checks below see only the
        // player's own hold.
        pre.reset();
        DUDOVO_Cleanup();
        ASSERT_TRUE(DUDOVO_Startup());
        EXPECT_FALSE(Loaded(CompanyLib("abc")));
        EXPECT_FALSE(Loaded(VendorCopy()));
    }
}

// Two ports of one company share the loaded module and get numbers 0 and 1. The module stays
// loaded after both ports are freed, until Cleanup, and while it is loaded the company's path
// cannot be registered again.
TEST_F(Gat669, PortsOfACompanyShareItsModuleUntilTheLastCleanup) {
    ASSERT_EQ(DUDOVO_RegisterCompany("abc", VendorCopy().c_str()), 1);
    const i32 a = Port("abc");
    const i32 b = Port("abc");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(Proxy(a)->Module(), Proxy(b)->Module());
    EXPECT_EQ(PortEntry(a)->m_nPort, 0);
    EXPECT_EQ(PortEntry(b)->m_nPort, 1);
    {
        Vendor v(VendorCopy());
        // Init runs once per port even though the module is shared.
        EXPECT_EQ(v.Count("Init"), 2);  // once per port
    }
    Free(a);
    Free(b);
    EXPECT_TRUE(Loaded(VendorCopy()));
    // The module is bound: its path cannot change while it is loaded.
    EXPECT_EQ(DUDOVO_RegisterCompany("abc", CompanyLib("abc").c_str()), 0);
    // Cleanup unloads the copy, after which a new registration for abc is accepted.
    DUDOVO_Cleanup();
    EXPECT_FALSE(Loaded(VendorCopy()));
    ASSERT_TRUE(DUDOVO_Startup());
    EXPECT_EQ(DUDOVO_RegisterCompany("abc", CompanyLib("abc").c_str()), 1);
}

// Numbers run from 0 to GAT669_PORT_NUM minus one, in the order ports are taken. Once all are
// taken, GetPort refuses; freeing the port with number 17 makes 17 the number the next port gets.
TEST_F(Gat669, SixtyPortsAndAFreedNumberIsReused) {
    std::vector<i32> ports;
    for (int i = 0; i < GAT669_PORT_NUM; ++i) {
        const i32 p = Port("abc");
        ASSERT_GE(p, 0) << i;
        EXPECT_EQ(PortEntry(p)->m_nPort, i);
        ports.push_back(p);
    }
    // The port beyond GAT669_PORT_NUM is refused, so Port returns -1 and records nothing.
    EXPECT_EQ(Port("abc"), -1);
    Free(ports[17]);
    const i32 again = Port("abc");
    ASSERT_GE(again, 0);
    EXPECT_EQ(PortEntry(again)->m_nPort, 17);
}

namespace {

// What the port callbacks received.
struct TSeen {
    // Guards the three lists: the vendor's callbacks fill them while the test polls, and the test
    // reads them under the same lock.
    std::mutex cs;
    // One callback's frame. For PCM, the w, h and rate fields hold sample rate, channels and bits
    // per sample instead of picture values.
    struct TFrame {
        int port;
        u32 kind, type, len;
        bool data;
        u64 stamp;
        u16 w, h, rate;
    };
    std::vector<TFrame> yuv, info, pcm;
};
// Copies the frame fields under the lock. The data field records only whether a pointer came, not
// the bytes themselves.
void OnFrame(std::vector<TSeen::TFrame>& into, TSeen* s, int port, __tVXFrameInfo* f) {
    std::lock_guard lock(s->cs);
    into.push_back({port, f->m_dwKind, f->m_dwFrameType, f->m_dwLength, f->m_pData != nullptr, f->m_qwMediaTimeStamp,
                    f->video.m_wWidth, f->video.m_wHeight, f->video.m_wFrameRate});
}
// The user pointer given at registration is the TSeen, cast back here.
void OnYuv(int port, __tVXFrameInfo* f, void* u) { OnFrame(static_cast<TSeen*>(u)->yuv, static_cast<TSeen*>(u), port, f); }
void OnInfo(int port, __tVXFrameInfo* f, void* u) { OnFrame(static_cast<TSeen*>(u)->info, static_cast<TSeen*>(u), port, f); }
// The audio fields overwrite the video ones under a second lock, taken after OnFrame has released
// the first.
void OnPcm(int port, __tVXFrameInfo* f, void* u) {
    auto* s = static_cast<TSeen*>(u);
    OnFrame(s->pcm, s, port, f);
    std::lock_guard lock(s->cs);
    s->pcm.back().w = f->audio.m_wSampleRate;
    s->pcm.back().h = f->audio.m_wChannels;
    s->pcm.back().rate = f->audio.m_wBitsPerSample;
}
// Casts a typed callback to the player's callback type for registration.
PFN_DUDOVO_Callback Cb(void (*fn)(int, __tVXFrameInfo*, void*)) { return reinterpret_cast<PFN_DUDOVO_Callback>(fn); }

}  // namespace

// The built-in port takes DUDOVO port 0, so the abc port is DUDOVO 1. Its GA/T 669 number, the one
// callbacks and vendor calls see, is 0.
TEST_F(Gat669, InputReachesTheVendorAndPicturesTheCallbacks) {
    // A built-in port first: the DUDOVO port and the GA/T 669 number differ.
    ASSERT_EQ(Port(nullptr), 0);
    const i32 port = Port("abc");
    ASSERT_EQ(port, 1);
    Vendor v(CompanyLib("abc"));
    const u32 head[2] = {32, 16};
    ASSERT_EQ(DUDOVO_OpenStream(port, const_cast<u32*>(head), sizeof head, 1 << 20), 1);
    EXPECT_EQ(v.Call("OpenStream").nPort, 0);
    // The vendor receives the 8-byte header length as a.
    EXPECT_EQ(v.Call("OpenStream").a, 8);
    TSeen seen;
    ASSERT_EQ(DUDOVO_SetYUVDataCallback(port, Cb(OnYuv), &seen), 1);
    ASSERT_EQ(DUDOVO_SetDecInfoCallback(port, Cb(OnInfo), &seen), 1);
    ASSERT_EQ(DUDOVO_SetPCMDataCallback(port, Cb(OnPcm), &seen), 1);
    // Any payload type is taken on a GA/T 669 port.
    for (u32 type : {0u, 1u, 106u, 255u}) {
        u8 bytes[16] = {static_cast<u8>(type), 2, 3, 4, 5, 6, 7, 8};
        tagRawData rd{};
        rd.m_pbyData = bytes;
        rd.m_dwDataLen = sizeof bytes;
        rd.m_dwMediaType = type;
        EXPECT_EQ(DUDOVO_InputStreamData(port, &rd), 1) << type;
    }
    EXPECT_EQ(v.Count("InputVideoData"), 4);
    // All four types were accepted, and each reached the vendor with its 16-byte length as b.
    EXPECT_EQ(v.Call("InputVideoData").b, 16);
    // Callbacks arrive apart from the input calls, so the test polls under the lock until 3 YUV, 3
    // info and 1 PCM frames are in.
    ASSERT_TRUE(rig::WaitUntil([&] {
        std::lock_guard lock(seen.cs);
        return seen.yuv.size() == 3 && seen.info.size() == 3 && seen.pcm.size() == 1;
    }, 5000));
    std::lock_guard lock(seen.cs);
    const u32 types[] = {112, 100, 102};
    // YUV lengths follow the 32 by 16 picture: 32*16*3/2 = 768 bytes for types 112 and 100, and
    // 32*16*4 = 2048 bytes for type 102.
    const u32 lens[] = {32 * 16 * 3 / 2, 32 * 16 * 3 / 2, 32 * 16 * 4};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        for (const auto* f : {&seen.yuv[i], &seen.info[i]}) {
            EXPECT_EQ(f->port, 0);
            EXPECT_EQ(f->kind, 0u);
            EXPECT_EQ(f->type, types[i]);
            EXPECT_EQ(f->w, 32);
            EXPECT_EQ(f->h, 16);
            EXPECT_EQ(f->rate, 25);
            // Negative vendor stamps keep their sign.
            EXPECT_EQ(static_cast<i64>(f->stamp), -80 - 40 * i);
        }
        EXPECT_EQ(seen.yuv[i].len, lens[i]);
        EXPECT_TRUE(seen.yuv[i].data);
        // The info callback gets the same fields with no buffer: length 0 and a null pointer.
        EXPECT_EQ(seen.info[i].len, 0u);
        EXPECT_FALSE(seen.info[i].data);
    }
    // The single PCM frame also comes under number 0, with kind 1 and 640 bytes.
    EXPECT_EQ(seen.pcm[0].port, 0);
    EXPECT_EQ(seen.pcm[0].kind, 1u);
    EXPECT_EQ(seen.pcm[0].len, 640u);
    EXPECT_EQ(seen.pcm[0].w, 8000);  // sample rate
    EXPECT_EQ(seen.pcm[0].h, 1);     // channels
    EXPECT_EQ(seen.pcm[0].rate, 16);  // bits
}

namespace {

// A callback that ignores its frames, for cases that test registration only.
void NoFrame(int, __tVXFrameInfo*, void*) {}

}  // namespace

// Each case gets a fresh abc port with a file or stream open, plus a vendor reference. After the
// case runs, the port is freed; for a stream, the free must call CloseStream once, and Stop once
// unless single-step mode is still on.
TEST_F(Gat669, OperationCases) {
    struct TCase {
        const char* name;
        bool file;  // a file open, else a stream
        std::function<void(i32 port, Vendor& v)> run;
    };
    const TCase cases[] = {
        {"Fast stops at 8 and leaves the index", false,
         [](i32 port, Vendor& v) {
             // The speed index starts at 4. Four Fast calls send 5 to 8, and the fifth fails with
             // 1 without a vendor call.
             for (int i = 5; i <= 8; ++i) {
                 EXPECT_EQ(DUDOVO_Fast(port), 1);
                 EXPECT_EQ(v.Call("ReplaySpeed").a, i);
             }
             EXPECT_EQ(DUDOVO_Fast(port), 0);
             EXPECT_EQ(DUDOVO_GetLastError(port), 1u);
             EXPECT_EQ(v.Count("ReplaySpeed"), 4);
             // Slow steps from the kept index 8, sending 7.
             EXPECT_EQ(DUDOVO_Slow(port), 1);
             EXPECT_EQ(v.Call("ReplaySpeed").a, 7);
         }},
        {"Slow stops at 0 and leaves the index", false,
         [](i32 port, Vendor& v) {
             // Four Slow calls take the index from 4 to 0. The fifth fails, and the next Fast
             // sends 1.
             for (int i = 3; i >= 0; --i) EXPECT_EQ(DUDOVO_Slow(port), 1);
             EXPECT_EQ(v.Call("ReplaySpeed").a, 0);
             EXPECT_EQ(DUDOVO_Slow(port), 0);
             EXPECT_EQ(DUDOVO_GetLastError(port), 1u);
             EXPECT_EQ(DUDOVO_Fast(port), 1);
             EXPECT_EQ(v.Call("ReplaySpeed").a, 1);
         }},
        {"SetPlaySpeed takes 0..8 and leaves the index", false,
         [](i32 port, Vendor& v) {
             // 9 and -1 are refused with 1 and make no vendor call.
             for (i32 bad : {9, -1}) {
                 EXPECT_EQ(DUDOVO_SetPlaySpeed(port, bad), 0);
                 EXPECT_EQ(DUDOVO_GetLastError(port), 1u);
             }
             EXPECT_EQ(v.Count("ReplaySpeed"), 0);
             EXPECT_EQ(DUDOVO_SetPlaySpeed(port, 8), 1);
             // SetPlaySpeed(8) leaves the stepping index at 4, so Fast sends 5.
             EXPECT_EQ(DUDOVO_Fast(port), 1);
             EXPECT_EQ(v.Call("ReplaySpeed").a, 5);
         }},
        {"GetPlayPos of a file of no length", true,
         [](i32 port, Vendor& v) {
             v.Set("LastError", 7);
             ScreenCapture cap;
             // With a record time of 0, the position is 0.0 and a line naming the vendor's error 7
             // is logged.
             EXPECT_EQ(DUDOVO_GetPlayPos(port), 0.0f);
             EXPECT_NE(cap.Take().find("CGat669Proxy.GetPlayPos nTotalTime is 0,error:errcode=7,errstr=test vendor error\n"),
                       std::string::npos);
             v.Set("RecordTime", 200);
             v.Set("ReplayPos", 50);
             // A position of 50 in 200 gives 0.25; the total time is 200 times 1000.
             EXPECT_EQ(DUDOVO_GetPlayPos(port), 0.25f);
             EXPECT_EQ(DUDOVO_GetTotalTime(port), 200000);
             EXPECT_EQ(DUDOVO_SetPlayPos(port, 0.5f), 1);
             // 0.5 of 200 sends 100. For SetPlayTime, 12999 is divided by 1000 and truncated to
             // 12.
             EXPECT_EQ(v.Call("SetReplayPos").a, 100);
             EXPECT_EQ(DUDOVO_SetPlayTime(port, 12999), 1);
             EXPECT_EQ(v.Call("SetReplayPos").a, 12);
         }},
        {"single-step mode skips Stop until Pause ends it", false,
         [](i32 port, Vendor& v) {
             // The first OneByOne enters single-step mode through OneByOneBegin; later calls only
             // step.
             EXPECT_EQ(DUDOVO_OneByOne(port), 1);
             EXPECT_EQ(v.Count("OneByOneBegin"), 1);
             EXPECT_EQ(DUDOVO_OneByOne(port), 1);
             EXPECT_EQ(v.Count("OneByOneBegin"), 1);
             EXPECT_EQ(v.Count("OneByOne"), 2);
             // In single-step mode, Stop fails without calling the vendor.
             EXPECT_EQ(DUDOVO_Stop(port), 0);
             EXPECT_EQ(v.Count("Stop"), 0);
             const int pauses = v.Count("Pause");
             // Pause ends single-step mode through OneByOneEnd instead of the vendor's Pause.
             // After that, Stop and Pause reach the vendor.
             EXPECT_EQ(DUDOVO_Pause(port, 1), 1);
             EXPECT_EQ(v.Count("OneByOneEnd"), 1);
             EXPECT_EQ(v.Count("Pause"), pauses);
             EXPECT_EQ(DUDOVO_Stop(port), 1);
             EXPECT_EQ(v.Count("Stop"), 1);
             EXPECT_EQ(DUDOVO_Pause(port, 1), 1);
             EXPECT_EQ(v.Call("Pause").a, 1);
         }},
        {"clearing the YUV callback keeps the vendor's for PCM", false,
         [](i32 port, Vendor& v) {
             EXPECT_EQ(DUDOVO_SetPCMDataCallback(port, Cb(NoFrame), nullptr), 1);
             EXPECT_EQ(DUDOVO_SetYUVDataCallback(port, Cb(NoFrame), nullptr), 1);
             // Clearing YUV while PCM is still set makes no vendor call; clearing PCM as well
             // registers with a = 0.
             EXPECT_EQ(DUDOVO_SetYUVDataCallback(port, nullptr, nullptr), 1);
             EXPECT_EQ(v.Count("SetDecCallBack"), 2);
             EXPECT_EQ(v.Call("SetDecCallBack").a, 1);
             EXPECT_EQ(DUDOVO_SetPCMDataCallback(port, nullptr, nullptr), 1);
             EXPECT_EQ(v.Call("SetDecCallBack").a, 0);
             // A refused registration stores nothing but PCM's.
             v.Set("SetDecCallBack", 0);
             EXPECT_EQ(DUDOVO_SetYUVDataCallback(port, Cb(NoFrame), nullptr), 0);
             EXPECT_EQ(DUDOVO_SetPCMDataCallback(port, Cb(NoFrame), nullptr), 0);
             v.Set("SetDecCallBack", 1);
             EXPECT_EQ(DUDOVO_SetDecInfoCallback(port, nullptr, nullptr), 1);  // PCM's stays
             EXPECT_EQ(v.Call("SetDecCallBack").a, 1);
         }},
        {"the last error: own code once, then the vendor's", false,
         [](i32 port, Vendor& v) {
             v.Set("LastError", 1234);
             // PlaySound fails with the port's own code 34. That code is reported once, then
             // GetLastError falls back to the vendor's 1234.
             EXPECT_EQ(DUDOVO_PlaySound(port), 0);
             EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
             EXPECT_EQ(DUDOVO_GetLastError(port), 1234u);
         }},
        {"SetAudioMutex is a failure with 34", false,
         [](i32 port, Vendor&) {
             EXPECT_EQ(DUDOVO_SetAudioMutex(port, 1), 0);
             EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
         }},
        {"calls that need a stream or a file", true,
         [](i32 port, Vendor&) {
             tagRawData rd{};
             u8 b[4] = {};
             rd.m_pbyData = b;
             rd.m_dwDataLen = 4;
             // With a file open, stream input fails with 2.
             EXPECT_EQ(DUDOVO_InputStreamData(port, &rd), 0);
             EXPECT_EQ(DUDOVO_GetLastError(port), 2u);
             // The frame count fails with 34 while the file is open and with 2 once it is closed.
             // Play and GetTotalTime also fail with neither a stream nor a file open.
             EXPECT_EQ(DUDOVO_GetTotalFrameNum(port), -1);
             EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
             EXPECT_EQ(DUDOVO_CloseFile(port), 1);
             EXPECT_EQ(DUDOVO_GetTotalFrameNum(port), -1);
             EXPECT_EQ(DUDOVO_GetLastError(port), 2u);
             EXPECT_EQ(DUDOVO_Play(port, 0x200001), 0);
             EXPECT_EQ(DUDOVO_GetLastError(port), 2u);
             EXPECT_EQ(DUDOVO_GetTotalTime(port), -1);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const i32 port = Port("abc");
        ASSERT_GE(port, 0);
        Vendor v(CompanyLib("abc"));
        if (c.file)
            ASSERT_EQ(DUDOVO_OpenFile(port, "/tmp/any.gat"), 1);
        else
            ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 1 << 20), 1);
        c.run(port, v);
        // The Stop count is taken before the free, so the check below sees only the free's own
        // Stop.
        const int stops = v.Count("Stop");
        // Single-step mode is still on if more begins than ends were recorded.
        const bool oneByOne = v.Count("OneByOneEnd") < v.Count("OneByOneBegin");
        Free(port);
        if (!c.file) {
            EXPECT_EQ(v.Count("Stop"), stops + (oneByOne ? 0 : 1));
            EXPECT_EQ(v.Count("CloseStream"), 1);
        }
        v.Reset();
    }
}

// Freeing a port left in single-step mode skips Stop but still closes the stream and calls Clear
// once.
TEST_F(Gat669, DestructionInSingleStepModeSkipsStop) {
    const i32 port = Port("abc");
    ASSERT_GE(port, 0);
    Vendor v(CompanyLib("abc"));
    ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(DUDOVO_OneByOne(port), 1);
    Free(port);
    EXPECT_EQ(v.Count("Stop"), 0);
    EXPECT_EQ(v.Count("CloseStream"), 1);
    EXPECT_EQ(v.Count("Clear"), 1);
}

// Both console commands return 0. Their captured screen output holds the version line and a help
// entry for gat669ver.
TEST_F(Gat669, ConsoleCommandsPrintVersionAndHelp) {
    ScreenCapture cap;
    EXPECT_EQ(gat669ver(), 0);
    EXPECT_EQ(gat669help(), 0);
    const std::string text = cap.Take();
    EXPECT_NE(text.find("gat669 decoder ver:compile time:"), std::string::npos) << text;
    EXPECT_NE(text.find("gat669ver()\n"), std::string::npos) << text;
}
