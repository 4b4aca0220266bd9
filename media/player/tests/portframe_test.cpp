// The port frame over the library's own code: the table, the per-port locks,
// registration, the last error and the media-type classes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "nexoplay/nexoplay.h"
#include "nullproxy.h"
#include "portframe.h"

namespace {

// True when another thread can take the port's lock within a second: no
// lock of that port stays held.
bool PortFreeForOthers(i32 nPort) {
    // The probe runs on a separate thread, because the per-port lock lets a thread that already
    // holds it enter again. A lock left held on some other thread makes this wait time out.
    auto f = std::async(std::launch::async, [nPort] {
        CFuncLock lock(nPort);
        return true;
    });
    return f.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

// The frame with the library marked started, as DUDOVO_Startup leaves it for
// registration; every back end registered here is taken out again.
class PortFrame : public ::testing::Test {
protected:
    // RegisterPort refuses while the start-up count is zero. Raising it here, under the library
    // lock, stands in for DUDOVO_Startup without starting anything else.
    void SetUp() override {
        std::lock_guard lib(LibraryLock());
        ++StartupCount();
    }
    // Every back end is unregistered before the count is lowered, and the table must be empty
    // afterwards. The per-port locks are then deleted, so each test begins without them.
    void TearDown() override {
        for (auto& p : m_proxies) UnRegisterPort(p.get());
        std::lock_guard lib(LibraryLock());
        --StartupCount();
        EXPECT_EQ(PortCount(), 0);
        DeletePortLocks();
    }
    // The proxy is kept in m_proxies even when registration fails (-1), so tests that expect a
    // refusal remove it themselves.
    i32 Register() {
        m_proxies.push_back(std::make_unique<CNullProxy>());
        return RegisterPort(m_proxies.back().get());
    }
    std::vector<std::unique_ptr<CNullProxy>> m_proxies;
};

}  // namespace

TEST_F(PortFrame, BadAndFreePortsFailAndHoldNoLock) {
    // With an empty table the first number handed out is 0. The second registration below gets 1
    // and is freed at once.
    const i32 used = Register();
    ASSERT_EQ(used, 0);
    const i32 freed = Register();
    UnRegisterPort(m_proxies.back().get());
    struct TCase {
        i32 nPort;
        const char* szWhat;
    };
    for (const TCase& c : {TCase{256, "above the table"}, TCase{-1, "negative"}, TCase{200, "never registered"},
                           TCase{freed, "registered once, now free"}}) {
        SCOPED_TRACE(c.szWhat);
        bool reached = false;
        // For a bad or free port, CallPort must return the caller's default (-5), never run the
        // lambda, and record DUDOVO_ERR_NO_BACKEND against that port number.
        EXPECT_EQ(CallPort(c.nPort, -5, [&](IDevProxy&) {
                      reached = true;
                      return 1;
                  }),
                  -5);
        EXPECT_FALSE(reached);
        EXPECT_EQ(DUDOVO_GetLastError(c.nPort), DUDOVO_ERR_NO_BACKEND);
        EXPECT_TRUE(PortFreeForOthers(c.nPort));
        // A non-null pointer goes in, to show that a failing lookup still returns false.
        IDevProxy* p = m_proxies[0].get();
        EXPECT_FALSE(CheckDecoder(&p, static_cast<u32>(c.nPort)));
    }
    IDevProxy* p = nullptr;
    EXPECT_TRUE(CheckDecoder(&p, static_cast<u32>(used)));
    EXPECT_EQ(p, m_proxies[0].get());
    // A null out-pointer fails even for a registered port.
    EXPECT_FALSE(CheckDecoder(nullptr, static_cast<u32>(used)));
}

TEST_F(PortFrame, TheTableHolds256AndRefusesThe257th) {
    // Logging at error level to stdout lets the refusal message be captured below.
    NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR, nullptr, 5120, 32);
    // Numbers are handed out in order, 0 to 255.
    for (i32 i = 0; i < DUDOVO_PORT_NUM; ++i) ASSERT_EQ(Register(), i);
    EXPECT_EQ(PortCount(), 256);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Register(), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    EXPECT_NE(out.find("Register port failed.Port Nums:256"), std::string::npos) << out;
    // The 256 stay as they were.
    for (i32 i = 0; i < DUDOVO_PORT_NUM; ++i) {
        IDevProxy* p = nullptr;
        ASSERT_TRUE(CheckDecoder(&p, static_cast<u32>(i)));
        EXPECT_EQ(p, m_proxies[static_cast<size_t>(i)].get());
    }
    // Drops the proxy that Register kept after its refusal, so that TearDown only unregisters the
    // 256 that are in the table.
    m_proxies.pop_back();  // the refused one was never registered
}

TEST_F(PortFrame, RegistrationNeedsTheStartupAndABackEnd) {
    // A null back end is refused even while the library counts as started.
    EXPECT_EQ(RegisterPort(nullptr), -1);
    {
        std::lock_guard lib(LibraryLock());
        // With the count at zero, registration is refused and the table stays empty. The count is
        // restored afterwards so that TearDown's decrement balances.
        --StartupCount();
    }
    EXPECT_EQ(Register(), -1);
    EXPECT_EQ(PortCount(), 0);
    {
        std::lock_guard lib(LibraryLock());
        ++StartupCount();
    }
    m_proxies.clear();
}

TEST_F(PortFrame, AFreedNumberIsHandedOutAgain) {
    ASSERT_EQ(Register(), 0);
    ASSERT_EQ(Register(), 1);
    ASSERT_EQ(Register(), 2);
    UnRegisterPort(m_proxies[1].get());
    EXPECT_EQ(PortCount(), 2);
    EXPECT_EQ(PortEntry(1), nullptr);
    // The lowest free number, 1, is reused rather than 3.
    EXPECT_EQ(Register(), 1);
    EXPECT_EQ(PortEntry(1), m_proxies[3].get());
    // A back end that is not registered changes nothing.
    CNullProxy stranger;
    UnRegisterPort(&stranger);
    EXPECT_EQ(PortCount(), 3);
}

TEST_F(PortFrame, LastErrorIsReadOnceAndDefaultsAnswerAsTheInterfaceSays) {
    const i32 port = Register();
    ASSERT_GE(port, 0);
    IDevProxy& p = *m_proxies.back();
    // CNullProxy leaves this call at the interface default, which fails and sets error 34.
    EXPECT_EQ(p.SetDecodeFrameType(1), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 34u);
    // Reading the last error clears it, so a second read gives 0.
    EXPECT_EQ(DUDOVO_GetLastError(port), 0u);
    i32 type = 0;
    EXPECT_EQ(p.GetDecodeFrameType(&type), 0);
    EXPECT_EQ(p.m_dwLastError, 34u);
    p.m_dwLastError = 0;
    // These defaults succeed or return 0 without setting any error.
    EXPECT_EQ(p.EnableHwAcceleration(1), 1);
    EXPECT_EQ(p.SetDecodeDelay(100, 1100, 200, 560), 1);
    EXPECT_EQ(p.CachedDataTime(1, 2), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), 0u);
    EXPECT_EQ(p.SetPort(port), 0);
    EXPECT_EQ(p.m_nPort, port);
}

TEST_F(PortFrame, ANestedCallOnTheSamePortAndThreadDoesNotBlock) {
    const i32 port = Register();
    ASSERT_GE(port, 0);
    // The outer CallPort holds the port's lock while the inner call on the same thread takes it
    // again. It runs on a separate thread with a 2-second limit, so a self-deadlock shows up as a
    // failure.
    auto f = std::async(std::launch::async, [port] {
        return CallPort(port, 0, [port](IDevProxy&) { return CallPort(port, 0, [](IDevProxy&) { return 7; }); });
    });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(f.get(), 7);
    // Another thread waits while the port call runs.
    std::promise<void> entered, release;
    // The holder signals once it is inside the call, then blocks until it is released. The other
    // thread must stay blocked on the lock until then, and acquire it within 2 seconds after.
    auto holder = std::async(std::launch::async, [&] {
        return CallPort(port, 0, [&](IDevProxy&) {
            entered.set_value();
            release.get_future().wait();
            return 1;
        });
    });
    entered.get_future().wait();
    auto other = std::async(std::launch::async, [port] {
        CFuncLock lock(port);
        return true;
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(holder.get(), 1);
    EXPECT_EQ(other.wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

TEST(PortFrameHelpers, ClassifyMediaType) {
    struct TCase {
        u8 type;
        i32 cls;
    };
    // The classes returned are 2, 1, 0 and -1. Both 0 and 255 are among the cases, along with
    // neighbouring values such as 13 and 14.
    for (const TCase& c : {TCase{96, 2}, TCase{13, -1}, TCase{117, 0}, TCase{0, 0}, TCase{102, 0}, TCase{106, 1},
                           TCase{111, 1}, TCase{26, 1}, TCase{14, -1}, TCase{20, -1}, TCase{100, -1}, TCase{255, -1}}) {
        EXPECT_EQ(ClassifyMediaType(c.type), c.cls) << int(c.type);
    }
}

// The enter and quit lines of a port call: port in brackets, the call's name,
// its arguments and, on the quit line, the result.
void DUDOVO_SetPlaySpeedShape(i32 nPort, i32 nRate) {
    // Logs one enter line and two quit lines. The second quit line has an empty argument format,
    // which shows the separator that comes before "ret:".
    PORT_ENTER(nPort, "rate %d", nRate);
    PORT_QUIT(nPort, 1, "rate %d", nRate);
    PORT_QUIT(nPort, 0, "");
}

TEST(PortFrameHelpers, EnterAndQuitLines) {
    // Info level is needed for the enter and quit lines to appear on stdout.
    NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_INFO, nullptr, 5120, 32);
    testing::internal::CaptureStdout();
    DUDOVO_SetPlaySpeedShape(3, 7);
    const std::string out = testing::internal::GetCapturedStdout();
    NexoUnConfigLog();
    EXPECT_NE(out.find("Ruruzavuri"), std::string::npos) << out;
    EXPECT_NE(out.find("[3] enter DUDOVO_SetPlaySpeedShape rate 7"), std::string::npos) << out;
    EXPECT_NE(out.find("[3] quit DUDOVO_SetPlaySpeedShape rate 7; ret:1"), std::string::npos) << out;
    EXPECT_NE(out.find("[3] quit DUDOVO_SetPlaySpeedShape ; ret:0"), std::string::npos) << out;
}

TEST(PortFrameHelpers, SetlineMarksTheCallAndClearsIt) {
    i32 line = 0;
    {
        // CFuncSetline writes the number when it is constructed and puts 0 back when it goes out
        // of scope.
        CFuncSetline mark(&line, 321);
        EXPECT_EQ(line, 321);
    }
    EXPECT_EQ(line, 0);
}
