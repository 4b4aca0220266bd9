// MP4 files from ffmpeg read through the box tree and compared with what
// ffprobe's trace shows, and a whole MP4 written through the box writer and
// the track tables, played back by ffprobe and ffmpeg.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4readermovie.h"
#include "mp4testutil.h"
#include "mp4writeindex.h"
#include "mp4writetrak.h"
#include "testing/media.h"

using namespace mp4test;

namespace {

// Holds every file these tests generate: ffmpeg's outputs, the raw H.264 stream and the MP4 the
// box writer makes.
CTempDir g_ffmpegDir;

// ---- the box tree beside ffprobe's trace ----

// One line of ffprobe's trace: "type:'%s' parent:'%s' sz: size pos parentsize",
// pos being the end of the box's header counted from its parent's first child.
std::string Row(const std::string& type, const std::string& parent, u64 size, u64 pos, u64 parentSize) {
    // The fields are joined with single spaces so that rows from the box walk and rows parsed from
    // ffprobe compare as plain strings; both sides must build them through this function.
    return type + " " + parent + " " + std::to_string(size) + " " + std::to_string(pos) + " " + std::to_string(parentSize);
}

// A type as ffmpeg prints four-character codes.
std::string FourCC(u32 t) {
    // The bytes are read from the most significant down, so a type stored as 0x6D6F6F76 prints
    // "moov"; a byte that is not a digit, a letter or one of ". -_" prints in brackets as a
    // decimal number, so a zero byte gives "[0]".
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) {
        const int c = static_cast<u8>(t >> sh);
        // The c test keeps a zero byte from matching the terminator that strchr also searches.
        const bool bPrint = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c && std::strchr(". -_", c));
        s += bPrint ? std::string(1, static_cast<char>(c)) : "[" + std::to_string(c) + "]";
    }
    return s;
}

// The boxes ffmpeg descends into, and where their children start.
void Walk(CReaderAtom& box, u64 qwStart, const std::string& label, std::vector<std::string>& rows) {
    // Children are parsed from qwStart bytes into the box. The first child begins there, so its
    // pos is just its header size, e.g. 8, and the parent size is likewise counted from qwStart.
    box.ParseChildren(qwStart);
    for (u32 i = 0; i < box.GetChildCount(); ++i) {
        CReaderAtom& c = *box.GetChild(i);
        const std::string type = FourCC(c.GetType());
        rows.push_back(Row(type, label, c.GetSize(), c.GetOffset() - qwStart + c.GetHeaderSize(), box.GetSize() - qwStart));
        // These are plain containers whose children follow the header directly; meta is handled
        // below because its children come after 4 more bytes of version and flags.
        static const char* const kContainers[] = {"moov", "trak", "edts", "mdia", "minf", "dinf", "stbl", "udta", "ilst"};
        for (const char* k : kContainers)
            if (type == k) Walk(c, c.GetHeaderSize(), type, rows);
        if (type == "meta") Walk(c, c.GetHeaderSize() + 4, type, rows);
        if (type == "stsd") {
            // The sample entries' own boxes follow their fixed fields (78
            // bytes of a visual entry, 28 of an audio entry); ffmpeg names
            // stsd as their parent.
            c.ParseChildren(c.GetHeaderSize() + 8);
            for (u32 e = 0; e < c.GetChildCount(); ++e) {
                CReaderAtom& entry = *c.GetChild(e);
                const std::string et = FourCC(entry.GetType());
                // Only avc1 and hev1 take the 78-byte visual layout; every other entry type is
                // walked as if its fixed fields were the 28-byte audio layout.
                const u32 dwFields = et == "avc1" || et == "hev1" ? 78 : 28;
                Walk(entry, entry.GetHeaderSize() + dwFields, "stsd", rows);
            }
        }
    }
}

// ffprobe's trace of a file, with the format's duration and creation time.
struct TProbe {
    // Trace lines that carry type, parent and sz, turned into Row strings in file order.
    std::vector<std::string> rows;
    // The first "time scale = " value in the output; later ones are ignored.
    u32 dwTimeScale = 0;
    std::string duration, creation;
};

TProbe Probe(const std::string& path) {
    // stderr is merged into stdout so that the trace lines and the format entries are read from
    // one string.
    const std::string out = rig::Run("ffprobe -v trace -show_entries format=duration:format_tags=creation_time "
                                     "-of default=nw=1 '" + path + "' 2>&1");
    TProbe p;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // A line counts as a box row only when all three markers occur in this order and three
        // numbers follow "' sz: ". The offsets 6, 10 and 6 skip the markers "type:'", "' parent:'"
        // and "' sz: ".
        const auto t = line.find("type:'"), pa = line.find("' parent:'"), sz = line.find("' sz: ");
        unsigned long long size = 0, pos = 0, parentSize = 0;
        if (t != std::string::npos && pa != std::string::npos && sz != std::string::npos && t < pa && pa < sz &&
            std::sscanf(line.c_str() + sz + 6, "%llu %llu %llu", &size, &pos, &parentSize) == 3)
            p.rows.push_back(Row(line.substr(t + 6, pa - t - 6), line.substr(pa + 10, sz - pa - 10), size, pos, parentSize));
        else if (const auto at = line.find("time scale = "); at != std::string::npos && !p.dwTimeScale)
            p.dwTimeScale = static_cast<u32>(std::stoul(line.substr(at + 13)));
        else if (line.rfind("duration=", 0) == 0)
            p.duration = line.substr(9);
        else if (line.rfind("TAG:creation_time=", 0) == 0)
            p.creation = line.substr(18);
    }
    return p;
}

struct TProbeFile {
    const char* name;
    const char* args;  // ffmpeg output options
};

constexpr char kCreation[] = "2024-01-02T03:04:05Z";
// kCreation in seconds since 1970; the test checks this with timegm.
constexpr u64 kCreationUnix = 1704164645;
constexpr u64 kMp4Epoch = 2082844800;  // 1904-01-01 to 1970-01-01 in seconds

class Mp4FfmpegFiles : public ::testing::TestWithParam<TProbeFile> {};

TEST_P(Mp4FfmpegFiles, BoxTreeAndMovieHeaderMatchFfprobe) {
    const TProbeFile& f = GetParam();
    const std::string path = g_ffmpegDir / (std::string(f.name) + ".mp4");
    // st starts nonzero, so only a status of 0 reported by Run passes the assertion.
    int st = -1;
    // The source is one second of a 64x48, 25 fps test pattern and a 440 Hz tone; the args pick
    // the codecs and may drop a stream.
    rig::Run(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
                         "sine=frequency=440:sample_rate=48000 -t 1 -metadata creation_time=") +
                 kCreation + " " + f.args + " '" + path + "' 2>&1",
             &st);
    ASSERT_EQ(st, 0) << f.args;

    CReaderMovie movie;
    ASSERT_EQ(movie.Open(path.c_str()), 0);
    std::vector<std::string> ours;
    Walk(*movie.GetRoot(), 0, "root", ours);
    const TProbe probe = Probe(path);
    const std::vector<std::string>& theirs = probe.rows;
    ASSERT_GT(theirs.size(), 10u);
    // The walk may list more rows than ffprobe, but never fewer.
    ASSERT_GE(ours.size(), theirs.size());
    // ffprobe stops reading the top level once it has moov and mdat.
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + static_cast<long>(theirs.size())), theirs);
    // Each extra row must be a top-level box; Row puts the parent label between spaces, so " root
    // " finds it.
    for (size_t i = theirs.size(); i < ours.size(); ++i) EXPECT_NE(ours[i].find(" root "), std::string::npos) << ours[i];

    EXPECT_EQ(movie.GetTimeScale(), probe.dwTimeScale);
    ASSERT_FALSE(probe.duration.empty());
    // Both sides are compared in microseconds: 100 ns units divided by 10 against ffprobe's
    // seconds times a million, rounded. For example, 1.024 s gives 1024000 on each side.
    EXPECT_EQ(movie.GetDuration100ns() / 10, static_cast<u64>(std::llround(std::stod(probe.duration) * 1e6)));
    EXPECT_EQ(movie.GetDuration100ns(), Mp4To100ns(movie.GetDuration(), movie.GetTimeScale()));
    tm t{};
    // ffprobe's creation tag is parsed as UTC through timegm. The movie's own value counts from
    // 1904, so kMp4Epoch is added to the Unix time.
    ASSERT_TRUE(strptime(probe.creation.c_str(), "%Y-%m-%dT%H:%M:%S", &t)) << probe.creation;
    EXPECT_EQ(static_cast<u64>(timegm(&t)), kCreationUnix);
    EXPECT_EQ(movie.GetCreationTime(), kCreationUnix + kMp4Epoch);
    // Two traks are expected unless the args contain -an or -vn; in that case one.
    EXPECT_EQ(movie.GetTrakBoxes().size(), static_cast<size_t>(std::string(f.args).find("-an") == std::string::npos &&
                                                                        std::string(f.args).find("-vn") == std::string::npos
                                                                    ? 2
                                                                    : 1));
    EXPECT_EQ(movie.GetCprtMark(), 0u);
}

// The test name comes from each case's name. The faststart case places moov before mdat, which the
// walk must handle as well.
INSTANTIATE_TEST_SUITE_P(
    Files, Mp4FfmpegFiles,
    ::testing::Values(TProbeFile{"avc_aac", "-c:v libx264 -preset ultrafast -c:a aac"},
                      TProbeFile{"hevc", "-an -c:v libx265 -x265-params log-level=error -tag:v hev1"},
                      TProbeFile{"opus", "-vn -c:a libopus"},
                      TProbeFile{"faststart", "-c:v libx264 -preset ultrafast -c:a aac -movflags faststart"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a whole MP4 through the box writer ----

// Annex B to 4-byte lengths; access unit delimiters dropped.
Bytes ToLengthPrefixed(const Bytes& annexB) {
    // Each found start code makes i jump two bytes, and the loop's ++i then moves it past the 01.
    std::vector<size_t> starts;  // first byte of each NAL unit
    for (size_t i = 0; i + 3 <= annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) starts.push_back(i + 3), i += 2;
    Bytes out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends three bytes before the next unit starts. Any zeros left at its end are
        // trimmed, which drops the extra leading zero of a four-byte start code. For 00 00 00 01
        // 09 10 00 00 00 01 67, the starts are 4 and 10; the first unit ends at 7, is trimmed to
        // 6, and so is 09 10.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexB.size();
        while (end > starts[k] && annexB[end - 1] == 0) --end;  // the next start code's leading zero
        // The low five bits give the H.264 unit type; type 9 is an access unit delimiter.
        if ((annexB[starts[k]] & 0x1F) == 9) continue;
        Put32(out, static_cast<u32>(end - starts[k]));
        out.insert(out.end(), annexB.begin() + static_cast<long>(starts[k]), annexB.begin() + static_cast<long>(end));
    }
    return out;
}

std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// The MD5 column of framemd5 lines.
std::vector<std::string> FrameMd5Lines(const std::string& s) {
    std::vector<std::string> out;
    // The text after the last comma is kept. With no comma, rfind gives npos, npos + 1 wraps to 0,
    // and the whole line is kept.
    for (const std::string& l : Lines(s)) out.push_back(l.substr(l.rfind(',') + 1));
    return out;
}

TEST(Mp4WholeFile, H264StreamWrittenThroughTheBoxWriter) {
    const std::string es = g_ffmpegDir / "src.h264";
    const std::string ref = g_ffmpegDir / "ref.mp4";
    int st = -1;
    // This encodes 2 s at 25 fps, so 50 frames, with no B-frames, so that decode order matches
    // presentation order. It uses a GOP of 12 and access unit delimiters, which ToLengthPrefixed
    // drops. The second command only remuxes the stream into ref.mp4 so that its sample entry can
    // be borrowed.
    rig::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libx264 -preset ultrafast "
             "-bf 0 -g 12 -x264-params aud=1 -f h264 '" + es + "' && ffmpeg -nostdin -v error -y -r 25 -f h264 -i '" +
                 es + "' -c copy '" + ref + "' 2>&1",
             &st);
    ASSERT_EQ(st, 0);
    const Bytes entry = SampleEntryOf(ref);
    // An 8-byte header plus the 78 fixed visual fields makes 86, so a larger entry has at least
    // one child box after them.
    ASSERT_GT(entry.size(), 86u);
    ASSERT_EQ(Mp4Be32(entry.data() + 4), Mp4BoxType("avc1"));
    const std::vector<rig::TMediaFrame> frames = rig::LoadH264(es, 25);
    ASSERT_EQ(frames.size(), 50u);

    const std::string out = g_ffmpegDir / "written.mp4";
    CCopiedEntryHandler handler(entry, true, 90000, 160, 120);
    CWriteSampleTables tables(true, handler.GetTimeScale());
    std::vector<u32> sizes;
    {
        CWriterFile file;
        ASSERT_EQ(file.Open(out.c_str()), 0);
        ASSERT_EQ(file.Write(mp4::kFtyp, sizeof mp4::kFtyp), 0);
        {
            CWriterAtom mdat(file, Mp4BoxType("mdat"), 4096);
            ASSERT_EQ(mdat.HeaderCode(), 0);
            for (const rig::TMediaFrame& f : frames) {
                const Bytes sample = ToLengthPrefixed(f.data);
                // The sample's file offset is taken before writing it: the box's position plus the
                // bytes already in the box.
                const u64 qwOffset = mdat.Position() + mdat.Length();
                u32 dwWritten = 0;
                ASSERT_EQ(handler.WriteSample(mdat, sample.data(), static_cast<u32>(sample.size()), &dwWritten), 0);
                // Milliseconds times 10000 gives 100 ns units, so 40 ms becomes 400000.
                tables.AddSample(dwWritten, static_cast<u64>(f.ptsMs) * 10000, f.key, qwOffset);
                sizes.push_back(dwWritten);
            }
            ASSERT_EQ(mdat.Close(), 0);
        }
        CWriterAtom moov(file, Mp4BoxType("moov"));
        // Times are prepared before Mp4TrackEnd reads the track's end.
        tables.PrepareTimes(true);
        // Scaling by 9/1000 maps 100 ns units to 90 kHz ticks, e.g. 20,000,000 to 180,000.
        const u64 qwDuration = Mp4TrackEnd(tables, 0) * 9 / 1000;
        Bytes mvhd;
        // This is a version 0 mvhd payload built field by field: version and flags, creation time,
        // modification time, time scale, duration, rate, volume 1.0 as bytes 01 00, 10 reserved
        // bytes, the matrix, 24 predefined zero bytes and the next track ID of 2.
        Put32(mvhd, 0);
        Put32(mvhd, 0);
        Put32(mvhd, 0);
        Put32(mvhd, mp4::kMovieTimeScale);
        Put32(mvhd, static_cast<u32>(qwDuration));
        Put32(mvhd, mp4::kRate);
        mvhd.push_back(1);
        mvhd.push_back(0);
        mvhd.resize(mvhd.size() + 10, 0);
        for (u32 v : mp4::kMatrix) Put32(mvhd, v);
        mvhd.resize(mvhd.size() + 24, 0);
        Put32(mvhd, 2);
        ASSERT_EQ(mvhd.size(), mp4::kMvhdPayloadV0);
        const Bytes mvhdBox = Box("mvhd", mvhd);
        ASSERT_EQ(moov.Write(mvhdBox.data(), static_cast<u32>(mvhdBox.size())), 0);
        // The trak is written into moov after mvhd, from the handler's entry and the prepared
        // tables.
        ASSERT_EQ(Mp4WriteTrak(moov, handler, tables, {1, 0, 0, true}), 0);
        ASSERT_EQ(moov.Close(), 0);
    }

    const std::string packets =
        rig::Run("ffprobe -v error -show_entries packet=pts_time,size,flags -of csv=p=0 '" + out + "'", &st);
    ASSERT_EQ(st, 0);
    const std::vector<std::string> rows = Lines(packets);
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        char szFlags[8] = {};
        double dPts = -1;
        unsigned uSize = 0;
        // %7s fits szFlags with its terminator. A keyframe's flags begin with 'K'.
        ASSERT_EQ(std::sscanf(rows[i].c_str(), "%lf,%u,%7s", &dPts, &uSize, szFlags), 3) << rows[i];
        // ffprobe's seconds are rounded to milliseconds and must equal the source frame's time.
        EXPECT_EQ(std::llround(dPts * 1000), static_cast<long long>(frames[i].ptsMs)) << i;
        EXPECT_EQ(uSize, sizes[i]) << i;
        EXPECT_EQ(szFlags[0] == 'K', frames[i].key) << i;
    }
    const std::string mine = rig::Run("ffmpeg -nostdin -v error -i '" + out + "' -f framemd5 - 2>&1");
    const std::string source = rig::Run("ffmpeg -nostdin -v error -r 25 -f h264 -i '" + es + "' -f framemd5 - 2>&1");
    EXPECT_EQ(FrameMd5Lines(mine).size(), frames.size());
    // Decoding the written file must give, frame by frame, the same pictures as decoding the raw
    // stream.
    EXPECT_EQ(FrameMd5Lines(mine), FrameMd5Lines(source));

    // Read back: the movie header the test wrote and one trak.
    CReaderMovie movie;
    ASSERT_EQ(movie.Open(out.c_str()), 0);
    EXPECT_EQ(movie.GetTrakBoxes().size(), 1u);
    EXPECT_EQ(movie.GetDuration100ns(), 50 * 40 * 10000u);  // the last frame lasts 40 ms too
}

}  // namespace
