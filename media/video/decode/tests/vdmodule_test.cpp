// Module start-up and clean-up against the Zep platform, and the debug
// commands.
#include "vdharness.h"
#include "zep/zepnode.h"

using namespace vdtest;

namespace {

TEST(ModuleTest, CleanupQuitsZepOnlyWhenTheModuleStartedIt) {
    ASSERT_FALSE(ZepIsInitialized());
    EXPECT_EQ(VXVD_Startup(), 0);
    EXPECT_TRUE(ZepIsInitialized());
    EXPECT_NE(VXVD_ModuleLock(), nullptr);
    EXPECT_EQ(VXVD_Cleanup(), 0);
    EXPECT_FALSE(ZepIsInitialized());
    EXPECT_EQ(VXVD_ModuleLock(), nullptr);

    // A host that started the platform itself keeps it.
    ASSERT_TRUE(ZepInit(FALSE, 2520, "vdhost", 512, 1024));
    EXPECT_EQ(VXVD_Startup(), 0);
    EXPECT_EQ(VXVD_Cleanup(), 0);
    EXPECT_TRUE(ZepIsInitialized());
    ZepQuit();
}

TEST(ModuleTest, DebugCommandsReachTheCodec) {
    Script script;
    InstallScript(&script);
    int p = -1;
    ASSERT_EQ(VXVD_Create(&p, 0), 0);  // the thread makes the codec at once
    vdhelp();
    vdsurface(static_cast<ZepParam>(p));
    EXPECT_EQ(script.surfaceStatis, 1);
    vdsurface(static_cast<ZepParam>(p + 1));  // an empty entry
    EXPECT_EQ(script.surfaceStatis, 1);
    VXVD_Cleanup();
    SetVideoCodecMaker({});
}

}  // namespace
