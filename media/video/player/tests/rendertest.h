#pragma once
// Fixture of the renderer tests: the rig's display, the port library started
// with a draw mode, windows side by side, and solid or split test frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "framegen.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vpmgr.h"

class RenderTest : public ::testing::Test {
protected:
    explicit RenderTest(int nDrawMode) : m_nDrawMode(nDrawMode) {}
    void SetUp() override {
        const std::string disp = rig::Var("DISPLAY");
        if (disp.empty()) GTEST_SKIP() << "no test display";
        ::setenv("DISPLAY", disp.c_str(), 1);
        ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        m_d = std::make_unique<rig::XDisplay>();
        ASSERT_TRUE(m_d->Ok());
        ASSERT_EQ(VXVP_Startup(), 0);
        ASSERT_EQ(VXVP_SetDrawMode(m_nDrawMode), 0);
    }
    void TearDown() override {
        if (!m_d) return;
        // The test switch stays with the port's connection: the next test gets MIT-SHM again.
        for (int i = 0; i < VXVP_MAX_PORT; ++i) g_cVPMgr.Player(i).Conn().AllowShm(true);
        VXVP_Cleanup();
        for (xcb_window_t w : m_wins) m_d->Destroy(w);
    }
    xcb_window_t Win(int w, int h) {
        m_wins.push_back(m_d->Window(20 + 330 * static_cast<int>(m_wins.size() % 5), 20, w, h));
        return m_wins.back();
    }
    int OpenPort(xcb_window_t win, int w, int h) {
        int port = -1;
        EXPECT_EQ(VXVP_Create(&port), 0);
        VXVP_HWND hw = win;
        EXPECT_EQ(VXVP_Open(port, &hw, w, h), 0);
        return port;
    }
    std::vector<std::uint8_t> Read(xcb_window_t win, int w, int h) { return m_d->Read(win, w, h); }

    const int m_nDrawMode;
    std::unique_ptr<rig::XDisplay> m_d;
    std::vector<xcb_window_t> m_wins;
};
