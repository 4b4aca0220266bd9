// The codec interface's base bodies, the adapter probes over fake sysfs
// trees, the factory's table and the stream's fall-back to software.
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gpu/dxva2codec.h"
#include "vdharness.h"
#include "vdmemtest.h"

using namespace vdtest;
namespace fs = std::filesystem;

namespace {

using vdtest::FakeDrm;

// These vendor ids go into each fake card's entry. The row names treat a third field of "1" as the
// primary card and "0" as a secondary one.
constexpr const char* kIntel = "0x8086";
constexpr const char* kNvidia = "0x10de";
constexpr const char* kAmd = "0x1002";

// Each row builds a fake card tree and checks every probe against it. Decode type 0 always picks
// software and type 2 always answers VD_ERR_CODEC_NOMEM, whatever the cards are. Type 3 succeeds
// for every row, and the table factory must agree with ChooseVideoBackEnd for types 1 and 3.
TEST(CodecFactory, AdapterProbesAndRowsOverFakeSysfs) {
    struct Row {
        const char* name;
        std::vector<FakeDrm::Card> cards;
        // A vendor the rows don't name counts as type 1, like Intel. The order of the cards
        // matters: NVIDIA then Intel expects -1, but Intel then NVIDIA expects 2.
        int adapterType;
        // Rows where no card is marked primary expect the probe to return -1 and still write 0
        // into the flag.
        int intelRet, intelFlag;
        int type1Ret;
        // When no adapter type is found, type 1 gets VD_ERR_HW, and its back end is not compared
        // because be keeps its old value. Type 3 then falls back to MFX rather than software.
        VDBackEnd type1, type3;
    };
    const Row rows[] = {
        {"Intel primary", {{"card0", kIntel, "1"}}, 1, 0, 1, 0, VD_BACKEND_MFX, VD_BACKEND_MFX},
        {"NVIDIA primary", {{"card0", kNvidia, "1"}}, 2, 0, 0, 0, VD_BACKEND_DXVA2, VD_BACKEND_DXVA2},
        {"AMD primary", {{"card0", kAmd, "1"}}, 3, 0, 0, 0, VD_BACKEND_DXVA2, VD_BACKEND_DXVA2},
        {"other maker counts as Intel", {{"card0", "0x1af4", "1"}}, 1, 0, 0, 0, VD_BACKEND_MFX, VD_BACKEND_DXVA2},
        {"no primary", {{"card0", kIntel, "0"}}, -1, -1, 0, VD_ERR_HW, VD_BACKEND_SOFT, VD_BACKEND_MFX},
        {"no cards", {}, -1, -1, 0, VD_ERR_HW, VD_BACKEND_SOFT, VD_BACKEND_MFX},
        {"NVIDIA primary, Intel second", {{"card0", kNvidia, "1"}, {"card1", kIntel, "0"}}, -1, 0, 0, VD_ERR_HW,
         VD_BACKEND_SOFT, VD_BACKEND_DXVA2},
        {"Intel listed before the NVIDIA primary", {{"card0", kIntel, "0"}, {"card1", kNvidia, "1"}}, 2, 0, 0, 0,
         VD_BACKEND_DXVA2, VD_BACKEND_DXVA2},
        {"cards in number order, not name order", {{"card2", kIntel, "0"}, {"card10", kNvidia, "1"}}, 2, 0, 0, 0,
         VD_BACKEND_DXVA2, VD_BACKEND_DXVA2},
        {"two Intel cards", {{"card0", kIntel, "1"}, {"card1", kIntel, "0"}}, 1, 0, 1, 0, VD_BACKEND_MFX,
         VD_BACKEND_MFX},
    };
    for (const Row& r : rows) {
        const FakeDrm drm(r.cards);
        EXPECT_EQ(GetDisplayAdapterType(drm.Root()), r.adapterType) << r.name;
        // The -5 sentinel shows that the probe overwrites the flag, even in rows where it fails.
        int intel = -5;
        EXPECT_EQ(IsIntelDisplayAdapter(&intel, drm.Root()), r.intelRet) << r.name;
        EXPECT_EQ(intel, r.intelFlag) << r.name;
        VDBackEnd be = VD_BACKEND_SOFT;
        EXPECT_EQ(ChooseVideoBackEnd(1, &be, drm.Root()), r.type1Ret) << r.name;
        if (r.type1Ret == 0) {
            EXPECT_EQ(be, r.type1) << r.name;
        }
        ASSERT_EQ(ChooseVideoBackEnd(3, &be, drm.Root()), 0) << r.name;
        EXPECT_EQ(be, r.type3) << r.name;
        // Type 0 is software for every card set, including the case with no cards.
        ASSERT_EQ(ChooseVideoBackEnd(0, &be, drm.Root()), 0);
        EXPECT_EQ(be, VD_BACKEND_SOFT);
        EXPECT_EQ(ChooseVideoBackEnd(2, &be, drm.Root()), VD_ERR_CODEC_NOMEM) << r.name;
        // Every row that chose a back end makes it.
        std::unique_ptr<CVxBaseCodec> codec;
        // Type 0 is always made from the table, as Kind 0, with the port recorded.
        ASSERT_EQ(CreateVideoCodecFromTable(9, 0, &codec, drm.Root()), 0);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codec->Kind(), 0);
        EXPECT_EQ(codec->m_nPort, 9);
        // The table has to make exactly what ChooseVideoBackEnd picked. On success the codec is
        // Kind 1, and it is a Dxva2Codec exactly when DXVA2 was chosen.
        for (int type : {1, 3}) {
            VDBackEnd row = VD_BACKEND_SOFT;
            const int chosen = ChooseVideoBackEnd(type, &row, drm.Root());
            const int made = CreateVideoCodecFromTable(8, type, &codec, drm.Root());
            if (chosen == 0) {
                EXPECT_EQ(made, 0) << r.name;
                ASSERT_NE(codec, nullptr) << r.name;
                EXPECT_EQ(codec->Kind(), 1);
                EXPECT_EQ(codec->m_nPort, 8);
                EXPECT_EQ(dynamic_cast<Dxva2Codec*>(codec.get()) != nullptr, row == VD_BACKEND_DXVA2) << r.name << " " << type;
            } else {
                EXPECT_EQ(made, VD_ERR_HW) << r.name;
                // codec still holds the codec from the type 0 call, so a null here shows that a
                // failed creation clears the output.
                EXPECT_EQ(codec, nullptr) << r.name;
            }
        }
        // Type 2 also clears the output left from the type 3 codec.
        EXPECT_EQ(CreateVideoCodecFromTable(0, 2, &codec, drm.Root()), VD_ERR_CODEC_NOMEM);
        EXPECT_EQ(codec, nullptr);
    }
}

// This test uses the real sysfs tree, so it expects the machine running it to have no adapter that
// decode type 1 accepts.
TEST(CodecFactory, RealSysfsAnswersNoHardwareForDecodeType1) {
    std::unique_ptr<CVxBaseCodec> codec;
    EXPECT_EQ(CreateVideoCodec(3, 1, &codec), VD_ERR_HW);
    EXPECT_EQ(codec, nullptr);
    EXPECT_EQ(CreateVideoCodec(3, 2, &codec), VD_ERR_CODEC_NOMEM);
}

// Decode type 1 beside an NVIDIA primary with a second Intel adapter: no
// hardware, and the stream decodes in software.
TEST_F(StreamFixture, NoUsableAdapterFallsBackToSoftware) {
    // These are the same cards as the row "NVIDIA primary, Intel second", where type 1 answers
    // VD_ERR_HW.
    const FakeDrm drm({{"card0", kNvidia, "1"}, {"card1", kIntel, "0"}});
    const std::string root = drm.Root();
    std::atomic<int> hwAnswer{0};
    // Hardware types go through the real table over the fake tree, and the maker records the
    // answer. Type 0 makes a scripted software codec, and its count is kept under script.mx.
    SetVideoCodecMaker([&](int nPort, int type, std::unique_ptr<CVxBaseCodec>* out) {
        if (type != 0) return hwAnswer = CreateVideoCodecFromTable(nPort, type, out, root.c_str()), hwAnswer.load();
        std::lock_guard<std::mutex> g(script.mx);
        ++script.swCreated;
        out->reset(new ScriptCodec(&script, 0));
        return 0;
    });
    // The stream asks for decode type 1.
    Start(1);
    ASSERT_EQ(Feed(1, 0), 0);
    ASSERT_EQ(Feed(2, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return rec.Pictures() == 2; }));
    EXPECT_EQ(hwAnswer.load(), VD_ERR_HW);
    TVxvDecStatisEx st{};
    ASSERT_EQ(VXVD_GetDecoderStatis(port, &st), 0);
    // After the fall-back, the statistics report decode type 0.
    EXPECT_EQ(st.dwDecodeType, 0u);
    std::lock_guard<std::mutex> g(script.mx);
    // Exactly one software codec is made, so the refusal isn't retried for the second frame.
    EXPECT_EQ(script.swCreated, 1);
}

// Exposes the fields the base bodies keep.
class BareCodec : public CVxBaseCodec {
public:
    // This returns a reference so a test can clear the flag before each step.
    i32& Reinit() { return m_bVppReinit; }
    i32 Active() const { return m_bVppActive; }
    u32 AppliedFlags() const { return m_dwVppFlagsApplied; }
    u32 Param4() const { return m_dwParam4; }
    u32 Threads() const { return m_dwThreadCount; }
    i32 Param5Given() const { return m_bParam5Given; }
    void Give(std::unique_ptr<IProcessVpp> p) { m_pProcessVpp = std::move(p); }
};

TEST(CodecBase, SetParamRecordsAndRequestsReinitOnlyWhenConversionIsAdded) {
    BareCodec c;
    i32 values[8] = {1, 2, 1, 0, 0, 0, 0, 0};
    int window = 0;
    // The 4 ends up in m_nPort.
    TVxCodecOutParam p{1, &window, 4, values, 0};
    // A missing parameter block, or a block without values, is refused before anything is stored.
    EXPECT_EQ(c.SetParam(0, nullptr), VD_ERR_NULL);
    TVxCodecOutParam noValues = p;
    noValues.pnVppValues = nullptr;
    EXPECT_EQ(c.SetParam(0, &noValues), VD_ERR_NULL);
    ASSERT_EQ(c.SetParam(0, &p), 0);
    EXPECT_EQ(c.m_nPort, 4);
    struct Step {
        const char* name;
        u32 flags;
        i32 denoise;
        int reinitAfter;
    };
    // A reinit is asked for only when FRC joins flags that lacked it. Denoise changes, keeping FRC
    // and dropping FRC never ask for one. Dropping FRC and then adding it again asks a second
    // time.
    const Step steps[] = {
        {"unchanged", 0, 1, 0},
        {"another value, no conversion", 0, 9, 0},
        {"denoise flag only", VD_MODU_DENOISE, 9, 0},
        {"conversion added", VD_MODU_DENOISE | VD_MODU_FRC, 9, 1},
        {"conversion kept", VD_MODU_FRC, 9, 0},
        {"conversion dropped", 0, 9, 0},
        {"conversion added again", VD_MODU_FRC, 9, 1},
    };
    for (const Step& s : steps) {
        // The flag is cleared first, so each step shows only what its own call requested.
        c.Reinit() = 0;
        values[0] = s.denoise;
        p.dwVppFlags = s.flags;
        EXPECT_EQ(c.SetParam(0, &p), 0) << s.name;
        EXPECT_EQ(c.Reinit(), s.reinitAfter) << s.name;
    }
    // Type 4 stores one u32. Type 5 reads two; the second becomes the thread count and marks
    // Param5 as given.
    const u32 four = 77, five[2] = {1, 6};
    EXPECT_EQ(c.SetParam(4, &four), 0);
    EXPECT_EQ(c.Param4(), 77u);
    EXPECT_EQ(c.SetParam(5, five), 0);
    EXPECT_EQ(c.Threads(), 6u);
    EXPECT_EQ(c.Param5Given(), 1);
    // Types 3 and 6 are refused with VD_ERR_PARAM, and 6 is refused even with a null pointer.
    EXPECT_EQ(c.SetParam(3, &four), VD_ERR_PARAM);
    EXPECT_EQ(c.SetParam(6, nullptr), VD_ERR_PARAM);
    // RequestVppReset sets the same reinit flag that SetParam does.
    EXPECT_EQ(c.RequestVppReset(), 0);
    EXPECT_EQ(c.Reinit(), 1);
}

// A post-processor whose answers the test sets.
struct ScriptVpp : IProcessVpp {
    // processResult defaults to 5, so the test can tell the post-processor's answer apart from the
    // base body's.
    int setResult = 0, closeResult = 0, resetResult = 0, processResult = 5;
    int closes = 0;
    int VppSetParam(int, void*) override { return setResult; }
    int VppProcess(void*, void*, int) override { return processResult; }
    int VppReSetParam(void*) override { return resetResult; }
    int VppClose() override { return ++closes, closeResult; }
};

// Without a post-processor, process gives 0 until DENOISE is set. After that, process, reset and
// close each give 8.
TEST(CodecBase, PostProcessingSlots) {
    const i32 values[8] = {5, 0, 1, 0, 0, 0, 0, 0};
    BareCodec none;
    // Without a post-processor: flags select nothing to run.
    EXPECT_EQ(none.VppProcess(nullptr, nullptr, 0), 0);
    EXPECT_EQ(none.SetVppParam(values, VD_MODU_DENOISE, nullptr), 0);
    EXPECT_EQ(none.VppProcess(nullptr, nullptr, 0), 8);
    EXPECT_EQ(none.ReSetVppParam(nullptr), 8);
    EXPECT_EQ(none.VppClose(), 8);

    BareCodec c;
    auto owned = std::make_unique<ScriptVpp>();
    ScriptVpp* vpp = owned.get();
    c.Give(std::move(owned));
    // Flags outside 0x1F leave the slot inactive, but they are still recorded.
    EXPECT_EQ(c.SetVppParam(values, 0x20, nullptr), 0);  // none of 0x1F: inactive, flags recorded
    EXPECT_EQ(c.Active(), 0);
    EXPECT_EQ(c.AppliedFlags(), 0x20u);
    EXPECT_EQ(c.SetVppParam(values, VD_MODU_DENOISE, nullptr), 0);
    EXPECT_EQ(c.Active(), 1);
    EXPECT_EQ(c.AppliedFlags(), VD_MODU_DENOISE);
    // An identical second call returns 39, not 0.
    EXPECT_EQ(c.SetVppParam(values, VD_MODU_DENOISE, nullptr), 39);  // unchanged
    EXPECT_EQ(c.VppProcess(nullptr, nullptr, 0), 5);
    vpp->setResult = -2;
    vpp->closeResult = 44;
    // When setting FRC fails with -2, the post-processor is closed. The slot goes inactive, and
    // the applied flags keep the earlier DENOISE.
    EXPECT_EQ(c.SetVppParam(values, VD_MODU_FRC, nullptr), 44);  // its close's answer
    EXPECT_EQ(c.Active(), 0);
    EXPECT_EQ(c.AppliedFlags(), VD_MODU_DENOISE);
    vpp->resetResult = 3;
    // The answer is 44, the close result, not the 3 set as resetResult.
    EXPECT_EQ(c.ReSetVppParam(nullptr), 44);
    vpp->closeResult = 0;
    EXPECT_EQ(c.VppClose(), 0);
    // Close clears the applied flags. Across these calls the post-processor is closed three times.
    EXPECT_EQ(c.AppliedFlags(), 0u);
    EXPECT_EQ(vpp->closes, 3);
}

TEST(CodecBase, CopyIfFitsChecksTheDestinationCapacity) {
    const u8 src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const struct {
        u32 len, cap;
        int want;
    } rows[] = {{10, 10, 1}, {11, 10, 0}, {0, 0, 1}, {12, 16, 1}};
    for (const auto& r : rows) {
        u8 dst[16] = {};
        EXPECT_EQ(CopyIfFits(r.len, dst, r.cap, src), r.want) << r.len << "/" << r.cap;
        const u32 copied = r.want ? r.len : 0;
        EXPECT_EQ(std::memcmp(dst, src, copied), 0);
        // The bytes past the copy must stay zero, which proves there is no partial copy and no
        // overrun.
        for (u32 i = copied; i < sizeof dst; ++i) EXPECT_EQ(dst[i], 0) << i;
    }
}

TEST(CodecBase, TestMallocReadsTheAvailableMemory) {
    char path[] = "/tmp/vdmeminfoXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Only MemAvailable matters here. The comments' figures scale by 13 MB per unit of the second
    // argument: 8 gives 104 MB, which equals the 106496 kB available and passes. 9 gives 117 MB
    // and fails with the third argument, 6.
    std::ofstream(path) << "MemTotal:       16000000 kB\nMemFree:         100 kB\n"
                           "MemAvailable:     106496 kB\nSwapFree:    0 kB\n";
    EXPECT_EQ(VDTestMemory(0, 8, 6, path), 0);    // 104 MB of 104
    EXPECT_EQ(VDTestMemory(0, 9, 6, path), 6);    // 117 MB
    EXPECT_EQ(VDTestMemory(0, 23, 8, path), 8);
    unlink(path);
    // Without the figure the blocks themselves are tried.
    EXPECT_EQ(VDTestMemory(0, 2, 6, path), 0);
    BareCodec c;
    // TestMalloc is checked against the machine's own memory.
    EXPECT_EQ(c.TestMalloc(1, 6), 0);
}

}  // namespace
