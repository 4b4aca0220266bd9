// The MP4 index of a two-hour recording (180,000 video samples at 25 fps and
// 337,500 AAC samples at 48 kHz): samples per second into the track tables,
// the time to write moov, and the time to reopen the file's box tree and
// movie header beside `ffprobe -v quiet -show_format` on the same file.
// The file is sparse: its mdat holds no sample bytes.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "benchclock.h"
#include "mp4readermovie.h"
#include "mp4testutil.h"
#include "mp4writeindex.h"
#include "mp4writetrak.h"
#include "testing/rigenv.h"
#include "zep/zeplog.h"

using namespace mp4test;

namespace {

// At 25 fps each video sample lasts 40 ms, so 180,000 samples start at 0 and the last one at
// 7199.96 s.
constexpr u32 kVideoSamples = 180000;  // 2 h at 25 fps
// 7200 s × 48000 / 1024 = 337,500 exactly, so the audio track covers the same two hours as the
// video.
constexpr u32 kAudioSamples = 337500;  // 2 h of 1024-sample AAC frames at 48 kHz
// Every audio sample gets this one size, so only the video sizes vary.
constexpr u32 kAudioSize = 371;        // 128 kbit/s, constant
// An odd count, so Median returns the true middle value, the fifth of nine sorted rounds.
constexpr int kRounds = 9;

// One sample as Fill hands it to AddSample; key is 1 for every audio sample and for each fiftieth
// video sample.
struct TSample {
    bool video;
    u32 size;
    u32 key;
    u64 time;    // 100 ns
    // Absolute file offset: Recording starts counting at the byte after the ftyp and the 8-byte
    // mdat header, and each sample follows the previous one with no gap.
    u64 offset;
};

// The recording's samples in time order, their offsets from the first mdat byte.
std::vector<TSample> Recording(u64 qwFirstOffset) {
    std::vector<TSample> out;
    out.reserve(kVideoSamples + kAudioSamples);
    u32 v = 0, a = 0;
    u64 qwOffset = qwFirstOffset;
    u32 dwSeed = 12345;
    // Merges the two tracks by start time; once one track is used up, the other's remaining
    // samples follow alone.
    while (v < kVideoSamples || a < kAudioSamples) {
        const u64 tv = static_cast<u64>(v) * 40 * 10000;
        // The division truncates to whole milliseconds before scaling to 100 ns: sample 1 gives
        // 1024000 / 48000 = 21 ms, so 210000, not 213333.
        const u64 ta = static_cast<u64>(a) * 1024 * 1000 / 48000 * 10000;
        TSample s{};
        // On equal times the video sample comes first; at v = a = 0 both times are 0 and video
        // sample 0 is emitted before audio sample 0.
        if (a >= kAudioSamples || (v < kVideoSamples && tv <= ta)) {
            // A linear congruential step with a fixed seed, so every call builds the same sizes;
            // u32 arithmetic wraps, and the seed advances only on video samples.
            dwSeed = dwSeed * 1103515245 + 12345;
            // Every fiftieth video sample (one per 2 s at 25 fps) is a 90,000-byte key sample; the
            // rest take 12,000 to 19,999 bytes from the seed's upper bits.
            s = {true, v % 50 == 0 ? 90000u : 12000 + (dwSeed >> 16) % 8000, v % 50 == 0, tv, qwOffset};
            ++v;
        } else {
            s = {false, kAudioSize, 1, ta, qwOffset};
            ++a;
        }
        qwOffset += s.size;
        out.push_back(s);
    }
    return out;
}

// Takes its argument by value, so sorting leaves the caller's order alone; needs a non-empty
// vector, and for an even count returns the upper of the two middle values.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double TimeIt(const std::function<void()>& fn) {
    const double t0 = WallSeconds();
    fn();
    return WallSeconds() - t0;
}

// Like TimeIt, but it counts this process's CPU seconds through CpuSelf instead of wall seconds.
double CpuTimeIt(const std::function<void()>& fn) {
    const double t0 = CpuSelf();
    fn();
    return CpuSelf() - t0;
}

// Each table gets the same video flag and rate pair that main passes to the matching
// CCopiedEntryHandler.
struct TTracks {
    CWriteSampleTables video{true, 90000};
    CWriteSampleTables audio{false, 48000};
};

void Fill(TTracks& t, const std::vector<TSample>& samples) {
    // Samples reach each track in the order of the vector, so each table receives its own samples
    // in time order.
    for (const TSample& s : samples) (s.video ? t.video : t.audio).AddSample(s.size, s.time, s.key, s.offset);
}

// The tree down to the sample tables, as the reader's tracks walk it; with
// bLoadTables every table's bytes are loaded too.
void WalkTree(CReaderAtom& box, bool bLoadTables, u64& qwBoxes, u64& qwBytes) {
    // Counts every child it visits, the root's top-level boxes included, but descends only into
    // the container types listed below.
    const u32 n = box.GetChildCount();
    for (u32 i = 0; i < n; ++i) {
        CReaderAtom& c = *box.GetChild(i);
        ++qwBoxes;
        const u32 t = c.GetType();
        // The children of stbl are the sample tables themselves: counted, never entered, and their
        // size is added only when loading, since && skips GetData otherwise.
        if (box.GetType() == Mp4BoxType("stbl")) {
            if (bLoadTables && c.GetData()) qwBytes += c.GetSize();
            continue;
        }
        // Any other box (mvhd, tkhd, hdlr and the like) is counted here but not entered.
        for (const u32 k : {Mp4BoxType("moov"), Mp4BoxType("trak"), Mp4BoxType("edts"), Mp4BoxType("mdia"),
                            Mp4BoxType("minf"), Mp4BoxType("dinf"), Mp4BoxType("stbl"), Mp4BoxType("udta")})
            if (t == k) WalkTree(c, bLoadTables, qwBoxes, qwBytes);
    }
}

}  // namespace

int main() {
    ZepStopScrnLog();
    CTempDir dir;
    const std::string ref = dir / "ref.mp4";
    int st = -1;
    // A 0.2 s file from which the two tracks' sample entries are copied into the large file's
    // moov.
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
             "sine=frequency=440:sample_rate=48000 -t 0.2 -c:v libx264 -preset ultrafast -c:a aac -b:a 128k '" + ref + "'",
             &st);
    const Bytes videoEntry = SampleEntryOf(ref, 0), audioEntry = SampleEntryOf(ref, 1);
    // A failed ffmpeg run leaves no file, so the empty-entry checks also catch the case where
    // SampleEntryOf was called on nothing.
    if (st != 0 || videoEntry.empty() || audioEntry.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the reference file\n");
        return 1;
    }
    // Start at the byte after ftyp and the 8-byte mdat header, so the table offsets point at the
    // real sample positions.
    const std::vector<TSample> samples = Recording(sizeof mp4::kFtyp + 8);
    // The last sample's end minus the ftyp size: the mdat box size, its 8-byte header plus every
    // sample byte.
    const u64 qwMdat = samples.back().offset + samples.back().size - sizeof mp4::kFtyp;

    // Samples into the tables.
    std::vector<double> fill, fillCpu;
    // Each round fills two fresh pairs of tables, one timed by wall clock and one by CPU, so no
    // measurement adds to tables already filled.
    for (int r = 0; r < kRounds; ++r) {
        auto t = std::make_unique<TTracks>();
        fill.push_back(TimeIt([&] { Fill(*t, samples); }));
        auto c = std::make_unique<TTracks>();
        fillCpu.push_back(CpuTimeIt([&] { Fill(*c, samples); }));
    }
    const double dFill = Median(fill), dFillCpu = Median(fillCpu);
    const double dFillBest = *std::min_element(fill.begin(), fill.end());

    // The file: ftyp, one mdat of the recording's size (a hole), moov.
    const std::string path = dir / "twohours.mp4";
    CCopiedEntryHandler video(videoEntry, true, 90000, 1280, 720), audio(audioEntry, false, 48000);
    std::vector<double> write;
    u64 qwMoov = 0;
    // Each round refills the tables without timing and rewrites the file from the start; only the
    // moov build, its writes and the final close are timed.
    for (int r = 0; r < kRounds; ++r) {
        TTracks t;
        Fill(t, samples);
        CWriterFile file;
        if (file.Open(path.c_str()) != 0) return 1;
        file.Write(mp4::kFtyp, sizeof mp4::kFtyp);
        {
            // mdat's header carries the full size, but RaiseLength only extends the file to its
            // end, leaving a hole instead of sample bytes; the block ends before moov is begun.
            CWriterAtom mdat(file, Mp4BoxType("mdat"), 0, qwMdat);
            file.RaiseLength(sizeof mp4::kFtyp + qwMdat);
        }
        write.push_back(TimeIt([&] {
            CWriterAtom moov(file, Mp4BoxType("moov"));
            // The later of the two track ends sets the movie duration; multiplying before dividing
            // by 1000 keeps the low digits.
            const u64 qwEnd = std::max(Mp4TrackEnd(t.video, 0), Mp4TrackEnd(t.audio, 0));
            const Bytes mvhd = Mvhd(0, 0, mp4::kMovieTimeScale, qwEnd * 9 / 1000);
            moov.Write(mvhd.data(), static_cast<u32>(mvhd.size()));
            // Track IDs 1 and 2; a failure is only reported, so the round is still timed, and ||
            // skips the audio trak if the video one fails.
            if (Mp4WriteTrak(moov, video, t.video, {1, 0, 0, true}) || Mp4WriteTrak(moov, audio, t.audio, {2, 1, 0, true}))
                std::fprintf(stderr, "trak write failed\n");
            moov.Close();
            // Overwritten each round; the printed moov size is the last round's.
            qwMoov = moov.Length();
            file.Close();  // flushes to the disk
        }));
    }

    // Reopening: our box tree and mvhd, then with every table loaded, and ffprobe.
    std::vector<double> open, openLoad, probe;
    // Every pass resets these counters, so the printed box and byte counts come from the last
    // pass.
    u64 qwBoxes = 0, qwBytes = 0;
    for (int r = 0; r < kRounds; ++r) {
        open.push_back(TimeIt([&] {
            CReaderMovie movie;
            // A failed open is reported but the walk still runs on whatever root the movie holds.
            if (movie.Open(path.c_str()) != 0) std::fprintf(stderr, "open failed\n");
            qwBoxes = qwBytes = 0;
            WalkTree(*movie.GetRoot(), false, qwBoxes, qwBytes);
        }));
        openLoad.push_back(TimeIt([&] {
            CReaderMovie movie;
            movie.Open(path.c_str());
            qwBoxes = qwBytes = 0;
            WalkTree(*movie.GetRoot(), true, qwBoxes, qwBytes);
        }));
        // st now takes ffprobe's exit status; the figure printed is the last round's.
        probe.push_back(TimeIt([&] { rig::Run("ffprobe -v quiet -show_format '" + path + "' > /dev/null", &st); }));
    }
    // One line of duration and stream count in CSV, printed after the timings as a check that
    // ffprobe read the sparse file.
    const std::string check =
        rig::Run("ffprobe -v quiet -show_entries format=duration,nb_streams -of csv=p=0 '" + path + "' 2>/dev/null");

    // 517,500 samples in all; with a median fill of 50 ms that is 10.35 million samples per
    // second.
    const double n = kVideoSamples + kAudioSamples;
    std::printf("two-hour index: %u video + %u audio samples, mdat %.2f GB (sparse), moov %.1f MB\n", kVideoSamples,
                kAudioSamples, static_cast<double>(qwMdat) / 1e9, static_cast<double>(qwMoov) / 1e6);
    std::printf("into the tables:        %8.2f ms  = %.1f million samples/s (goal >= 10); CPU %.2f ms = %.1f million/s;"
                " best round %.1f million/s\n",
                dFill * 1e3, n / dFill / 1e6, dFillCpu * 1e3, n / dFillCpu / 1e6, n / dFillBest / 1e6);
    std::printf("moov written and synced:%8.2f ms\n", Median(write) * 1e3);
    std::printf("reopen tree + mvhd:     %8.3f ms  (%llu boxes)\n", Median(open) * 1e3,
                static_cast<unsigned long long>(qwBoxes));
    std::printf("reopen + load tables:   %8.3f ms  (%.1f MB of tables)\n", Median(openLoad) * 1e3,
                static_cast<double>(qwBytes) / 1e6);
    std::printf("ffprobe -show_format:   %8.3f ms  (exit %d; duration,streams: %s)\n", Median(probe) * 1e3, st,
                check.substr(0, check.find('\n')).c_str());
    std::printf("medians of %d rounds\n", kRounds);
    return 0;
}
