/*
 * Checks the thread, memory, semaphore, pipe, module and display-card helpers of the platform
 * layer against the running system. Each test builds its own objects, so the tests need no order.
 * Threads are started with Thread::Start and waited for with WaitExit within a bound, so a stuck
 * thread fails a test instead of hanging it. The display-card test works in a temporary folder
 * named by the process id and removes it both before and after.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bigmem.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/module.h"
#include "platform/pipe.h"
#include "platform/sem.h"
#include "platform/thread.h"

using namespace plat;

TEST(Thread, GetsAtLeastOneMebibyteOfStackWhateverIsAsked) {
    std::atomic<size_t> got{0};
    auto t = Thread::Start([&] {
        pthread_attr_t a;
        pthread_getattr_np(pthread_self(), &a);
        size_t sz = 0;
        pthread_attr_getstacksize(&a, &sz);
        pthread_attr_destroy(&a);
        got = sz;
    }, 20480);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->WaitExit(2000));
    EXPECT_GE(got.load(), size_t{1} << 20);
    EXPECT_FALSE(t->IsRunning());
}

TEST(Thread, WaitExitTimesOutWhileTheThreadRunsAndHandleMayDieFirst) {
    Semaphore release(0, 1);
    auto t = Thread::Start([&] { release.Take(); }, 0);
    ASSERT_TRUE(t);
    EXPECT_NE(t->Id(), CurrentThreadId());
    // The thread still waits on the semaphore, so a 50 ms WaitExit must answer false and the
    // thread must still be running.
    EXPECT_FALSE(t->WaitExit(50));
    EXPECT_TRUE(t->IsRunning());
    release.Give();
    EXPECT_TRUE(t->WaitExit(2000));
}

TEST(Thread, LoweringPriorityAlwaysWorks) {
    Semaphore release(0, 1);
    auto t = Thread::Start([&] { release.Take(); }, 0);
    // Lowering a priority needs no privilege, so it must work on any machine.
    ASSERT_TRUE(t->SetPriority(ThreadPriority::Lowest));
    ThreadPriority p{};
    ASSERT_TRUE(t->GetPriority(&p));
    EXPECT_EQ(p, ThreadPriority::Lowest);
    release.Give();
    t->WaitExit(2000);
}

// Whole huge pages, aligned to them, every byte usable; nothing for 0 bytes.
TEST(BigBlock, AlignedToHugePagesAndWritableToTheEnd) {
    for (std::size_t bytes : {std::size_t{1}, kBigPageBytes, 3 * kBigPageBytes + 5}) {
        BigBlock b = BigBlockAlloc(bytes);
        ASSERT_TRUE(b) << bytes;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % kBigPageBytes, 0u);
        // Rounded up to whole huge pages. With P = kBigPageBytes, 1 byte gives P, and 3*P+5 gives
        // (4P+4)/P*P = 4P.
        const std::size_t whole = (bytes + kBigPageBytes - 1) / kBigPageBytes * kBigPageBytes;
        EXPECT_EQ(b.get_deleter().bytes, whole);
        // Writing the first and last byte shows the whole rounded size is usable.
        b[0] = 1;
        b[whole - 1] = 2;
        EXPECT_EQ(b[0] + b[whole - 1], 3);
    }
    EXPECT_FALSE(BigBlockAlloc(0));
}

TEST(Semaphore, CountsUpToItsMaximumAndTimesOut) {
    Semaphore s(1, 1);
    EXPECT_FALSE(s.Give());  // already at maximum
    EXPECT_TRUE(s.TakeFor(0));
    auto t0 = MonotonicMs();
    // With the count at zero, a 60 ms take must fail after no less than 55 ms, which leaves slack
    // for the clock.
    EXPECT_FALSE(s.TakeFor(60));
    EXPECT_GE(MonotonicMs() - t0, 55u);
    EXPECT_TRUE(s.Give());
    EXPECT_TRUE(s.TakeFor(10));
}

TEST(Pipe, CarriesWholePointersInOrderAndCountsBytes) {
    Fd r, w;
    ASSERT_TRUE(PipeCreate(&r, &w, 80 * 28));
    int a = 0, b = 0;
    ASSERT_TRUE(PipeWritePtr(w.Get(), &a));
    ASSERT_TRUE(PipeWritePtr(w.Get(), &b));
    // Two whole pointers are waiting, for example 16 bytes where pointers take 8.
    EXPECT_EQ(PipeBytesWaiting(r.Get()), 2 * sizeof(void*));
    void* p = nullptr;
    ASSERT_TRUE(PipeReadPtr(r.Get(), &p));
    EXPECT_EQ(p, &a);
    ASSERT_TRUE(PipeReadPtr(r.Get(), &p));
    EXPECT_EQ(p, &b);
    w.Reset();
    EXPECT_FALSE(PipeReadPtr(r.Get(), &p));  // writer gone
}

// ---------------------------------------------------------------- modules

TEST(Module, FoldersOfTheProgramAndOfAnAddress) {
    const std::string prog = plat::ProgramFolder();
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(prog.front(), '/');
    EXPECT_EQ(prog.back(), '/');
    // A function of this program lies in the program's folder.
    EXPECT_EQ(plat::ModuleFolderOf(reinterpret_cast<const void*>(&plat::ProgramFolder)), prog);
    // An address in no module gives an empty folder.
    EXPECT_EQ(plat::ModuleFolderOf(nullptr), "");
}

TEST(Module, LoadsOnlyByAbsolutePath) {
    std::string err;
    // A bare library name is refused with a message naming the reason. A missing absolute path
    // also fails and fills err.
    EXPECT_EQ(plat::LoadModule("libm.so.6", &err), nullptr);
    EXPECT_NE(err.find("not an absolute path"), std::string::npos);
    EXPECT_EQ(plat::LoadModule("/nonexistent/libx.so", &err), nullptr);
    EXPECT_FALSE(err.empty());
}

// DRM cards of a sysfs-like folder: cards only, in number order, with their
// identity read and lower-cased.
TEST(DisplayCards, CardsInNumberOrderWithTheirIdentity) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("platdrm_" + std::to_string(getpid()));
    fs::remove_all(root);
    auto card = [&](const std::string& name, const char* vendor, const char* device, const char* boot) {
        fs::create_directories(root / name / "device");
        if (vendor) std::ofstream(root / name / "device" / "vendor") << vendor << "\n";
        std::ofstream(root / name / "device" / "device") << device << "\n";
        std::ofstream(root / name / "device" / "boot_vga") << boot << "\n";
    };
    // card10 sorts after card3 by number, though "card10" comes before "card2" as text; the
    // expected order proves the sort is numeric.
    card("card10", "0x10DE", "0x2484", "1");
    card("card2", "0x8086", "0x46A6", "0");
    // card3 has no vendor file, so its vendor comes back empty rather than the card being dropped.
    card("card3", nullptr, "0x0001", "0");
    // Entries that are not a plain card with a number: a connector, a render node and a card
    // without a number. None may appear in the result.
    fs::create_directories(root / "card2-eDP-1");
    fs::create_directories(root / "renderD128");
    fs::create_directories(root / "cardX");
    const std::vector<DisplayCard> cards = DisplayCards(root.c_str());
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].name, "card2");
    EXPECT_EQ(cards[0].vendor, "0x8086");
    // Upper-case hex read from the files comes back lower-cased.
    EXPECT_EQ(cards[0].device, "0x46a6");
    EXPECT_FALSE(cards[0].bBootVga);
    EXPECT_EQ(cards[1].name, "card3");
    EXPECT_EQ(cards[1].vendor, "");
    EXPECT_EQ(cards[2].name, "card10");
    EXPECT_EQ(cards[2].vendor, "0x10de");
    EXPECT_TRUE(cards[2].bBootVga);
    EXPECT_TRUE(DisplayCards((root / "missing").c_str()).empty());
    fs::remove_all(root);
}
