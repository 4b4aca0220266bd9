/*
 * Exercises message routing between applications inside one process. Test instances record each
 * message they handle into a shared journal, and the tests compare that journal, the applications'
 * counters and the rig's captured log text against the expected routes. The cases cover
 * per-instance ordering, round-robin over idle instances, overflow back to a sender, queue limits,
 * daemon and broadcast numbers, aliases, quitting, compressed envelopes and state history. SetUp
 * brings up the global pool and the rig. TearDown checks that every created application has
 * already left, which the Quitting wrapper ensures by posting ZEP_QUIT and waiting in its
 * destructor.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sem.h"
#include "zep/zep.h"
#include "zepwire.h"
#include "testing/zeprig.h"
#include "zepinternal.h"

namespace {

constexpr u16 EV_DATA = 1000;
constexpr u16 EV_BLOCK = 1001;  // the handler waits until released
constexpr u16 EV_BUSY = 1002;   // the instance leaves the idle state
constexpr u16 EV_ASK = 1003;    // the instance answers with SetSyncAck

// One handled message as the journal keeps it. content holds exactly length raw bytes, not a C
// string.
struct Delivery {
    u16 app, inst;
    u16 event;
    u32 srcid;
    std::string content;
};

// What every test instance saw, in order, across all applications.
struct Journal {
    // mu guards seen and exits, and cv wakes WaitFor on each Add. release starts at 0, so a
    // handler of EV_BLOCK waits until the test gives it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Delivery> seen;
    std::vector<std::string> exits;
    plat::Semaphore release{0, 1000};

    // The lock is released before notifying, so woken waiters do not block on it again at once.
    void Add(Delivery d) {
        {
            std::lock_guard<std::mutex> lk(mu);
            seen.push_back(std::move(d));
        }
        cv.notify_all();
    }
    // Returns true once at least n deliveries are recorded, or false after ms milliseconds (3 s by
    // default).
    bool WaitFor(size_t n, int ms = 3000) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
    }
    // Returns a copy, so the test can index it while instances keep adding.
    std::vector<Delivery> Snapshot() {
        std::lock_guard<std::mutex> lk(mu);
        return seen;
    }
    // The journal is global and outlives each test, so SetUp empties it. The release semaphore is
    // left as it is.
    void Clear() {
        std::lock_guard<std::mutex> lk(mu);
        seen.clear();
        exits.clear();
    }
};
Journal g_journal;

// Ordinary and daemon entries share one handler, so a daemon delivery is recorded like any other,
// under the daemon's own instance number.
class CTestInst : public CInstance {
public:
    void InstanceEntry(const CMessage* m) override { Handle(m); }
    void DaemonInstanceEntry(const CMessage* m, CApp*) override { Handle(m); }
    void InstanceExit() override {
        std::lock_guard<std::mutex> lk(g_journal.mu);
        g_journal.exits.push_back(std::to_string(GetAppID()) + "/" + std::to_string(GetInsID()));
    }

private:
    // Order matters here. EV_BLOCK waits before anything is recorded, so that delivery appears
    // only after release. EV_BUSY moves the instance to state 7, out of idle, and EV_ASK sets the
    // synchronous answer, both before the record is added.
    void Handle(const CMessage* m) {
        if (m->event == EV_BLOCK) g_journal.release.Take();
        if (m->event == EV_BUSY) GotoState(7);
        if (m->event == EV_ASK) SetSyncAck("ok", 2);
        g_journal.Add({GetAppID(), GetInsID(), m->event, m->srcid,
                       std::string(reinterpret_cast<const char*>(m->content), m->length)});
    }
};

// Polls for up to 3 s (300 × 10 ms) until the id is no longer registered.
bool WaitAppGone(u16 id) {
    for (int i = 0; i < 300 && ZepGetApp(id); ++i) plat::SleepMs(10);
    return ZepGetApp(id) == nullptr;
}

// An application that ends its task before the object goes away.
template <class A>
class Quitting : public A {
public:
    // Quits only when this object is still the registered application for its id, so an
    // application that already quit, or whose id another object now holds, gets no second
    // ZEP_QUIT. Waiting for it to leave keeps its task from running after the object's members are
    // gone.
    ~Quitting() {
        const u16 id = this->appId;
        if (id && ZepGetApp(id) == this) {
            ZepPostMsg(ZEP_IID(id, 1), ZEP_QUIT, nullptr, 0, 0, ZEP_IID(0, CInstance::ALIAS), 0, FALSE, 0);
            EXPECT_TRUE(WaitAppGone(id)) << id;
        }
    }
};

using CThreeApp = Quitting<zTemplate<CTestInst, 3>>;
using CAliasApp = Quitting<zTemplate<CTestInst, 10, CAppNoData, 20>>;

class ZepApps : public testing::Test {
protected:
    // The global pool comes up first, then the rig; the shared journal is emptied last.
    void SetUp() override {
        ASSERT_TRUE(ZepMemPoolInit(nullptr, ZepGlobalMemPool()));
        rig.Up();
        g_journal.Clear();
    }
    void TearDown() override {
        // By now every application object of the test has been destroyed, and its Quitting
        // destructor should have unregistered it.
        for (u16 id : created) EXPECT_EQ(ZepGetApp(id), nullptr) << id;
        rig.Down();
        ZepMemPoolDestroyStacks(ZepGlobalMemPool());
    }
    // Uses priority 100 and a queue of 80 unless one is given, and keeps the id for the TearDown
    // check.
    void Create(CApp& app, const char* name, u16 id, u16 queue = 80) {
        ASSERT_EQ(app.CreateApp(name, id, 100, queue), 0);
        created.push_back(id);
    }
    std::vector<u16> created;
    ZepRig rig;
};

// The contents m0, m1, … let the order check recover each message's index.
std::string Text(int i) { return "m" + std::to_string(i); }

TEST_F(ZepApps, InstancesOfTwoApplicationsExchangeMessagesInOrder) {
    CThreeApp a, b;
    Create(a, "alpha", 10, 1000);
    Create(b, "beta", 11, 1000);
    // Outside posts to every instance of both applications, interleaved.
    const int kEach = 50;
    // Fifty rounds, each posting once to instances 1 to 3 of both applications, make 300
    // deliveries. Queues of 1000 leave room for all of them.
    for (int i = 0; i < kEach; ++i) {
        for (u16 ins = 1; ins <= 3; ++ins) {
            std::string s = Text(i);
            ASSERT_EQ(ZepPost(ZEP_IID(10, ins), EV_DATA, s.data(), static_cast<u16>(s.size())), 0);
            ASSERT_EQ(ZepPost(ZEP_IID(11, ins), EV_DATA, s.data(), static_cast<u16>(s.size())), 0);
        }
    }
    ASSERT_TRUE(g_journal.WaitFor(kEach * 6));
    // Per destination instance, contents arrive in posting order.
    std::map<std::pair<u16, u16>, int> next;
    // next counts deliveries per destination, so each delivery must carry the text for that
    // instance's next index. Outside posts show the ALIAS source id.
    for (const auto& d : g_journal.Snapshot()) {
        int& n = next[{d.app, d.inst}];
        EXPECT_EQ(d.content, Text(n)) << d.app << "/" << d.inst;
        EXPECT_EQ(d.srcid, ZEP_IID(0, CInstance::ALIAS));
        ++n;
    }
    EXPECT_EQ(next.size(), 6u);
    EXPECT_EQ(a.msgdropped + b.msgdropped, 0u);
}

TEST_F(ZepApps, AnInstancePostCarriesItsOwnIdAsSource) {
    class CRelay : public CInstance {
    public:
        void InstanceEntry(const CMessage* m) override {
            // Pass the content on to instance 2 of application 21.
            post(ZEP_IID(21, 2), EV_DATA, m->content, m->length);
        }
    };
    // The relay posts from inside its handler, so the journal shows the relay's own id as the
    // source.
    Quitting<zTemplate<CRelay, 1>> relay;
    CThreeApp sink;
    Create(relay, "relay", 20);
    Create(sink, "sink", 21);
    ASSERT_EQ(ZepPost(ZEP_IID(20, 1), EV_DATA, "hello", 5), 0);
    ASSERT_TRUE(g_journal.WaitFor(1));
    auto seen = g_journal.Snapshot();
    EXPECT_EQ(seen[0].srcid, ZEP_IID(20, 1));
    EXPECT_EQ(seen[0].inst, 2);
    EXPECT_EQ(seen[0].content, "hello");
    EXPECT_EQ(relay.lastSentEvent, EV_DATA);
}

TEST_F(ZepApps, PendingInstanceNumberGoesRoundRobinOverIdleInstances) {
    CThreeApp app;
    Create(app, "rr", 30);
    // EV_DATA does not leave the idle state, so all three instances stay idle and the IDLE number
    // hands out 1, 2, 3, then starts over at 1.
    for (int i = 0; i < 5; ++i) ZepPost(ZEP_IID(30, CInstance::IDLE), EV_DATA, nullptr, 0);
    ASSERT_TRUE(g_journal.WaitFor(5));
    std::vector<u16> order;
    for (const auto& d : g_journal.Snapshot()) order.push_back(d.inst);
    EXPECT_EQ(order, (std::vector<u16>{1, 2, 3, 1, 2}));
}

// An application whose instance table is empty: only its daemon exists.
class CNoInstances : public CApp {
public:
    // Only the daemon number resolves. Every instance lookup and alias operation fails, and the
    // count is 0.
    CInstance* GetInstById(u16 wInstId) override { return wInstId == CInstance::DAEMON ? &m_daemon : nullptr; }
    BOOL32 SetInstAlias(u16, const char*, u8) override { return FALSE; }
    CInstance* FindInstByAlias(const char*, u8) override { return nullptr; }
    u32 GetInstCount() override { return 0; }
    u8 GetAliasLen() override { return 0; }
    BOOL32 ResetAliasTable() override { return TRUE; }
    BOOL32 ClearInstAlias(u16, const char*, u8) override { return FALSE; }

private:
    CTestInst m_daemon;
};

TEST_F(ZepApps, NextIdleInstanceOfAnApplicationWithoutInstancesIsRefused) {
    Quitting<CNoInstances> app;
    Create(app, "empty", 31);
    // The IDLE number has no instance to pick, so the post fails and failPostApp grows by exactly
    // one.
    const u32 failedBefore = ZepState().failPostApp;
    EXPECT_NE(ZepPost(ZEP_IID(31, CInstance::IDLE), EV_DATA, "x", 1), 0);
    EXPECT_EQ(ZepState().failPostApp, failedBefore + 1);
    // The application goes on serving its daemon.
    ASSERT_EQ(ZepPost(ZEP_IID(31, CInstance::DAEMON), EV_DATA, "d", 1), 0);
    ASSERT_TRUE(g_journal.WaitFor(1));
    EXPECT_EQ(g_journal.Snapshot()[0].content, "d");
}

// Collects what reaches an outside "sender" application.
class ZepOverflow : public ZepApps {};

TEST_F(ZepOverflow, AllBusyReturnsTheContentToTheSenderAndOneIdleTakesIt) {
    CThreeApp target, sender;
    Create(target, "target", 40);
    Create(sender, "sender", 41);
    // Make instances 1 and 3 busy; whatever the cursor, only 2 is idle.
    ZepPost(ZEP_IID(40, 1), EV_BUSY, nullptr, 0);
    ZepPost(ZEP_IID(40, 3), EV_BUSY, nullptr, 0);
    // The busy events are recorded too, hence the wait for two deliveries before the idle posts.
    ASSERT_TRUE(g_journal.WaitFor(2));
    // Both posts name instance 1 of application 41 as source, which is where an overflow would be
    // sent.
    for (int i = 0; i < 2; ++i) ZepPost(ZEP_IID(40, CInstance::IDLE), EV_DATA, "x", 1, 0, ZEP_IID(41, 1));
    ASSERT_TRUE(g_journal.WaitFor(4));
    auto seen = g_journal.Snapshot();
    EXPECT_EQ(seen[2].app, 40);
    EXPECT_EQ(seen[2].inst, 2);  // the only idle one, and no overflow for it
    EXPECT_EQ(seen[3].app, 40);
    EXPECT_EQ(seen[3].inst, 2);
    // After 50 ms there are still four deliveries, so no ZEP_OVERFLOW reached the sender while one
    // instance was idle.
    plat::SleepMs(50);
    EXPECT_EQ(g_journal.Snapshot().size(), 4u);

    // Now all three busy: the sender gets ZEP_OVERFLOW with the content.
    ZepPost(ZEP_IID(40, 2), EV_BUSY, nullptr, 0);
    ASSERT_TRUE(g_journal.WaitFor(5));
    // With no idle instance left, the content comes back to the sender as ZEP_OVERFLOW with source
    // 0.
    ZepPost(ZEP_IID(40, CInstance::IDLE), EV_DATA, "payload", 7, 0, ZEP_IID(41, 1));
    ASSERT_TRUE(g_journal.WaitFor(6));
    Delivery back = g_journal.Snapshot()[5];
    EXPECT_EQ(back.app, 41);
    EXPECT_EQ(back.inst, 1);
    EXPECT_EQ(back.event, ZEP_OVERFLOW);
    EXPECT_EQ(back.content, "payload");
    EXPECT_EQ(back.srcid, 0u);
}

TEST_F(ZepApps, FullQueueDropsAndCountsThePost) {
    CThreeApp app;
    Create(app, "small", 50, 3);
    // The first message blocks the task; then three may wait and the next is dropped.
    ASSERT_EQ(ZepPost(ZEP_IID(50, 1), EV_BLOCK, nullptr, 0), 0);
    // With a queue of 3, the blocking message holds the task and three more can wait, so the fifth
    // post is refused with 1. The loop waits until the task has taken the blocking message.
    for (int i = 0; i < 300 && app.msgProcessed < 1; ++i) plat::SleepMs(5);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ZepPost(ZEP_IID(50, 1), EV_DATA, nullptr, 0), 0) << i;
    rig.Begin();
    EXPECT_EQ(ZepPost(ZEP_IID(50, 1), EV_DATA, nullptr, 0), 1);
    EXPECT_EQ(rig.Take(), "Zep: postmsg, app 50's message dropped\n");
    EXPECT_EQ(app.msgdropped, 1u);
    EXPECT_EQ(app.msgWaitingTop, 4u);  // counted in before the limit dropped it
    // Answers are not limited.
    EXPECT_EQ(ZepPostMsg(ZEP_IID(50, 1), EV_DATA, nullptr, 0, 0, ZEP_IID(0, CInstance::ALIAS), 0, FALSE,
                         ZEP_MSG_ASYNC),
              0);
    // Releasing the handler lets the queue drain. The blocked message, the three waiting ones and
    // the answer make five deliveries, and every counted arrival gets processed.
    g_journal.release.Give();
    ASSERT_TRUE(g_journal.WaitFor(5));
    EXPECT_EQ(app.msgInCome - app.msgProcessed, 0u);
}

TEST_F(ZepApps, DaemonBroadcastAndSpecialNumbersRouteAsSpecified) {
    CThreeApp app, sender;
    Create(app, "routes", 60);
    Create(sender, "asker", 61);
    // Daemon.
    ZepPost(ZEP_IID(60, CInstance::DAEMON), EV_DATA, "d", 1);
    // A daemon post is recorded under the DAEMON instance number.
    ASSERT_TRUE(g_journal.WaitFor(1));
    EXPECT_EQ(g_journal.Snapshot()[0].inst, CInstance::DAEMON);

    // Broadcast with everyone idle reaches nobody, but 0xFFFE still answers.
    ZepPost(ZEP_IID(60, CInstance::BROADCAST), EV_DATA, nullptr, 0);
    // The answer goes to the sender, instance 2 of application 61, as ZEP_BROADCASTACK with the
    // content echoed. It is the second delivery, after the daemon's.
    ZepPost(ZEP_IID(60, CInstance::BROADCAST_ACK), EV_DATA, "b", 1, 0, ZEP_IID(61, 2));
    ASSERT_TRUE(g_journal.WaitFor(2));
    Delivery ack = g_journal.Snapshot()[1];
    EXPECT_EQ(ack.app, 61);
    EXPECT_EQ(ack.inst, 2);
    EXPECT_EQ(ack.event, ZEP_BROADCASTACK);
    EXPECT_EQ(ack.content, "b");
    EXPECT_EQ(ack.srcid, ZEP_IID(60, CInstance::BROADCAST_ACK));

    // A broadcast reaches exactly the busy instances.
    ZepPost(ZEP_IID(60, 1), EV_BUSY, nullptr, 0);
    // Instances 1 and 3 turn busy (deliveries 3 and 4). The broadcast then lands as deliveries 5
    // and 6, on those two only.
    ZepPost(ZEP_IID(60, 3), EV_BUSY, nullptr, 0);
    ASSERT_TRUE(g_journal.WaitFor(4));
    ZepPost(ZEP_IID(60, CInstance::BROADCAST), EV_DATA, "all", 3);
    ASSERT_TRUE(g_journal.WaitFor(6));
    auto seen = g_journal.Snapshot();
    EXPECT_EQ(seen[4].inst, 1);
    EXPECT_EQ(seen[5].inst, 3);

    // Application connection test and an instance number above N only log.
    rig.Begin();
    ZepAppConnTest(60);
    ZepPost(ZEP_IID(60, 4), EV_DATA, nullptr, 0);
    ZepPost(ZEP_IID(60, CInstance::DAEMON), EV_DATA, nullptr, 0);  // a marker to wait for
    ASSERT_TRUE(g_journal.WaitFor(7));
    std::string out = rig.Take();
    // The connection test and the out-of-range instance show up only in the captured text. The
    // illegal-instance line is followed by a dump of the refused message.
    EXPECT_NE(out.find("Zep: AppId 60 received APP_CONNECT_ACK messaeg\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Zep: illegal instance appid 60 instid 4 instmax 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pMsg srcnode(0) dstnode(0) dstid(3932164) srcid(65531) type(0) event(1000) length(0)\n"),
              std::string::npos)
        << out;
    // Seven deliveries: nothing besides the daemon marker reached an instance in this last step.
    EXPECT_EQ(g_journal.Snapshot().size(), 7u);
}

TEST_F(ZepApps, OverflowToAnOutsideSenderHasNowhereToGo) {
    CThreeApp app;
    Create(app, "busy", 70);
    // All three instances are busy, so an IDLE post overflows back to its source.
    for (u16 i = 1; i <= 3; ++i) ZepPost(ZEP_IID(70, i), EV_BUSY, nullptr, 0);
    ASSERT_TRUE(g_journal.WaitFor(3));
    // The source of an outside post is application 0, which is not registered, so the overflow
    // cannot be posted and the failure count grows by one.
    u32 failedBefore = ZepPostFailCount();
    rig.Begin();
    ZepPost(ZEP_IID(70, CInstance::IDLE), EV_DATA, "z", 1);  // source 0xFFFB: application 0
    // Once this daemon post is recorded, the overflow attempt has already been handled.
    ZepPost(ZEP_IID(70, CInstance::DAEMON), EV_DATA, nullptr, 0);
    ASSERT_TRUE(g_journal.WaitFor(4));
    EXPECT_EQ(rig.Take(), "Zep: postmsg, app0 not exists\n");
    EXPECT_EQ(ZepPostFailCount(), failedBefore + 1);
}

TEST_F(ZepApps, QuitRunsInstanceExitsAndUnregisters) {
    CThreeApp app;
    Create(app, "leaver", 80);
    ASSERT_NE(ZepGetApp(80), nullptr);
    EXPECT_TRUE(ZepRig::TaskRegistered("leaver"));

    ZepPost(ZEP_IID(80, 2), ZEP_QUIT, nullptr, 0);
    // A ZEP_QUIT to any instance ends the whole application. Four exits follow: one with instance
    // number 65532, then instances 1 to 3 in order.
    ASSERT_TRUE(WaitAppGone(80));
    {
        std::lock_guard<std::mutex> lk(g_journal.mu);
        EXPECT_EQ(g_journal.exits, (std::vector<std::string>{"80/65532", "80/1", "80/2", "80/3"}));
    }
    EXPECT_FALSE(ZepRig::TaskRegistered("leaver"));
    rig.Begin();
    // Once the application is gone, posts to its id return 1 and log a line.
    EXPECT_EQ(ZepPost(ZEP_IID(80, 1), EV_DATA, nullptr, 0), 1);
    EXPECT_EQ(rig.Take(), "Zep: postmsg, app80 not exists\n");
    // The id may be used again.
    CThreeApp again;
    // The id can be registered again. At scope end, again's destructor quits it, and app's
    // destructor then finds no application 80 and posts nothing.
    Create(again, "again", 80);
}

TEST_F(ZepApps, CreatingAnIdTwiceFails) {
    CThreeApp a, b;
    Create(a, "first", 90);
    rig.Begin();
    // A second CreateApp on a used id returns 1, logs, and leaves the first application's priority
    // at 100.
    EXPECT_EQ(b.CreateApp("second", 90, 100, 10), 1);
    EXPECT_EQ(rig.Take(), "Zep: app90 create twice, maybe cause to unexpected issue.\n");
    EXPECT_EQ(a.GetPriority(), 100);
    CThreeApp low;
    // created is filled by hand because Create asserts priority 100. A requested priority of 10
    // comes back as 80.
    ASSERT_EQ(low.CreateApp("low", 91, 10, 10), 0);
    created.push_back(91);
    EXPECT_EQ(low.GetPriority(), 80);  // raised to at least 80
}

TEST_F(ZepApps, AliasesReachTheirInstanceAndCollideThroughTheOverflowChain) {
    CAliasApp app;
    Create(app, "aliases", 100);
    // Aliases "a0".."a9" all set; several share buckets with N = 10 (mask 9).
    for (u16 i = 1; i <= 10; ++i) {
        std::string alias = "a" + std::to_string(i - 1);
        ASSERT_EQ(app.Instance(i).SetAlias(alias.data(), static_cast<u8>(alias.size())), 0) << alias;
    }
    // Setting an alias already in the table returns 5, whether another instance or the caller
    // itself holds it.
    EXPECT_EQ(app.Instance(1).SetAlias("a5", 2), 5);  // another instance's alias
    EXPECT_EQ(app.Instance(6).SetAlias("a5", 2), 5);  // its own
    for (u16 i = 1; i <= 10; ++i) {
        std::string alias = "a" + std::to_string(i - 1);
        EXPECT_EQ(app.FindInstByAlias(alias.data(), static_cast<u8>(alias.size())), &app.Instance(i)) << alias;
    }
    // Table full: an eleventh alias finds no entry.
    app.Instance(1).DelAlias();
    // After instance 1 drops its alias, a0 is no longer found, even though setting zz reports 0.
    EXPECT_EQ(app.Instance(1).SetAlias("zz", 2), 0);
    EXPECT_EQ(app.FindInstByAlias("a0", 2), nullptr);

    ZepPost("a7", 2, 100, EV_DATA, "via alias", 9);
    // A post by alias reaches the instance holding it: a7 sits on instance 8.
    ASSERT_TRUE(g_journal.WaitFor(1));
    EXPECT_EQ(g_journal.Snapshot()[0].inst, 8);
    rig.Begin();
    // An empty alias is refused with 1 and writes nothing to the log.
    EXPECT_EQ(ZepPost("", 0, 100, EV_DATA, nullptr, 0), 1);
    EXPECT_EQ(rig.Take(), "");
}

TEST_F(ZepApps, SetSyncAckOutsideAHandlerIsRefused) {
    CThreeApp app;
    Create(app, "answers", 110);
    // No message is being handled by the application's task.
    EXPECT_EQ(app.Instance(1).SetSyncAck("x", 1), 1);
    // SetSyncAck needs a message in progress on the application's task. Called from the test
    // thread, it returns 1 with or without content.
    EXPECT_EQ(app.Instance(1).SetSyncAck(nullptr, 1), 1);
}

TEST_F(ZepApps, CompressedMessagesAreExpandedBeforeRouting) {
    CThreeApp app;
    Create(app, "expand", 130);
    // Envelope of a 2000-byte content, as a node would deliver it.
    std::string content(2000, 'k');
    // Header and content share one pool block, with the content placed right after the CMessage.
    auto* m = static_cast<CMessage*>(ZepAllocMem(static_cast<u32>(sizeof(CMessage) + content.size())));
    m->event = EV_DATA;
    m->length = static_cast<u16>(content.size());
    m->content = reinterpret_cast<u8*>(m + 1);
    std::memcpy(m->content, content.data(), content.size());
    // On TRUE, m points at the compressed replacement. Its content, the envelope, is copied out
    // before that block is freed.
    ASSERT_TRUE(ZepCompressMsg(&m, nullptr));
    std::string envelope(reinterpret_cast<char*>(m->content), m->length);
    ZepFree(m);
    ASSERT_EQ(ZepPost(ZEP_IID(130, 2), ZEP_COMPRESS_MSG, envelope.data(), static_cast<u16>(envelope.size())), 0);
    // A broken envelope is dropped; the marker after it still arrives.
    std::string broken = envelope;
    // Flipping bits in byte 10 breaks the envelope, so it is dropped without a delivery.
    broken[10] ^= 0x55;
    ASSERT_EQ(ZepPost(ZEP_IID(130, 2), ZEP_COMPRESS_MSG, broken.data(), static_cast<u16>(broken.size())), 0);
    ASSERT_EQ(ZepPost(ZEP_IID(130, 3), EV_DATA, "end", 3), 0);
    ASSERT_TRUE(g_journal.WaitFor(2));
    // Waits 20 ms more so that a late third delivery would be caught by the size check.
    plat::SleepMs(20);
    auto seen = g_journal.Snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, EV_DATA);
    EXPECT_EQ(seen[0].inst, 2);
    EXPECT_EQ(seen[0].content, content);
    EXPECT_EQ(seen[1].content, "end");
}

TEST_F(ZepApps, StateChangesKeepHistory) {
    CThreeApp app;
    Create(app, "states", 120);
    CInstance& ins = app.Instance(1);
    // Twelve changes leave the current state at 12 and the previous one at 11.
    for (u32 s = 1; s <= 12; ++s) ins.GotoState(s);
    EXPECT_EQ(ins.CurState(), 12u);
    EXPECT_EQ(ins.LastState(), 11u);
    EXPECT_EQ(ins.m_stateChanges, 12u);
    // The history holds ten entries, and change 12 sits at index 1, consistent with slot (change −
    // 1) mod 10 = 11 mod 10 = 1.
    EXPECT_EQ(ins.m_stateHistory[1].state, 12u);  // ring of ten, wrapped
    EXPECT_EQ(ins.m_stateHistory[1].change, 12u);
}

}  // namespace
