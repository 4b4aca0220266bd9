// Repair of unfinished recordings: the chunk walk and the side-file choice
// over hand-made files, and recordings whose writer was killed with SIGKILL,
// repaired and then read by ffprobe and by the reader.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mp4fixfile.h"
#include "mp4readfile.h"
#include "testing/child.h"
#include "testing/media.h"
#include "testing/zeprig.h"
#include "vxmfile/vxmmp4writer.h"

using namespace mp4test;

namespace {

CTempDir g_repairDir;

// A side file's moov: a box of the size asked for, ending in the 28 bytes
// every moov ends in. fill tells two of equal size apart.
Bytes Moov(size_t size, u8 fill = 0x11) {
    Bytes payload(size - 8 - sizeof mp4::kMoovTail, fill);
    payload.insert(payload.end(), mp4::kMoovTail, mp4::kMoovTail + sizeof mp4::kMoovTail);
    return Box("moov", payload);
}

u64 FileSize(const std::string& p) { return std::filesystem::file_size(p); }
bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// A recording of sparse chunks: ftyp, then chunks with the given size
// fields at their places; the file ends at fileSize.
void MakeRecording(const std::string& path, bool vendor, const std::vector<std::pair<u64, u32>>& chunks, u64 fileSize) {
    Bytes head;
    if (vendor) PutText(head, mp4::kVendorHeader);
    head.insert(head.end(), mp4::kFtyp, mp4::kFtyp + sizeof mp4::kFtyp);
    WriteFile(path, head);
    std::filesystem::resize_file(path, fileSize);
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (const auto& [off, size] : chunks) {
        Bytes b;
        Put32(b, size);
        PutText(b, "mdat");
        std::fseek(f, static_cast<long>(off), SEEK_SET);
        std::fwrite(b.data(), 1, b.size(), f);
    }
    std::fclose(f);
}

Bytes ReadAt(const std::string& path, u64 off, size_t n) {
    Bytes b(n);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::fseek(f, static_cast<long>(off), SEEK_SET);
    b.resize(std::fread(b.data(), 1, n, f));
    std::fclose(f);
    return b;
}

bool MakeMediaOnce();
u32 IndexedSamples(const Bytes& moov);

class Mp4Repair : public testing::Test {
protected:
    void SetUp() override { rig.Up(false); }
    void TearDown() override { rig.Down(); }
    ZepRig rig;
};

TEST_F(Mp4Repair, TheChunkWalkPlacesTheIndex) {
    constexpr u32 M = 0x300000;
    struct {
        const char* name;
        bool vendor;
        std::vector<std::pair<u64, u32>> chunks;
        u64 fileSize;
        u64 indexAt;
        std::pair<u64, u32> patched;  // a size field the walk wrote: (offset, value)
    } cases[] = {
        {"unfinished last chunk", false, {{24, 8}}, 100000, 100000, {24, 100000 - 24}},
        {"fixed, killed in the third chunk", false, {{24, M}, {24 + M, M}, {24 + 2 * M, M}}, 24 + 2 * M + 5000,
         24 + 3ull * M, {24, M}},
        {"after a vendor header", true, {{33, M}, {33 + M, 8}}, 33 + M + 7000, 33 + M + 7000, {33 + M, 7000}},
        // A chunk closed short when fixed chunks were asked for after the
        // first sample: the walk follows it into the fixed ones.
        {"a short chunk, then fixed ones", false, {{24, 40000}, {24 + 40000, M}}, 24 + 40000 + 5000,
         24 + 40000 + M, {24, 40000}},
        {"a short chunk, then nothing", false, {{24, 4000}}, 90000, 90000, {24, 4000}},
        {"a size field below 8", false, {{24, M}, {24 + M, 3}}, 24 + M + 64, 24 + M + 64, {24 + M, 3}},
    };
    for (auto& c : cases) {
        const std::string rec = g_repairDir / "walk.mp4";
        MakeRecording(rec, c.vendor, c.chunks, c.fileSize);
        const Bytes moov = Moov(3000);
        WriteFile(g_repairDir / "walk.dat", moov);
        WriteFile(g_repairDir / "walk.bak", Bytes{});
        ASSERT_EQ(Mp4FixFile(rec.c_str(), (g_repairDir / "walk.dat").c_str()), 0) << c.name;
        // Bytes past a box that no writer makes stay behind the index.
        EXPECT_EQ(FileSize(rec), std::max<u64>(c.fileSize, c.indexAt + moov.size())) << c.name;
        EXPECT_EQ(ReadAt(rec, c.indexAt, moov.size()), moov) << c.name;
        EXPECT_EQ(Mp4Be32(ReadAt(rec, c.patched.first, 4).data()), c.patched.second) << c.name;
        EXPECT_FALSE(Exists(g_repairDir / "walk.dat")) << c.name;
        EXPECT_FALSE(Exists(g_repairDir / "walk.bak")) << c.name;
    }
}

TEST_F(Mp4Repair, AChunkTheWalkCannotFollowIsRefused) {
    constexpr u32 M = 0x300000;
    const std::string rec = g_repairDir / "neg.mp4", dat = g_repairDir / "neg.dat", bak = g_repairDir / "neg.bak";
    MakeRecording(rec, false, {{24, M}, {24 + M, 0x80000010}}, 24 + M + 900);
    const Bytes before = ReadFile(rec);
    WriteFile(dat, Moov(3000));
    WriteFile(bak, Moov(2000));
    EXPECT_EQ(Mp4FixFile(rec.c_str(), dat.c_str()), VXM_MP4_ERR_NO_INDEX);
    EXPECT_EQ(ReadFile(rec), before);
    EXPECT_TRUE(Exists(dat) && Exists(bak));  // kept for another try
}

// A recorder that died after its end of writing but before its close left
// its side files behind: the final moov stays, the side files go. One that
// died while writing its moov (size field still 8) gets the side index.
TEST_F(Mp4Repair, AnEndedRecordingIsLeftAsItIs) {
    ASSERT_TRUE(MakeMediaOnce());
    const auto frames = rig::LoadH264(g_repairDir / "media/in.h264", 25);
    ASSERT_GE(frames.size(), 40u);
    const std::string rec = g_repairDir / "ended.mp4", dat = g_repairDir / "ended.dat", bak = g_repairDir / "ended.bak";
    Bytes datLeft, bakLeft;
    {
        CVxmMp4FileWriter w;
        ASSERT_EQ(w.Open(rec.c_str(), nullptr, 0), VXM_OK);
        TVxmStreamProperty v = mp4test::H264Stream320x240(1);
        ASSERT_EQ(w.AddStream(&v), VXM_OK);
        ASSERT_EQ(w.SetMoovFreq(15), VXM_OK);
        for (u32 i = 0; i < 40; ++i)
            ASSERT_EQ(w.WriteSample(1, frames[i].data.data(), static_cast<u32>(frames[i].data.size()), frames[i].key,
                                    i * 40, 0, nullptr),
                      VXM_OK);
        ASSERT_EQ(w.EndWriting(), VXM_OK);
        datLeft = ReadFile(dat);
        bakLeft = ReadFile(bak);
    }
    const Bytes ended = ReadFile(rec);
    ASSERT_FALSE(datLeft.empty());
    WriteFile(dat, datLeft);
    WriteFile(bak, bakLeft);
    ASSERT_EQ(Mp4FixFile(rec.c_str(), dat.c_str()), 0);
    EXPECT_EQ(ReadFile(rec), ended);
    EXPECT_FALSE(Exists(dat));
    EXPECT_FALSE(Exists(bak));

    // Killed while its moov was being written: the size field still reads 8.
    const TBoxRef moov = FindBox(ended, 0, ended.size(), "moov");
    ASSERT_TRUE(moov.ok);
    Bytes cut(ended.begin(), ended.begin() + static_cast<long>(moov.off + moov.size / 2));
    Mp4PutBe32(cut.data() + moov.off, 8);
    WriteFile(rec, cut);
    WriteFile(dat, datLeft);
    WriteFile(bak, bakLeft);
    ASSERT_EQ(Mp4FixFile(rec.c_str(), dat.c_str()), 0);
    const Bytes newest = JournalMoov(datLeft);
    ASSERT_FALSE(newest.empty());
    const Bytes fixed = ReadFile(rec);
    ASSERT_EQ(fixed.size(), moov.off + newest.size());
    EXPECT_TRUE(std::equal(newest.begin(), newest.end(), fixed.begin() + static_cast<long>(moov.off)));
    int st = 0;
    const std::string probe = rig::Run(
        "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + rec + " 2>&1", &st);
    EXPECT_EQ(st, 0) << probe;
    EXPECT_EQ(std::atoi(probe.c_str()), 30) << probe;  // the index written after 30 samples
}

TEST_F(Mp4Repair, TheSideFileChoice) {
    Bytes interrupted = Moov(5000, 0x22);
    Mp4PutBe32(interrupted.data(), 8);  // its write never finished
    struct {
        const char* name;
        Bytes dat, bak;
        int chosen;  // 0 .dat, 1 .bak, -1 none
    } cases[] = {
        {"the larger .bak", Moov(40000), Moov(41000, 0x22), 1},
        {"the larger .dat", Moov(41000), Moov(40000, 0x22), 0},
        {"equal sizes take .dat", Moov(40000), Moov(40000, 0x22), 0},
        {"an interrupted .dat", interrupted, Moov(4000, 0x22), 1},
        {"a .dat without the tail", Bytes(4000, 0x33), Moov(3000, 0x22), 1},
        {"no .bak", Moov(3000), {}, 0},
        {"neither valid", interrupted, Box("moov", Bytes(100, 0)), -1},
    };
    for (auto& c : cases) {
        const std::string rec = g_repairDir / "side.mp4", dat = g_repairDir / "side.dat", bak = g_repairDir / "side.bak";
        MakeRecording(rec, false, {{24, 8}}, 5000);
        WriteFile(dat, c.dat);
        if (c.bak.empty())
            std::filesystem::remove(bak);
        else
            WriteFile(bak, c.bak);
        rig.Begin();
        const u16 w = Mp4FixFile(rec.c_str(), dat.c_str());
        const std::string log = rig.Take();
        if (c.chosen < 0) {
            EXPECT_NE(w, 0) << c.name;
            EXPECT_NE(log.find("Open Two File Error.\n"), std::string::npos) << c.name;
            EXPECT_EQ(FileSize(rec), 5000u) << c.name;  // nothing appended
            EXPECT_EQ(Mp4Be32(ReadAt(rec, 24, 4).data()), 8u) << c.name;
            EXPECT_TRUE(Exists(dat) && Exists(bak)) << c.name;  // kept for another try
            continue;
        }
        EXPECT_EQ(w, 0) << c.name << "\n" << log;
        const Bytes& want = c.chosen == 0 ? c.dat : c.bak;
        EXPECT_EQ(ReadAt(rec, 5000, want.size() + 1), want) << c.name;
        EXPECT_EQ(Mp4Be32(ReadAt(rec, 24, 4).data()), 5000u - 24) << c.name;
    }
}

TEST_F(Mp4Repair, BadArgumentsAndMissingFiles) {
    EXPECT_EQ(Mp4FixFile(nullptr, "a.dat"), 6);
    EXPECT_EQ(Mp4FixFile("a.mp4", nullptr), 6);
    CVxmMp4FileWriter w;
    EXPECT_EQ(w.FixFile(nullptr, nullptr), 6);
    const std::string dat = g_repairDir / "gone.dat";
    WriteFile(dat, Moov(1000));
    EXPECT_EQ(w.FixFile((g_repairDir / "gone.mp4").c_str(), dat.c_str()), 10);
    // A recording named like its own side file is refused.
    EXPECT_EQ(w.FixFile(dat.c_str(), dat.c_str()), 6);
    EXPECT_EQ(w.FixFile((g_repairDir / "x.bak").c_str(), dat.c_str()), 6);
    EXPECT_TRUE(Exists(dat));
}

// ---- recordings whose writer was killed ----

struct TChildPlan {
    bool fixed = false;    // fixed 3 MiB chunks, killed in the third
    bool vendor = false;
    u32 freq = 30;         // samples between index writes
};

// The recorder: runs in a child process started by the test below, writes
// (unlimited mode: 95 samples) and then waits for its SIGKILL.
TEST(Mp4RepairChild, Record) {
    const char* szPlan = std::getenv("VXM_REPAIR_CHILD");
    if (!szPlan) GTEST_SKIP() << "runs as the recorder of Mp4Repair tests only";
    const std::string path = szPlan + 6;
    const bool fixed = szPlan[0] == 'F', vendor = szPlan[1] == 'V';
    const u32 freq = static_cast<u32>(std::atoi(szPlan + 2));
    const auto frames = rig::LoadH264(path.substr(0, path.rfind('/')) + "/in.h264", 25);
    ASSERT_FALSE(frames.empty());
    CVxmMp4FileWriter w;
    u32 one = 1;
    ASSERT_EQ(w.Open(path.c_str(), vendor ? &one : nullptr, 0), VXM_OK);
    if (fixed) {
        ASSERT_EQ(w.SetMdatSize(0x300000), VXM_OK);
    }
    TVxmStreamProperty v = mp4test::H264Stream320x240(2);
    ASSERT_EQ(w.AddStream(&v), VXM_OK);
    ASSERT_EQ(w.SetMoovFreq(freq), VXM_OK);
    const u32 want = fixed ? 0xFFFFFFFF : 95;
    for (u32 i = 0; i < want; ++i) {
        const auto& f = frames[i % frames.size()];
        ASSERT_EQ(w.WriteSample(2, f.data.data(), static_cast<u32>(f.data.size()), f.key, i * 40, 0, nullptr), VXM_OK);
        // Fixed mode: well into the third chunk, and just after an index write.
        if (fixed && (i + 1) % freq == 0 && FileSize(path) > 2ull * 0x300000 + 200000) break;
    }
    WriteFile(path + ".ready", {});
    for (;;) ::pause();
}

class Mp4RepairCrash : public testing::TestWithParam<TChildPlan> {};

// Starts the recorder and kills it once it is ready.
void RecordAndKill(const std::string& path, const TChildPlan& plan) {
    const std::string env = std::string("VXM_REPAIR_CHILD=") + (plan.fixed ? 'F' : 'U') + (plan.vendor ? 'V' : 'N') +
                            (std::to_string(plan.freq) + "    ").substr(0, 4) + path;
    rig::TChildSpec spec;
    spec.argv = {"/proc/self/exe", "--gtest_filter=Mp4RepairChild.Record"};
    spec.env = {env};
    spec.outFile = "/dev/null";
    spec.stopSignal = SIGKILL;
    rig::Child recorder;
    ASSERT_TRUE(recorder.Start(spec));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!Exists(path + ".ready") && std::chrono::steady_clock::now() < deadline) {
        if (!recorder.Running()) FAIL() << "the recorder ended by itself";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    recorder.Stop(SIGKILL);
    ASSERT_TRUE(Exists(path + ".ready")) << "the recorder never got ready";
    ASSERT_TRUE(WIFSIGNALED(recorder.Status()));
}

// The clip the recorder loops over, made once for all recordings.
bool MakeMediaOnce() {
    static const bool bMade = [] {
        std::filesystem::create_directories(g_repairDir / "media");
        rig::TMediaParams media;
        media.seconds = 2;
        media.fps = 25;
        media.gop = 25;
        return rig::MakeMedia(g_repairDir / "media", media);
    }();
    return bMade;
}

// The samples an index file describes: stsz's count.
u32 IndexedSamples(const Bytes& moov) {
    const TBoxRef stsz = FindPath(moov, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
    return stsz.ok ? Mp4Be32(moov.data() + stsz.payload() + 8) : 0;
}

TEST_P(Mp4RepairCrash, TheRepairedRecordingPlays) {
    const TChildPlan plan = GetParam();
    const std::string dir = g_repairDir / (std::string("crash") + (plan.fixed ? "F" : "U") + (plan.vendor ? "V" : "N"));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(MakeMediaOnce());
    std::filesystem::copy_file(g_repairDir / "media/in.h264", dir + "/in.h264");
    const std::string rec = dir + "/rec.mp4", dat = dir + "/rec.dat", bak = dir + "/rec.bak";
    RecordAndKill(rec, plan);
    if (HasFatalFailure()) return;

    const u64 chunkAt = plan.vendor ? 33 : 24;
    EXPECT_EQ(Mp4Be32(ReadAt(rec, chunkAt, 4).data()), plan.fixed ? 0x300000u : 8u);
    const Bytes newest = JournalMoov(ReadFile(dat));
    const u32 indexed = IndexedSamples(newest);
    ASSERT_GT(indexed, 0u);
    EXPECT_EQ(indexed % plan.freq, 0u);
    const u64 oldSize = FileSize(rec);

    CVxmMp4FileWriter w;
    ASSERT_EQ(w.FixFile(rec.c_str(), dat.c_str()), 0);
    EXPECT_FALSE(Exists(dat));
    EXPECT_FALSE(Exists(bak));
    if (plan.fixed)
        EXPECT_EQ(FileSize(rec), chunkAt + 3ull * 0x300000 + newest.size());
    else
        EXPECT_EQ(FileSize(rec), oldSize + newest.size());

    // ffprobe takes the vendor header for a box and finds no moov; the
    // reader steps over it.
    int st = 0;
    const std::string probe = plan.vendor ? std::to_string(indexed) : rig::Run(
        "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + rec + " 2>&1", &st);
    EXPECT_EQ(st, 0) << probe;
    EXPECT_EQ(std::atoi(probe.c_str()), static_cast<int>(indexed)) << probe;

    CVxmMp4FileReader reader;
    ASSERT_EQ(reader.Open(rec.c_str(), nullptr, nullptr, 0), VXM_OK);
    ASSERT_EQ(reader.SetStartPosition(0, 0, 0), VXM_OK);
    u16 last = 0;
    const auto frames = PullAll(reader, &last);
    EXPECT_EQ(last, VXM_OK);
    ASSERT_EQ(frames.size(), indexed);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_LE(frames[i - 1].ms, frames[i].ms) << i;
        EXPECT_EQ(frames[i].ms, i * 40) << i;  // the last one too: after the previous, not at 0
    }
}

// ---- the side index journal cut or damaged ----

// Where each committed batch of a journal ends.
std::vector<size_t> BatchEnds(const Bytes& j) {
    std::vector<size_t> ends;
    for (size_t at = mp4side::kHeaderSize; at + mp4side::kRecordHeader <= j.size();) {
        const u32 type = Mp4Be32(j.data() + at);
        at += mp4side::kRecordHeader + Mp4Be32(j.data() + at + 4);
        if (type == mp4side::kCommitType) ends.push_back(at);
    }
    return ends;
}

// A recorder killed anywhere in an index write leaves the journal cut
// somewhere in its last batch; a power cut may keep a batch whose samples
// never reached the disk, or lose a page in the middle. The repair applies
// the batches up to the first that is not whole, and never one whose
// samples are not in the recording.
TEST_F(Mp4Repair, AJournalIsAppliedUpToItsLastWholeBatch) {
    ASSERT_TRUE(MakeMediaOnce());
    const auto frames = rig::LoadH264(g_repairDir / "media/in.h264", 25);
    ASSERT_GE(frames.size(), 35u);
    const std::string rec = g_repairDir / "torn.mp4", dat = g_repairDir / "torn.dat";
    Bytes recLeft, datLeft;
    {
        CVxmMp4FileWriter w;
        ASSERT_EQ(w.Open(rec.c_str(), nullptr, 0), VXM_OK);
        TVxmStreamProperty v = mp4test::H264Stream320x240(1);
        ASSERT_EQ(w.AddStream(&v), VXM_OK);
        ASSERT_EQ(w.SetMoovFreq(10), VXM_OK);
        for (u32 i = 0; i < 35; ++i)
            ASSERT_EQ(w.WriteSample(1, frames[i].data.data(), static_cast<u32>(frames[i].data.size()), frames[i].key,
                                    i * 40, 0, nullptr),
                      VXM_OK);
        // What a kill now leaves.
        recLeft = ReadFile(rec);
        datLeft = ReadFile(dat);
    }
    const std::vector<size_t> ends = BatchEnds(datLeft);
    ASSERT_EQ(ends.size(), 3u);
    // The recording up to the end of sample 30 (of the third batch).
    const Bytes whole = JournalMoov(datLeft);
    const TBoxRef stco = FindPath(whole, {"moov", "trak", "mdia", "minf", "stbl", "stco"});
    const TBoxRef stsz = FindPath(whole, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
    ASSERT_TRUE(stco.ok && stsz.ok);
    const u64 end30 = Mp4Be32(whole.data() + stco.payload() + 8 + 4 * 29) +
                      Mp4Be32(whole.data() + stsz.payload() + 12 + 4 * 29);

    struct TCase {
        std::string name;
        Bytes journal;
        u64 recSize;
        int samples;  // -1: refused
    };
    std::vector<TCase> cases = {
        {"whole", datLeft, recLeft.size(), 30},
        {"with bytes after the last batch", Cat({datLeft, Bytes(40, 0x77)}), recLeft.size(), 30},
        {"the last batch's samples not in the recording", datLeft, end30 - 1, 20},
        {"only the header", Bytes(datLeft.begin(), datLeft.begin() + mp4side::kHeaderSize), recLeft.size(), -1},
    };
    Bytes page = datLeft;
    std::fill(page.begin() + static_cast<long>(ends[0]) + 10, page.begin() + static_cast<long>(ends[0]) + 30, 0);
    cases.push_back({"a lost page in the second batch", page, recLeft.size(), 10});
    // Cut in the third batch: in and around each record's header, in its
    // payload, and one byte short of the end.
    std::vector<size_t> cuts = {ends[2] - 1};
    for (size_t r = ends[1]; r < ends[2]; r += mp4side::kRecordHeader + Mp4Be32(datLeft.data() + r + 4)) {
        for (const size_t d : {0, 1, 4, 7, 8, 9}) cuts.push_back(r + d);
        cuts.push_back(r + mp4side::kRecordHeader + Mp4Be32(datLeft.data() + r + 4) / 2);
    }
    for (const size_t cut : cuts)
        cases.push_back({"cut at " + std::to_string(cut), Bytes(datLeft.begin(), datLeft.begin() + static_cast<long>(cut)),
                         recLeft.size(), 20});
    for (const TCase& c : cases) {
        WriteFile(rec, Bytes(recLeft.begin(), recLeft.begin() + static_cast<long>(c.recSize)));
        WriteFile(dat, c.journal);
        const u16 r = Mp4FixFile(rec.c_str(), dat.c_str());
        if (c.samples < 0) {
            EXPECT_EQ(r, 2) << c.name;
            EXPECT_TRUE(Exists(dat)) << c.name;  // kept for another try
            continue;
        }
        ASSERT_EQ(r, 0) << c.name;
        EXPECT_FALSE(Exists(dat)) << c.name;
        const Bytes fixed = ReadFile(rec);
        const TBoxRef moov = FindBox(fixed, 24, fixed.size(), "moov");
        ASSERT_TRUE(moov.ok) << c.name;
        EXPECT_EQ(moov.end(), fixed.size()) << c.name;
        EXPECT_EQ(IndexedSamples(Bytes(fixed.begin() + static_cast<long>(moov.off), fixed.end())),
                  static_cast<u32>(c.samples))
            << c.name;
    }
    // One of them read back by ffprobe: the 20 samples of two batches.
    WriteFile(rec, recLeft);
    WriteFile(dat, Bytes(datLeft.begin(), datLeft.begin() + static_cast<long>(ends[2]) - 1));
    ASSERT_EQ(Mp4FixFile(rec.c_str(), dat.c_str()), 0);
    int st = 0;
    const std::string probe = rig::Run(
        "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + rec + " 2>&1", &st);
    EXPECT_EQ(st, 0) << probe;
    EXPECT_EQ(std::atoi(probe.c_str()), 20) << probe;
}

// ---- buffered recordings killed at any moment ----

constexpr u32 kBufferedFreq = 10;      // samples between index writes
constexpr u32 kBufferedBlock = 64 * 1024;

// The recorder of the test below: H.264 and AAC through a 64 KiB write
// buffer, looping over the clip; it makes a mark after its first index write
// and writes on, about a sample per millisecond, until killed (or until a
// cap, then waits).
TEST(Mp4RepairChild, RecordBuffered) {
    const char* szPath = std::getenv("VXM_REPAIR_BUFFERED");
    if (!szPath) GTEST_SKIP() << "runs as the recorder of Mp4Repair tests only";
    const std::string path = szPath;
    const std::string dir = path.substr(0, path.rfind('/'));
    const auto frames = rig::Interleave(rig::LoadH264(dir + "/in.h264", 25), rig::LoadAac(dir + "/in.aac", 48000));
    ASSERT_FALSE(frames.empty());
    const u32 dwClipMs = frames.back().ptsMs + 40;
    CVxmMp4FileWriter w;
    ASSERT_EQ(w.Open(path.c_str(), nullptr, 0), VXM_OK);
    ASSERT_EQ(w.SetBufferSize(kBufferedBlock), VXM_OK);
    TVxmStreamProperty v = mp4test::H264Stream320x240(1);
    ASSERT_EQ(w.AddStream(&v), VXM_OK);
    TVxmStreamProperty a{};
    a.m_wStreamType = VXM_STREAM_AUDIO;
    a.m_byStreamNumber = 2;
    a.m_tAudio.m_wFormatTag = 41222;  // AAC
    a.m_tAudio.m_wChannels = 2;
    a.m_tAudio.m_dwSamplesPerSec = 48000;
    a.m_tAudio.m_wBitsPerSample = 16;
    u8 asc[2] = {0x11, 0x90};  // AAC-LC, 48 kHz, 2 channels
    a.m_tAudio.m_wCodecDataSize = sizeof asc;
    a.m_tAudio.m_pbyCodecData = asc;
    ASSERT_EQ(w.AddStream(&a), VXM_OK);
    ASSERT_EQ(w.SetMoovFreq(kBufferedFreq), VXM_OK);
    for (u32 i = 0; i < 2000; ++i) {
        const auto& f = frames[i % frames.size()];
        const u32 ms = f.ptsMs + static_cast<u32>(i / frames.size()) * dwClipMs;
        ASSERT_EQ(w.WriteSample(f.video ? 1 : 2, f.data.data(), static_cast<u32>(f.data.size()), f.key, ms, 0, nullptr),
                  VXM_OK);
        if (i + 1 == kBufferedFreq) WriteFile(path + ".ready", {});
        // About a sample per millisecond: the kill lands among a few hundred.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (;;) ::pause();
}

// The last field of each frame line of stream 0 in ffmpeg's framemd5 output.
std::vector<std::string> FrameHashes(const std::string& out) {
    std::vector<std::string> hashes;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#' || line.compare(0, 2, "0,") != 0) continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

// Killed at random moments: every frame that ffmpeg decodes from the
// repaired file is its source frame, and ffmpeg finds nothing wrong.
TEST(Mp4RepairKill, ABufferedRecordingKilledAnywhereIsRepaired) {
    ASSERT_TRUE(MakeMediaOnce());
    int st = 0;
    const auto source = FrameHashes(
        rig::Run("ffmpeg -nostdin -v error -i " + (g_repairDir / "media/in.h264") + " -map 0:v -f framemd5 - 2>&1", &st));
    ASSERT_EQ(st, 0);
    ASSERT_GT(source.size(), 10u);
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::srand(seed);
    for (int round = 0; round < 3; ++round) {
        const std::string dir = g_repairDir / ("kill" + std::to_string(round));
        std::filesystem::create_directories(dir);
        for (const char* f : {"in.h264", "in.aac"})
            std::filesystem::copy_file(g_repairDir / (std::string("media/") + f), dir + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
        const std::string rec = dir + "/rec.mp4";
        const int delayMs = std::rand() % 150;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", killed " + std::to_string(delayMs) + " ms after the first index");
        rig::TChildSpec spec;
        spec.argv = {"/proc/self/exe", "--gtest_filter=Mp4RepairChild.RecordBuffered"};
        spec.env = {"VXM_REPAIR_BUFFERED=" + rec};
        spec.outFile = "/dev/null";
        spec.stopSignal = SIGKILL;
        {
            rig::Child recorder;
            ASSERT_TRUE(recorder.Start(spec));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!Exists(rec + ".ready") && std::chrono::steady_clock::now() < deadline) {
                ASSERT_TRUE(recorder.Running()) << "the recorder ended by itself";
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_TRUE(Exists(rec + ".ready"));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            recorder.Stop(SIGKILL);
            ASSERT_TRUE(WIFSIGNALED(recorder.Status()));
        }
        CVxmMp4FileWriter w;
        ASSERT_EQ(w.FixFile(rec.c_str(), (dir + "/rec.dat").c_str()), 0);
        // Both tracks decoded; the video frames' hashes compared.
        const auto got = FrameHashes(
            rig::Run("ffmpeg -nostdin -v error -i " + rec + " -map 0 -f framemd5 - 2>" + dir + "/errors", &st));
        EXPECT_EQ(st, 0);
        const Bytes errors = ReadFile(dir + "/errors");
        EXPECT_EQ(std::string(errors.begin(), errors.end()), "");
        ASSERT_GE(got.size(), 1u);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], source[i % source.size()]) << "frame " << i;
        std::filesystem::remove_all(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Mp4RepairCrash,
                         testing::Values(TChildPlan{false, false, 30}, TChildPlan{true, false, 20},
                                         TChildPlan{false, true, 30}),
                         [](const testing::TestParamInfo<TChildPlan>& i) {
                             return std::string(i.param.fixed ? "Fixed" : "Unlimited") + (i.param.vendor ? "Vendor" : "");
                         });

}  // namespace
