// A plug-in adapter built apart from nexoplay and loaded by absolute path:
// every operation called through IDevProxy* reaches the adapter's operation
// of the same order, with its arguments and its result.
#include <gtest/gtest.h>

#include <string>

#include "optable.h"
#include "platform/module.h"

namespace {

using PFN_Create = IDevProxy* (*)();
using PFN_Delete = void (*)(IDevProxy*);
using PFN_LastCall = void (*)(IDevProxy*, int*, double*, float*);
using PFN_Deleted = int (*)();

struct TAdapter {
    void* hModule = nullptr;
    PFN_Create create = nullptr;
    PFN_Delete destroy = nullptr;
    PFN_LastCall lastCall = nullptr;
    PFN_Deleted deleted = nullptr;
};

TAdapter LoadAdapter() {
    TAdapter a;
    const std::string path = plat::ProgramFolder() + "nexoplay_adapters/" + plat::SharedObjectName("playadaptertest.dll");
    std::string err;
    a.hModule = plat::LoadModule(path, &err);
    EXPECT_NE(a.hModule, nullptr) << path << ": " << err;
    if (!a.hModule) return a;
    a.create = reinterpret_cast<PFN_Create>(plat::ModuleSymbol(a.hModule, "createDecoder"));
    a.destroy = reinterpret_cast<PFN_Delete>(plat::ModuleSymbol(a.hModule, "deleteDecode"));
    a.lastCall = reinterpret_cast<PFN_LastCall>(plat::ModuleSymbol(a.hModule, "RecAdapterLastCall"));
    a.deleted = reinterpret_cast<PFN_Deleted>(plat::ModuleSymbol(a.hModule, "RecAdapterDeleted"));
    return a;
}

}  // namespace

TEST(DevProxyAdapter, EveryOperationReachesTheAdapterOperationOfTheSameOrder) {
    TAdapter a = LoadAdapter();
    ASSERT_TRUE(a.create && a.destroy && a.lastCall && a.deleted);
    IDevProxy* p = a.create();
    ASSERT_NE(p, nullptr);
    // Members as the interface's constructor leaves them.
    EXPECT_EQ(p->m_hModule, DEVPROXY_BUILTIN);
    EXPECT_EQ(p->m_dwLastError, 0u);
    EXPECT_EQ(p->m_nPort, -1);
    ASSERT_EQ(std::size(kOps), 98u);
    for (const TOpCase& c : kOps) {
        SCOPED_TRACE(c.szName);
        const double result = c.call(p);
        int order = -1;
        double sum = -1;
        float fArg = -1;
        a.lastCall(p, &order, &sum, &fArg);
        EXPECT_EQ(order, c.nOrder);
        EXPECT_EQ(sum, c.dfArgSum);
        if (std::string(c.szName) == "SetPlayPos") {
            EXPECT_EQ(fArg, 0.375f);
        }
        if (std::string(c.szName) == "GetPlayPos") {
            EXPECT_EQ(result, 0.625);
        } else {
            EXPECT_EQ(result, c.nOrder);
        }
    }
    // Slot 0: destroying through the interface runs the adapter's destructor.
    const int before = a.deleted();
    delete p;
    EXPECT_EQ(a.deleted(), before + 1);
    // and its own deleteDecode frees the objects it made.
    a.destroy(a.create());
    EXPECT_EQ(a.deleted(), before + 2);
    plat::FreeModule(a.hModule);
}

// The contract is the slot, not the name: under g++ the destructor takes
// slots 0 and 1, so operation n sits in slot n + 1 of the adapter's table.
// Called by slot with integer arguments (all but the two float operations),
// each slot reaches the operation of its order.
TEST(DevProxyAdapter, OperationOfOrderNSitsInSlotNPlusOne) {
    TAdapter a = LoadAdapter();
    ASSERT_TRUE(a.create && a.lastCall);
    IDevProxy* p = a.create();
    ASSERT_NE(p, nullptr);
    using PFN_Slot = std::uint64_t (*)(IDevProxy*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                       std::uint64_t, std::uint64_t);
    void** table = *reinterpret_cast<void***>(p);
    for (int order = 1; order <= 98; ++order) {
        const std::string name = kOps[order - 1].szName;
        if (name == "SetPlayPos" || name == "GetPlayPos") continue;
        SCOPED_TRACE(name);
        const auto slot = reinterpret_cast<PFN_Slot>(table[order + 1]);
        const std::uint64_t v = static_cast<std::uint64_t>(order) * 10;
        const std::uint32_t result = static_cast<std::uint32_t>(slot(p, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6));
        int got = -1;
        double sum = 0;
        float fArg = 0;
        a.lastCall(p, &got, &sum, &fArg);
        EXPECT_EQ(got, order);
        EXPECT_EQ(result, static_cast<std::uint32_t>(order));
        EXPECT_EQ(sum, kOps[order - 1].dfArgSum);
    }
    a.destroy(p);
    plat::FreeModule(a.hModule);
}
