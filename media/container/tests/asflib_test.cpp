// The ASF library's counted start and stop, its pools, open-file table,
// result texts and debug commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asflib.h"
#include "asftimer.h"
#include "testing/zeprig.h"
#include "zep/zepmem.h"

namespace {

class AsfLibTest : public testing::Test {
protected:
    void SetUp() override { rig.Up(false); }
    // The library's start is counted, so tear-down keeps calling asfcleanup until the count is 0;
    // otherwise a test that fails after an unmatched asfstartup would leave the library started,
    // with its timer thread and pools, for the next test. The print level is library-wide, so it
    // is put back to 0.
    void TearDown() override {
        while (AsfLib().RefCount() > 0) asfcleanup();
        setasfprint(0);
        rig.Down();
    }
    ZepRig rig;
};

// Two starts need two stops. After the first asfcleanup the library, its timer thread and the
// table-of-contents pool's one block all survive; only the second stop stops the thread, frees the
// pools and logs one line per pool.
TEST_F(AsfLibTest, CountedStartAndStopJoinTheTimerAndFreeThePools) {
    ASSERT_TRUE(asfstartup());
    ASSERT_TRUE(asfstartup());
    EXPECT_TRUE(AsfLib().Started());
    EXPECT_TRUE(AsfTimer().ThreadRunning());
    u8* p = NewAsfTocEntry();
    ASSERT_NE(p, nullptr);
    FreeAsfTocEntry(p);
    // Giving the entry back returns it to its pool; the block itself stays until the library's
    // last stop.
    EXPECT_EQ(AsfLib().TocPool().Blocks(), 1u);
    asfcleanup();
    EXPECT_TRUE(AsfLib().Started());
    EXPECT_TRUE(AsfTimer().ThreadRunning());
    EXPECT_EQ(AsfLib().TocPool().Blocks(), 1u);
    rig.Begin();
    asfcleanup();
    const std::string log = rig.Take();
    EXPECT_FALSE(AsfLib().Started());
    EXPECT_FALSE(AsfTimer().ThreadRunning());  // joined before the pools went
    EXPECT_EQ(AsfLib().TocPool().Blocks(), 0u);
    EXPECT_NE(log.find("[asflib]free tocentry\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[asflib]free mpayloadlist mem block\n"), std::string::npos) << log;
    asfcleanup();  // a stop too many leaves the count at 0
    EXPECT_EQ(AsfLib().RefCount(), 0);
}

TEST_F(AsfLibTest, ErrorTextsAndPrintLevel) {
    EXPECT_STREQ(AsfErrorText(21), "Disk Full");
    EXPECT_STREQ(AsfErrorText(25), "timer thread init failed");
    EXPECT_EQ(AsfErrorText(26), nullptr);
    // setasfprint hands back the value it was given, but a negative level is stored as 0.
    EXPECT_EQ(setasfprint(-3), -3);
    EXPECT_EQ(AsfLib().PrintLevel(), 0);
    EXPECT_EQ(setasfprint(4), 4);
    EXPECT_EQ(AsfLib().PrintLevel(), 4);
    rig.Begin();
    // asferrdebug takes no argument and flips its switch on each call, so two calls print on, then
    // off; asfmem sets its switch from its argument.
    asferrdebug();
    asferrdebug();
    asfmem(1);
    asfmem(0);
    EXPECT_EQ(rig.Take(), "asf err debug turn on\nasf err debug turn off\n[asflib] turn on mem print\n"
                          "[asflib] turn off mem print\n");
    rig.Begin();
    asflibhelp();
    const std::string help = rig.Take();
    // rfind from position 0 can only match at the front, so this checks that the help text starts
    // with that line.
    EXPECT_EQ(help.rfind("ASF LIB Version: asflib 50.10.00.00.150615 \n", 0), 0u) << help;
    EXPECT_NE(help.find("6 :------------播放或写文件时asf文件头对象信息打印\n"), std::string::npos);
}

TEST_F(AsfLibTest, DumpSwitchesByLevel) {
    // A level the switch table does not know, 900 here, turns every switch off. Both 400 and 401
    // turn on bTopHeader, but only 400 adds the payload and simple index dumps, and bFile needs
    // 402.
    EXPECT_EQ(AsfDumpSwitches(900), TAsfDumpSwitches{});
    EXPECT_TRUE(AsfDumpSwitches(102).bStreamProperties);
    EXPECT_FALSE(AsfDumpSwitches(102).bFileProperties);
    const TAsfDumpSwitches h = AsfDumpSwitches(401);
    EXPECT_TRUE(h.bTopHeader && h.bUserInfo && h.bPadding);
    EXPECT_FALSE(h.bData || h.bSimpleIndex);
    const TAsfDumpSwitches a = AsfDumpSwitches(400);
    EXPECT_TRUE(a.bTopHeader && a.bDataPayload && a.bSimpleIndex);
    EXPECT_FALSE(a.bFile);
    EXPECT_TRUE(AsfDumpSwitches(402).bFile);
}

// Keeps whatever level the library sets on it and reports dwVideo as its video stream count, so
// each file's lines can be told apart in the debug output.
struct TestFile final : IAsfDebugFile {
    int nLevel = 0;
    u32 dwVideo = 1;
    void SetDebugLevel(int n) override { nLevel = n; }
    int DebugLevel() const override { return nLevel; }
    TAsfDebugInfo DebugInfo() const override {
        TAsfDebugInfo t;
        t.dwVideoStreams = dwVideo;
        t.streams = {{1, 1, 0x34363248}};
        t.title = "t";
        return t;
    }
};

TEST_F(AsfLibTest, OpenFileTableAndDebugInfo) {
    std::vector<TestFile> files(402);
    for (size_t i = 0; i < files.size(); ++i) AsfLib().AddFile(("/rec/" + std::to_string(i) + ".asf").c_str(), &files[i]);
    // 402 files are registered, but the table lists only 400 of them.
    ASSERT_EQ(AsfLib().OpenFiles().size(), 400u);  // the 401st is not listed
    // Removing an entry closes its gap and keeps the rest in order.
    AsfLib().RemoveFile(&files[1]);
    auto list = AsfLib().OpenFiles();
    ASSERT_EQ(list.size(), 399u);
    EXPECT_STREQ(list[0].szPath, "/rec/0.asf");
    EXPECT_STREQ(list[1].szPath, "/rec/2.asf");
    for (size_t i = 2; i < files.size(); ++i) AsfLib().RemoveFile(&files[i]);
    const std::string longPath(300, 'x');
    // files[5] was removed above, so it is listed again after "/rec/0.asf", with its path cut to
    // 127 characters.
    AsfLib().AddFile(longPath.c_str(), &files[5]);
    files[5].dwVideo = 2;
    list = AsfLib().OpenFiles();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::string(list[1].szPath), longPath.substr(0, 127));

    rig.Begin();
    // Index 0 sets the level on every listed file and prints each file's info plus a total line.
    asfdebuginfo(0, 6);
    std::string log = rig.Take();
    EXPECT_EQ(files[0].nLevel, 6);
    EXPECT_EQ(files[5].nLevel, 6);
    EXPECT_NE(log.find("videoStreamCount:[1]"), std::string::npos) << log;
    EXPECT_NE(log.find("videoStreamCount:[2]"), std::string::npos) << log;
    EXPECT_NE(log.find("total file: [2], input file index:[0]\n"), std::string::npos);
    // Nonzero indexes count from 1 in list order, so 2 reaches files[5] alone.
    asfdebuginfo(2, 5);
    EXPECT_EQ(files[0].nLevel, 6);
    EXPECT_EQ(files[5].nLevel, 5);
    asfdebuginfo(0, 0);
    EXPECT_EQ(files[0].nLevel, 0);
    EXPECT_EQ(asffileinfo(), 2);
    AsfLib().RemoveFile(&files[0]);
    AsfLib().RemoveFile(&files[5]);
}

TEST_F(AsfLibTest, PayloadPoolRefusesBlock1025) {
    std::vector<u8*> got;
    // The expectation is that MAX_BLOCKS * 20 requests all succeed and leave exactly 1024 blocks
    // in use.
    for (u32 i = 0; i < CAsfEntryPool::MAX_BLOCKS * 20; ++i) {
        u8* p = NewMultiPayloadList();
        ASSERT_NE(p, nullptr) << i;
        got.push_back(p);
    }
    EXPECT_EQ(AsfLib().PayloadPool().Blocks(), 1024u);
    rig.Begin();
    // With every block full, the next request returns null and logs instead of adding a block.
    EXPECT_EQ(NewMultiPayloadList(), nullptr);
    EXPECT_EQ(rig.Take(), "[asflib]multipayload list block num reached the max num,please add the max num\n");
    got.back()[0] = 7;
    FreeMultiPayloadList(got.back());
    u8* again = NewMultiPayloadList();
    // A freed entry goes to the head of the free list, so the next request gets the same address
    // back.
    EXPECT_EQ(again, got.back());  // back at the head, zeroed
    EXPECT_EQ(again[0], 0);
    // The library's start and stop free the pools.
    ASSERT_TRUE(asfstartup());
    // The pool was filled without asfstartup, yet one start and stop pair still frees every
    // payload block.
    asfcleanup();
    EXPECT_EQ(AsfLib().PayloadPool().Blocks(), 0u);
}

// An entry given back after the library's last stop freed its block is
// refused: the block's memory may be another owner's by then.
TEST_F(AsfLibTest, AnEntryFromBeforeTheLastStopIsRefused) {
    ASSERT_TRUE(asfstartup());
    u8* pOld = NewAsfTocEntry();
    ASSERT_NE(pOld, nullptr);
    asfcleanup();
    EXPECT_EQ(AsfLib().TocPool().Blocks(), 0u);
    // Another owner takes memory of the block's size class.
    void* pOther = ZepAllocMem(ASF_TOC_ENTRY_SIZE * 100);
    ASSERT_NE(pOther, nullptr);
    // The 0x5A fill lets the last loop catch any byte that the pool writes there.
    std::memset(pOther, 0x5A, ASF_TOC_ENTRY_SIZE * 100);
    ASSERT_TRUE(asfstartup());
    rig.Begin();
    // The stale pointer lies outside every block the restarted pool holds, so the free only logs.
    FreeAsfTocEntry(pOld);
    EXPECT_NE(rig.Take().find("outside the pool's blocks refused"), std::string::npos);
    // A misaligned pointer into the pool's own block is refused as well.
    u8* pNew = NewAsfTocEntry();
    ASSERT_NE(pNew, nullptr);
    rig.Begin();
    // pNew + 1 lies inside a pool block but not on an entry boundary.
    FreeAsfTocEntry(pNew + 1);
    EXPECT_NE(rig.Take().find("refused"), std::string::npos);
    // Nothing handed out lies in the other owner's memory, which stays as it was.
    const auto* pBase = static_cast<const u8*>(pOther);
    for (int i = 0; i < 200; ++i) {
        u8* p = NewAsfTocEntry();
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p >= pBase && p < pBase + ASF_TOC_ENTRY_SIZE * 100) << i;
    }
    // Every byte still reads 0x5A: neither the refused frees nor the 200 allocations wrote into
    // that memory.
    for (u32 i = 0; i < ASF_TOC_ENTRY_SIZE * 100; ++i) ASSERT_EQ(pBase[i], 0x5A) << i;
    FreeAsfTocEntry(pNew);
    asfcleanup();
    ZepFree(pOther);
}

}  // namespace
