// The window OSD of a GA/T 669 port when the overlay hook cannot be
// reached: built once for a folder without the hook library (44) and once
// for a folder whose hook lacks its entry points (63).
#include <gtest/gtest.h>

#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "portframe.h"

TEST(Gat669NoHook, OsdCallsFailWithTheHooksCode) {
    ASSERT_TRUE(DUDOVO_Startup());
    ASSERT_EQ(DUDOVO_RegisterCompany("abc", GAT669_VENDOR_LIB), 1);
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort("abc", 0, &port), 1);
    ASSERT_EQ(DUDOVO_OpenStream(port, nullptr, 0, 1 << 20), 1);
    DUDOVO_HWND w = 0;
    i32 enabled = 0, flags = 0;
    // No OSD call of the process yet.
    EXPECT_EQ(PortEntry(port)->GetOsdParam(0, "/tmp/x.bmp", &w, &enabled, &flags), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 44u);
    EXPECT_EQ(DUDOVO_SetOsdParam(port, nullptr, 0), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), static_cast<u32>(HOOK_CODE));
    VX_OSD_MODECONFIG off{};
    off.m_dwSize = sizeof off;
    off.m_dwMode = 1;
    EXPECT_EQ(DUDOVO_SetOsdParamEx(port, &off), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), static_cast<u32>(HOOK_CODE));
    EXPECT_EQ(PortEntry(port)->GetOsdParam(0, "/tmp/x.bmp", &w, &enabled, &flags), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), static_cast<u32>(HOOK_CODE));
    DUDOVO_FreePort(port);
    DUDOVO_Cleanup();
}
