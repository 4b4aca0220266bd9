// Ports by company, the port call table and the built-in back end's stream
// life cycle, over the library's own code after DUDOVO_Startup. The test
// program lives in a folder of its own; the recording adapter sits in its
// "dh" folder as the "dh" company's adapter library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/module.h"
#include "portframe.h"
#include "vxmedia/mediatype.h"

namespace {

using PFN_LastCall = void (*)(IDevProxy*, int*, double*, float*);
using PFN_Deleted = int (*)();

std::string DhAdapterPath() {
    return plat::ProgramFolder() + "dh/" + plat::SharedObjectName("playadapterdh.dll");
}

// The adapter library's handle while it is loaded (taken and given back), else null.
bool AdapterLoaded() {
    void* h = ::dlopen(DhAdapterPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

class Ports : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(DUDOVO_Startup()); }
    static void TearDownTestSuite() { DUDOVO_Cleanup(); }
    void TearDown() override { EXPECT_EQ(PortCount(), 0); }
};

// The last operation the adapter object of a port recorded: order and argument sum.
struct TLast {
    int order = -1;
    double sum = 0;
};
TLast LastCall(i32 nPort) {
    TLast t;
    void* h = ::dlopen(DhAdapterPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return t;
    auto fn = reinterpret_cast<PFN_LastCall>(::dlsym(h, "RecAdapterLastCall"));
    float f = 0;
    if (fn) fn(PortEntry(nPort), &t.order, &t.sum, &f);
    ::dlclose(h);
    return t;
}

}  // namespace

TEST_F(Ports, CompanyChoosesTheBackEnd) {
    struct TCase {
        const char* company;
        bool ok;
        const void* kind;  // m_hModule of the new back end; nullptr for built-in
        bool adapter;
    };
    const TCase cases[] = {
        {nullptr, true, DEVPROXY_BUILTIN, false},
        {"", true, DEVPROXY_BUILTIN, false},
        {"varonix", true, DEVPROXY_BUILTIN, false},
        {"dh", true, nullptr, true},
        // Byte-for-byte comparison: the capital name is a GA/T 669 company,
        // and this folder holds no GA/T 669 library for it.
        {"VARONIX", false, nullptr, false},
        // No adapter library in the "hk" folder.
        {"hk", false, nullptr, false},
        {"../dh", false, nullptr, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.company ? c.company : "(null)");
        i32 port = 77;
        ASSERT_EQ(DUDOVO_GetPort(c.company, 1, &port), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(port, 77);  // the variable is left as it was
            continue;
        }
        IDevProxy* p = PortEntry(port);
        ASSERT_NE(p, nullptr);
        if (c.adapter) {
            EXPECT_NE(p->m_hModule, DEVPROXY_BUILTIN);
            EXPECT_NE(p->m_hModule, DEVPROXY_GAT669);
        } else {
            EXPECT_EQ(p->m_hModule, c.kind);
            EXPECT_EQ(p->m_nPort, port);
            // Hardware decoding switched on through EnableHwAcceleration.
            EXPECT_EQ(static_cast<CVXDevProxy*>(p)->DecodeType(), 1);
        }
        DUDOVO_FreePort(port);
        EXPECT_EQ(PortEntry(port), nullptr);
    }
}

TEST_F(Ports, AdapterPortIsFreedOnceAndItsLibraryUnloaded) {
    ASSERT_FALSE(AdapterLoaded());
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort("dh", 0, &port), 1);
    // A reference of the test's own keeps the library for the count below.
    void* h = ::dlopen(DhAdapterPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto deleted = reinterpret_cast<PFN_Deleted>(::dlsym(h, "RecAdapterDeleted"));
    ASSERT_NE(deleted, nullptr);
    const int before = deleted();
    // The adapter's deleteDecode clears the object's module handle before it
    // destroys the object; the port's reference is given back all the same,
    // so the handle was read before.
    DUDOVO_FreePort(port);
    DUDOVO_FreePort(port);
    EXPECT_EQ(deleted(), before + 1);
    ::dlclose(h);
    EXPECT_FALSE(AdapterLoaded());
}

TEST_F(Ports, RegisterCompanyRules) {
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    EXPECT_EQ(DUDOVO_RegisterCompany("abc", "/opt/gat669/libgat669_abc.so"), 0);  // "order error!"
    DUDOVO_FreePort(port);
    struct TCase {
        const char* company;
        const char* path;
        BOOL32 want;
    };
    const std::string longPath(513, 'x');
    const TCase cases[] = {
        {"abc", nullptr, 1},       {"abc", "/opt/x.so", 1}, {nullptr, nullptr, 0},
        {"", nullptr, 0},          {"varonix", nullptr, 0}, {"hk", nullptr, 0},
        {"dh", nullptr, 0},        {"td", nullptr, 0},      {"a/b", nullptr, 0},
        {"..", nullptr, 0},        {"abc", longPath.c_str(), 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.company ? c.company : "(null)");
        EXPECT_EQ(DUDOVO_RegisterCompany(c.company, c.path), c.want);
    }
}

TEST_F(Ports, LastCleanupEmptiesTheCompanyRegistry) {
    ASSERT_EQ(DUDOVO_RegisterCompany("abc", "/opt/gat669/libgat669_abc.so"), 1);
    ASSERT_EQ(DUDOVO_RegisterCompany("xyz", nullptr), 1);
    EXPECT_GE(CompanyCount(), 2u);
    // The suite's own start-up is the only one: this clean-up is the last.
    DUDOVO_Cleanup();
    EXPECT_EQ(CompanyCount(), 0u);
    ASSERT_TRUE(DUDOVO_Startup());
    EXPECT_EQ(CompanyCount(), 0u);
}

TEST_F(Ports, CallTable) {
    // Free port: the failure results of the table.
    EXPECT_FLOAT_EQ(DUDOVO_GetPlayPos(5), -1.0f);
    EXPECT_EQ(DUDOVO_GetTotalTime(5), -1);
    EXPECT_EQ(DUDOVO_GetSourceBufferRemain(5), 32);
    EXPECT_EQ(DUDOVO_GetLastError(5), DUDOVO_ERR_NO_BACKEND);

    i32 builtin = -1, adapter = -1;
    ASSERT_EQ(DUDOVO_GetPort("varonix", 0, &builtin), 1);
    ASSERT_EQ(DUDOVO_GetPort("dh", 0, &adapter), 1);
    tagRawData h264{};
    u8 payload[8] = {};
    h264.m_pbyData = payload;
    h264.m_dwDataLen = sizeof payload;
    h264.m_dwMediaType = MEDIA_TYPE_H264;
    h264.m_dwFrameId = 9;

    struct TCase {
        const char* what;
        BOOL32 (*call)(i32 port, tagRawData* rec);
        BOOL32 want;
        int order;   // the adapter's last operation afterwards
        double sum;  // and its argument sum (pointers left out when -1)
    };
    const TCase cases[] = {
        {"stream mode 2 is refused before the look-up",
         [](i32 p, tagRawData*) { return DUDOVO_SetStreamMode(p, 2); }, 0, 97, -1},
        {"audio start delay 1201", [](i32 p, tagRawData*) { return DUDOVO_SetDecodeDelay(p, 0, 0, 1201); }, 0, 97,
         -1},
        {"audio start delay 1200 passes 1560",
         [](i32 p, tagRawData*) { return DUDOVO_SetDecodeDelay(p, 0, 0, 1200); }, 83, 83, 2760},
        {"stream record reaches the adapter", [](i32 p, tagRawData* r) { return DUDOVO_InputStreamData(p, r); }, 65,
         65, -1},
        {"reset of kind 2 resets the time stamps of kind 1",
         [](i32 p, tagRawData*) { return DUDOVO_ResetBuffer(p, 2); }, 80, 96, 1},
        {"reset of kind 3 resets no time stamp", [](i32 p, tagRawData*) { return DUDOVO_ResetBuffer(p, 3); }, 80, 80,
         3},
        {"clear window on an adapter port", [](i32 p, tagRawData*) { return DUDOVO_ClearWindow(p, 2); }, 1, 80, 3},
        {"render state only on the built-in back end",
         [](i32 p, tagRawData*) { return DUDOVO_ConfigRenderState(p, 1, 1); }, 0, 80, 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TLast before = LastCall(adapter);
        EXPECT_EQ(c.call(adapter, &h264), c.want);
        const TLast after = LastCall(adapter);
        if (c.order == 97) {
            EXPECT_EQ(after.order, before.order);  // nothing called
        } else {
            EXPECT_EQ(after.order, c.order);
            if (c.sum >= 0) {
                EXPECT_DOUBLE_EQ(after.sum, c.sum);
            }
        }
    }
    // The built-in back end takes only program streams.
    EXPECT_EQ(DUDOVO_InputStreamData(builtin, &h264), 0);
    EXPECT_EQ(DUDOVO_InputStreamData(builtin, nullptr), 0);
    EXPECT_EQ(DUDOVO_EnableCapAEC(1, 2, 3), 1);
    EXPECT_EQ(nexorndstate(static_cast<ZepParam>(adapter), 1, 1), 0);
    // The re-encode pace mode is the built-in back end's: 1 turns it on,
    // any other mode off.
    EXPECT_EQ(SetPortReEncodePaceMode(adapter, 1), 0);
    EXPECT_EQ(SetPortReEncodePaceMode(300, 1), 0);
    CVideoReEncode& re = static_cast<CVXDevProxy*>(PortEntry(builtin))->VideoReEncode();
    for (auto [mode, want] : {std::pair{1, 1}, {2, 0}, {1, 1}, {0, 0}}) {
        EXPECT_EQ(SetPortReEncodePaceMode(builtin, mode), 1);
        EXPECT_EQ(re.PaceMode(), want) << mode;
    }
    DUDOVO_FreePort(builtin);
    DUDOVO_FreePort(adapter);
}

TEST_F(Ports, BuiltInStreamLifeCycle) {
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    auto* p = static_cast<CVXDevProxy*>(PortEntry(port));
    ASSERT_NE(p->VdPort(), -1);
    ASSERT_NE(p->VpPort(), -1);
    ASSERT_NE(p->AdPort(), -1);
    for (i32 i = 0; i < CVXDevProxy::kApNum; ++i) EXPECT_NE(p->ApPort(i), -1) << i;
    EXPECT_EQ(p->AcPort(), -1);

    EXPECT_EQ(DUDOVO_Play(port, 0x400001), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 2u);
    EXPECT_EQ(DUDOVO_Stop(port), 1);  // already stopped, no error
    EXPECT_EQ(DUDOVO_GetLastError(port), 0u);

    struct TBuf {
        u32 asked, used;
    };
    for (const TBuf& b : {TBuf{52427, 3072000}, TBuf{104857601, 3072000}, TBuf{52428, 52428},
                          TBuf{104857600, 104857600}}) {
        SCOPED_TRACE(b.asked);
        ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, b.asked), 1);
        EXPECT_EQ(p->BufSize(), b.used);
        EXPECT_EQ(DUDOVO_OpenStream(port, nullptr, 0, b.asked), 0);
        EXPECT_EQ(DUDOVO_GetLastError(port), 39u);
        EXPECT_EQ(p->BufSize(), b.used);
        ASSERT_EQ(DUDOVO_CloseStream(port), 1);
    }
    EXPECT_EQ(DUDOVO_CloseStream(port), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 39u);

    // Open, play into a window, a second play, stop; the stream mode waits for the stop.
    ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 0), 1);
    ASSERT_EQ(DUDOVO_Play(port, 0x400001), 1);
    EXPECT_EQ(DUDOVO_Play(port, 0x400001), 1);
    EXPECT_EQ(DUDOVO_SetStreamMode(port, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 2u);
    ASSERT_EQ(DUDOVO_Stop(port), 1);
    EXPECT_EQ(DUDOVO_SetStreamMode(port, 1), 1);
    ASSERT_EQ(DUDOVO_CloseStream(port), 1);

    // The operations of the channel this back end does not serve.
    EXPECT_EQ(DUDOVO_GetFileHeadLen(port), -1);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
    EXPECT_EQ(DUDOVO_Snapshot(port, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
    EXPECT_EQ(DUDOVO_RevertPlay(port), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);

    char text[64] = {};
    i32 len = 0;
    EXPECT_EQ(CVXDevProxy::GetVersionEx(text, &len), 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "ruruzavuri 1.2.0 4211 4228");
    EXPECT_EQ(p->GetVersion(), 0x01020000u);
    EXPECT_EQ(p->ShowDecoderStatus(), 1);

    const i32 living = CVXDevProxy::LivingCount();
    DUDOVO_FreePort(port);
    EXPECT_EQ(CVXDevProxy::LivingCount(), living - 1);
}

// Every operation the interface has a default for is one the built-in back
// end does not serve: each answers its failure value with last error 34 (a
// null OSD record: 36), never a silent 0 or 1.
TEST_F(Ports, BuiltInAnswersNotSupportedForEveryDefaultedOperation) {
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    IDevProxy* p = PortEntry(port);
    ASSERT_NE(p, nullptr);
    VX_OSD_MODECONFIG osd{};
    struct TCase {
        const char* op;
        double (*call)(IDevProxy* p, VX_OSD_MODECONFIG* osd);
        double fail;
        u32 error;
    };
    const TCase cases[] = {
        {"InputVideoDataExt",
         [](IDevProxy* q, VX_OSD_MODECONFIG*) { return double(q->InputVideoDataExt(nullptr, nullptr)); }, 0, 34},
        {"SetOsdParamEx null", [](IDevProxy* q, VX_OSD_MODECONFIG*) { return double(q->SetOsdParamEx(nullptr)); }, 0, 36},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.op);
        p->m_dwLastError = 0;
        EXPECT_EQ(c.call(p, &osd), c.fail);
        EXPECT_EQ(p->m_dwLastError, c.error);
    }
    // Through the port calls as the host sees them.
    EXPECT_EQ(DUDOVO_InputVideoDataExt(port, nullptr, nullptr), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
    EXPECT_EQ(DUDOVO_SetOsdParamEx(port, nullptr), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 36u);
    DUDOVO_FreePort(port);
}

// Capture calls before any port of the process opened the capture.
TEST_F(Ports, CaptureSettingsBeforeAnyCapture) {
    ASSERT_FALSE(CVXDevProxy::CaptureEverOpened());
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    i32 value = 99;
    EXPECT_EQ(DUDOVO_SetAudCapMute(port, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
    EXPECT_EQ(DUDOVO_SetAudCapVolume(port, 10), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
    EXPECT_EQ(DUDOVO_SetAudCapProcess(port, 1, 3, 1, 1, 1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
    EXPECT_EQ(DUDOVO_GetAudCapMute(port, &value), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
    EXPECT_EQ(value, 99);
    EXPECT_EQ(DUDOVO_CloseCaptureAudio(port), 1);  // never opened
    EXPECT_EQ(DUDOVO_OpenCaptureAudio(port, nullptr, nullptr, nullptr), 0);
    DUDOVO_FreePort(port);
}

TEST_F(Ports, BuiltInStreamCacheTimeLengths) {
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    auto* p = static_cast<CVXDevProxy*>(PortEntry(port));
    struct TRow {
        i32 nTimeLen;
        BOOL32 bResult;
        u32 dwError;
    };
    // 2: a new length while enabled needs a switch-off with 0 first.
    for (const TRow& r : {TRow{500, 0, 1}, TRow{3600001, 0, 1}, TRow{1000, 1, 0}, TRow{2000, 0, 2}, TRow{0, 1, 0},
                          TRow{3600000, 1, 0}, TRow{0, 1, 0}}) {
        EXPECT_EQ(DUDOVO_CachedDataTime(port, r.nTimeLen, 4096), r.bResult) << r.nTimeLen;
        EXPECT_EQ(DUDOVO_GetLastError(port), r.dwError) << r.nTimeLen;
    }
    EXPECT_EQ(DUDOVO_CachedDataTime(port, 1000, 0), 1);
    EXPECT_EQ(p->StreamCache().RingBytes(CStreamCache::kVideo), 3u << 20);
    // The converters start idle, in milliseconds.
    for (int k : {TS_KIND_AUDIO1, TS_KIND_VIDEO, TS_KIND_AUDIO2}) {
        EXPECT_EQ(p->TsConvert(k).m_dwClockRate, 1000u);
        EXPECT_EQ(p->TsConvert(k).m_qwAccum, TS_NO_RUN);
    }
    EXPECT_NE(&p->TsConvert(TS_KIND_AUDIO1), &p->TsConvert(TS_KIND_AUDIO2));
    DUDOVO_FreePort(port);
}
