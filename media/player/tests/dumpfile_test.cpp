// The debug dump files: the families a switch opens, the records written and
// read back, the cyclic mode, the reader's two layouts and limits, and the
// proxy's switches and writers on a port without started modules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devproxy.h"
#include "dumpfile/dumpread.h"
#include "dumpfile/dumpwrite.h"
#include "testing/media.h"
#include "vxmedia/mediatype.h"

namespace {

namespace fs = std::filesystem;

std::string Text(const std::string& path) {
    const auto d = rig::ReadFile(path);
    return std::string(d.begin(), d.end());
}

class DumpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/dumpfileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string P(const std::string& name) const { return m_dir + "/" + name; }
    std::string m_dir;
};

// A video frame of n bytes whose bytes tell its id.
struct TVideo {
    std::vector<u8> data;
    tagRawData raw{};
    TVideo(u32 id, u32 n, bool key) : data(n, static_cast<u8>(id)) {
        raw.m_pbyData = data.data();
        raw.m_dwDataLen = n;
        raw.m_dwReserved = 0xA0 + id;
        raw.m_dwMediaType = MEDIA_TYPE_H264;
        raw.m_dwFrameId = id;
        raw.m_dwTimeStamp = 40 * id;
        raw.m_dwSSRC = 0x1234;
        raw.m_dwUnused = 9;
        raw.m_qwRawTimeStamp = 0x100000000ull + id;
        raw.video.m_byFrameType = key ? 0 : 1;
        raw.video.m_byFrameRate = 25;
        raw.video.m_wWidth = 1920;
        raw.video.m_wHeight = 1080;
    }
};

void ExpectSameVideo(const tagRawData& a, const tagRawData& b) {
    EXPECT_EQ(a.m_dwReserved, b.m_dwReserved);
    EXPECT_EQ(a.m_dwMediaType, b.m_dwMediaType);
    EXPECT_EQ(a.m_dwDataLen, b.m_dwDataLen);
    EXPECT_EQ(a.m_dwFrameId, b.m_dwFrameId);
    EXPECT_EQ(a.m_dwTimeStamp, b.m_dwTimeStamp);
    EXPECT_EQ(a.m_dwSSRC, b.m_dwSSRC);
    EXPECT_EQ(a.m_qwRawTimeStamp, b.m_qwRawTimeStamp);
    EXPECT_EQ(a.video.m_byFrameType, b.video.m_byFrameType);
    EXPECT_EQ(a.video.m_byFrameRate, b.video.m_byFrameRate);
    EXPECT_EQ(a.video.m_wWidth, b.video.m_wWidth);
    EXPECT_EQ(a.video.m_wHeight, b.video.m_wHeight);
}

// The ids of the frames a video dump holds, each checked against its .txt
// line and its bytes in .dat.
std::vector<u32> DumpedIds(const std::string& base) {
    CDumpRawReader rd;
    CDumpLengthReader len;
    EXPECT_TRUE(rd.Open((base + ".dat").c_str(), (base + ".info").c_str(), true));
    EXPECT_TRUE(len.Open((base + ".txt").c_str()));
    std::vector<u32> ids;
    tagRawData f{};
    while (rd.Next(&f) == DUMPREAD_FRAME) {
        i32 n = -1;
        EXPECT_TRUE(len.Next(&n));
        EXPECT_EQ(static_cast<u32>(n), f.m_dwDataLen);
        for (u32 i = 0; i < f.m_dwDataLen; ++i) {
            if (f.m_pbyData[i] != static_cast<u8>(f.m_dwFrameId)) {
                ADD_FAILURE() << "frame " << f.m_dwFrameId << " byte " << i;
                break;
            }
        }
        ids.push_back(f.m_dwFrameId);
    }
    i32 extra = 0;
    EXPECT_FALSE(len.Next(&extra)) << "a length line without its record";
    return ids;
}

}  // namespace

TEST_F(DumpFiles, VideoInputThreeFramesReadBackFieldByField) {
    CCyclicRawDump dump;
    ASSERT_EQ(dump.Switch(P("v").c_str(), 1, 0, 0), 0);
    const TVideo frames[] = {{1, 1000, true}, {2, 20, false}, {3, 30, false}};
    for (const auto& f : frames) dump.Write(f.raw);
    EXPECT_EQ(fs::file_size(P("v.dat")), 1050u);
    EXPECT_EQ(Text(P("v.txt")), "1000\n20\n30\n");
    EXPECT_EQ(fs::file_size(P("v.info")), 168u);
    // The pointer field is 0 and the layout little-endian at its offsets.
    const auto info = rig::ReadFile(P("v.info"));
    u32 w = 1;
    std::memcpy(&w, info.data(), 4);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(info[12], 0xE8);  // 1000 at offset 12
    EXPECT_EQ(info[13], 0x03);
    EXPECT_EQ(info[42], 0x80);  // 1920 at 42
    EXPECT_EQ(info[43], 0x07);

    CDumpRawReader rd;
    ASSERT_TRUE(rd.Open(P("v.dat").c_str(), P("v.info").c_str(), true));
    for (const auto& f : frames) {
        tagRawData got{};
        ASSERT_EQ(rd.Next(&got), DUMPREAD_FRAME);
        EXPECT_FALSE(rd.Legacy());
        ExpectSameVideo(got, f.raw);
        EXPECT_EQ(std::memcmp(got.m_pbyData, f.data.data(), f.data.size()), 0);
    }
    tagRawData end{};
    EXPECT_EQ(rd.Next(&end), DUMPREAD_END);
    // Off closes the files; a frame then writes nothing.
    ASSERT_EQ(dump.Switch(nullptr, 1, 0, 0), 0);
    dump.Write(frames[0].raw);
    EXPECT_EQ(fs::file_size(P("v.dat")), 1050u);
}

TEST_F(DumpFiles, CyclicModeStartsANewSetAfterTheInterval) {
    // Interval 2, key frames at 1, 4, 7, 10 and 13: what the files hold
    // after the frame written last.
    struct TCase {
        u32 last;
        u32 first, count;
    } cases[] = {
        {6, 1, 6},    // the first set: key frames 1 and 4 with their frames
        {7, 7, 1},    // the third key frame makes the files again
        {12, 7, 6},   // 7 and 10 and their frames
        {15, 7, 9},   // a later set holds interval + 1 key frames
        {16, 16, 1},
    };
    CCyclicRawDump dump;
    ASSERT_EQ(dump.Switch(P("c").c_str(), 1, 1, 2), 0);
    u32 next = 1;
    for (const auto& c : cases) {
        for (; next <= c.last; ++next) dump.Write(TVideo(next, 10 + next, next % 3 == 1).raw);
        const auto ids = DumpedIds(P("c"));
        ASSERT_EQ(ids.size(), c.count) << c.last;
        EXPECT_EQ(ids.front(), c.first) << c.last;
        EXPECT_EQ(ids.back(), c.last);
    }
    // Save type 0 never restarts.
    CCyclicRawDump plain;
    ASSERT_EQ(plain.Switch(P("n").c_str(), 1, 0, 2), 0);
    for (u32 i = 1; i <= 10; ++i) plain.Write(TVideo(i, 5, i % 3 == 1).raw);
    EXPECT_EQ(DumpedIds(P("n")).size(), 10u);
}

TEST_F(DumpFiles, LegacyRecordFileIsDetectedAndRead) {
    // Two video frames in the older layout, the first word a large number.
    std::FILE* info = std::fopen(P("old.info").c_str(), "wb");
    std::FILE* dat = std::fopen(P("old.dat").c_str(), "wb");
    ASSERT_TRUE(info && dat);
    for (u32 id = 1; id <= 2; ++id) {
        TDumpRawRecordLegacy rec{};
        rec.m_qwData = 0x00007FF612345678ull;
        rec.m_dwReserved = 0xCDCDCDCD;
        rec.m_dwMediaType = MEDIA_TYPE_H264;
        rec.m_dwDataLen = 7 * id;
        rec.m_dwFrameId = id;
        rec.m_dwTimeStamp = 3000 * id;
        rec.m_dwSSRC = 5;
        rec.m_qwRawTimeStamp = 90000ull * id;
        rec.m_byWord0Lo = id == 1 ? 0 : 1;
        rec.m_byWord0Hi = 30;
        rec.m_wWord1 = 704;
        rec.m_wWord2 = 576;
        std::fwrite(&rec, sizeof rec, 1, info);
        const std::vector<u8> payload(rec.m_dwDataLen, static_cast<u8>(id));
        std::fwrite(payload.data(), 1, payload.size(), dat);
    }
    std::fclose(info);
    std::fclose(dat);
    CDumpRawReader rd;
    ASSERT_TRUE(rd.Open(P("old.dat").c_str(), P("old.info").c_str(), true));
    for (u32 id = 1; id <= 2; ++id) {
        tagRawData f{};
        ASSERT_EQ(rd.Next(&f), DUMPREAD_FRAME) << id;
        EXPECT_TRUE(rd.Legacy());
        EXPECT_EQ(f.m_dwMediaType, u32{MEDIA_TYPE_H264});
        EXPECT_EQ(f.m_dwDataLen, 7 * id);
        EXPECT_EQ(f.m_dwFrameId, id);
        EXPECT_EQ(f.m_dwTimeStamp, 3000 * id);
        EXPECT_EQ(f.m_qwRawTimeStamp, 90000ull * id);
        EXPECT_EQ(f.video.m_byFrameType, id == 1 ? 0 : 1);
        EXPECT_EQ(f.video.m_byFrameRate, 30);
        EXPECT_EQ(f.video.m_wWidth, 704);
        EXPECT_EQ(f.video.m_wHeight, 576);
        EXPECT_EQ(f.m_pbyData[0], id);
    }
    // A current file read by the player of the other class is taken as the
    // older layout: the class check is what decides.
    CCyclicRawDump dump;
    ASSERT_EQ(dump.Switch(P("v").c_str(), 1, 0, 0), 0);
    dump.Write(TVideo(1, 4, true).raw);
    CDumpRawReader audio;
    ASSERT_TRUE(audio.Open(P("v.dat").c_str(), P("v.info").c_str(), false));
    tagRawData f{};
    audio.Next(&f);
    EXPECT_TRUE(audio.Legacy());
}

TEST_F(DumpFiles, ReaderLimitsItsBuffers) {
    // Lengths in the records: a growing one, one beyond the data, one beyond 16 MiB.
    struct TCase {
        u32 len;
        u32 dataBytes;
        int result;
    } cases[] = {
        {100, 100, DUMPREAD_FRAME},
        {300000, 300000, DUMPREAD_FRAME},
        {50, 10, DUMPREAD_END},
        {kDumpMaxPayload + 1, 10, DUMPREAD_ERROR},
        {kDumpMaxPayload, kDumpMaxPayload, DUMPREAD_FRAME},
    };
    for (const auto& c : cases) {
        std::FILE* info = std::fopen(P("l.info").c_str(), "wb");
        std::FILE* dat = std::fopen(P("l.dat").c_str(), "wb");
        TDumpRawRecord rec{};
        rec.m_dwMediaType = MEDIA_TYPE_AACLC;
        rec.m_dwDataLen = c.len;
        std::fwrite(&rec, sizeof rec, 1, info);
        const std::vector<u8> payload(c.dataBytes, 0x5A);
        std::fwrite(payload.data(), 1, payload.size(), dat);
        std::fclose(info);
        std::fclose(dat);
        CDumpRawReader rd;
        ASSERT_TRUE(rd.Open(P("l.dat").c_str(), P("l.info").c_str(), false));
        tagRawData f{};
        EXPECT_EQ(rd.Next(&f), c.result) << c.len;
        if (c.result == DUMPREAD_FRAME) {
            EXPECT_EQ(f.m_pbyData[c.len - 1], 0x5A);
        }
    }
}

TEST_F(DumpFiles, NamesFromAPathWithAnExtension) {
    struct TCase {
        const char* path;
        const char* data;
        const char* info;
    } cases[] = {
        {"/d/cam.info", "/d/cam.dat", "/d/cam.info"},
        {"cam.x.yuv", "cam.dat", "cam.info"},
        {"cam", "cam", "cam"},
    };
    for (const auto& c : cases) {
        std::string d, i;
        ASSERT_TRUE(DumpNamesFromPath(c.path, ".dat", ".info", &d, &i));
        EXPECT_EQ(d, c.data);
        EXPECT_EQ(i, c.info);
    }
    std::string longPath(600, 'a');
    longPath += ".info";
    std::string d, i;
    ASSERT_TRUE(DumpNamesFromPath(longPath.c_str(), ".dat", ".info", &d, &i));
    EXPECT_EQ(d, std::string(508, 'a') + ".dat");
    EXPECT_FALSE(DumpNamesFromPath(nullptr, ".dat", ".info", &d, &i));
}

// ---------------------------------------------------------------- the proxy

namespace {

// A port's back end without started modules: no decoder, player or audio
// player ports.
struct TProxyDumps : DumpFiles {
    CVXDevProxy proxy{0};
};

__tVXFrameInfo Picture(u32 id, std::vector<u8>& pixels) {
    __tVXFrameInfo f{};
    f.m_pData = pixels.data();
    f.m_dwLength = static_cast<u32>(pixels.size());
    f.m_dwFrameId = id;
    f.m_dwFrameType = 112;
    f.video.m_wWidth = 4;
    f.video.m_wHeight = 2;
    return f;
}

}  // namespace

TEST_F(TProxyDumps, PictureCountAndSurfaces) {
    // Pictures given, pictures saved.
    struct TCase {
        i32 count;
        u32 given, saved;
    } cases[] = {{0, 3, 1}, {-4, 2, 1}, {5, 8, 5}, {2, 1, 1}};
    std::vector<u8> pixels(12);
    for (const auto& c : cases) {
        ASSERT_EQ(proxy.SetYuvDump(P("y").c_str(), 1, c.count), 0);
        for (u32 i = 1; i <= c.given; ++i) {
            std::fill(pixels.begin(), pixels.end(), static_cast<u8>(i));
            const __tVXFrameInfo pic = Picture(i, pixels);
            proxy.NexoSaveVideoYuv(&pic);
        }
        // The files stay open after the last picture: still the same sizes.
        EXPECT_EQ(fs::file_size(P("y.yuv")), 12u * c.saved) << c.count;
        EXPECT_EQ(fs::file_size(P("y.info")), 64u * c.saved) << c.count;
        ASSERT_EQ(proxy.SetYuvDump(P("y").c_str(), 0, 0), 0);
    }
    // A picture in a decoder surface: its record with no bytes, so the
    // reader keeps in step with the pictures after it.
    ASSERT_EQ(proxy.SetYuvDump(P("s").c_str(), 1, 3), 0);
    std::vector<u8> a(12, 1), c(12, 3);
    u8 descriptor[16] = {};
    __tVXFrameInfo pics[] = {Picture(1, a), Picture(2, a), Picture(3, c)};
    pics[1].m_dwKind = VXFRAME_KIND_SURFACE;
    pics[1].m_pData = descriptor;
    pics[1].m_dwLength = 4 * 2 * 3 / 2;
    for (const auto& p : pics) proxy.NexoSaveVideoYuv(&p);
    ASSERT_EQ(proxy.SetYuvDump(nullptr, 0, 0), 0);
    CDumpFrameReader rd;
    ASSERT_TRUE(rd.Open(P("s.yuv").c_str(), P("s.info").c_str()));
    const u32 lens[] = {12, 0, 12};
    for (u32 i = 0; i < 3; ++i) {
        __tVXFrameInfo f{};
        ASSERT_EQ(rd.Next(&f), DUMPREAD_FRAME);
        EXPECT_EQ(f.m_dwFrameId, i + 1);
        EXPECT_EQ(f.m_dwLength, lens[i]);
        EXPECT_EQ(f.m_dwFrameType, 112u);
        EXPECT_EQ(f.video.m_wWidth, 4);
        if (lens[i]) {
            EXPECT_EQ(f.m_pData[0], pics[i].m_pData[0]);
        }
    }
}

TEST_F(TProxyDumps, AudioInputChoosesTheStreamFiles) {
    ASSERT_EQ(proxy.SetAudioBitDump(P("a").c_str(), 1), 0);
    std::vector<u8> one(11, 1), two(22, 2);
    tagRawData r1{}, r2{};
    r1.m_pbyData = one.data();
    r1.m_dwDataLen = 11;
    r1.m_dwMediaType = MEDIA_TYPE_AACLC;
    r1.audio.m_wChannels = 2;
    r1.audio.m_wSampleRate = 48000;
    r1.audio.m_wBitsPerSample = 16;
    r2 = r1;
    r2.m_pbyData = two.data();
    r2.m_dwDataLen = 22;
    r2.audio.m_awExtra[RAWAUDIO_WORD_MARK] = 240;
    r2.audio.m_awExtra[RAWAUDIO_WORD_STREAM] = 2;
    // Through the input operation: a stopped port still dumps what it takes.
    proxy.InputAudioData(&r1);
    proxy.InputAudioData(&r2);
    proxy.InputAudioData(&r2);
    EXPECT_EQ(Text(P("a.txt")), "11\n");
    EXPECT_EQ(Text(P("a2.txt")), "22\n22\n");
    EXPECT_EQ(fs::file_size(P("a2.dat")), 44u);
    CDumpRawReader rd;
    ASSERT_TRUE(rd.Open(P("a2.dat").c_str(), P("a2.info").c_str(), false));
    tagRawData f{};
    ASSERT_EQ(rd.Next(&f), DUMPREAD_FRAME);
    EXPECT_FALSE(rd.Legacy());
    EXPECT_EQ(f.audio.m_wChannels, 2);
    EXPECT_EQ(f.audio.m_wSampleRate, 48000);
    EXPECT_EQ(f.audio.m_wBitsPerSample, 16);
    EXPECT_EQ(RawAudioStream(f), 2);
}

TEST_F(TProxyDumps, SwitchRefusals) {
    // A base path whose names do not fit 512 bytes opens nothing.
    const std::string longBase = P(std::string(500, 'x'));
    EXPECT_EQ(proxy.SetVideoBitDump(longBase.c_str(), 1, 0, 0), -1);
    EXPECT_EQ(proxy.SetAudioBitDump(longBase.c_str(), 1), -1);
    EXPECT_EQ(proxy.SetYuvDump(longBase.c_str(), 1, 1), -1);
    EXPECT_EQ(proxy.SetCaptureDump(longBase.c_str(), 1), -1);
    EXPECT_EQ(proxy.VideoReEncode().SetDump(longBase.c_str(), 1, 0, 0), -1);
    EXPECT_TRUE(fs::is_empty(m_dir));
    // A folder that does not exist: the files cannot be made.
    EXPECT_EQ(proxy.SetVideoBitDump(P("none/v").c_str(), 1, 0, 0), -1);
    // Without the first audio player port the decoded-sound dump answers -1
    // with error 2, its four files made all the same.
    EXPECT_EQ(proxy.SetPcmDump(1, P("p").c_str()), -1);
    EXPECT_EQ(proxy.GetLastError(), 2u);
    for (const char* f : {"p-ad.pcm", "p-ad.info", "p-adproc.pcm", "p-adproc.info"}) EXPECT_TRUE(fs::exists(P(f))) << f;
    EXPECT_EQ(proxy.SetPcmDump(0, nullptr), -1);
}

TEST_F(TProxyDumps, CaptureDumpPayloadsAndLengths) {
    ASSERT_EQ(proxy.SetCaptureDump(P("cap.g711").c_str(), 1), 0);
    std::vector<u8> pcm(160, 7);
    __tVXFrameInfo f{};
    f.m_pData = pcm.data();
    f.m_dwLength = 160;
    f.m_dwKind = VXFRAME_KIND_AUDIO;
    CVXDevProxy::CapAudioCallBack(&f, &proxy);
    f.m_dwLength = 80;
    CVXDevProxy::CapAudioCallBack(&f, &proxy);
    EXPECT_EQ(fs::file_size(P("cap.g711")), 240u);
    EXPECT_EQ(Text(P("cap.g711.txt")), "160\n80\n");
    ASSERT_EQ(proxy.SetCaptureDump(nullptr, 0), 0);
    CVXDevProxy::CapAudioCallBack(&f, &proxy);
    EXPECT_EQ(fs::file_size(P("cap.g711")), 240u);
}

TEST_F(TProxyDumps, SwitchingWhileFramesArriveLeavesWholeFiles) {
    std::atomic<bool> stop{false};
    std::thread console([&] {
        for (int i = 0; i < 200; ++i) {
            proxy.SetVideoBitDump(P("t").c_str(), 0, 0, 0);
            proxy.SetVideoBitDump(P("t").c_str(), 1, 1, 3);
        }
        stop = true;
    });
    u32 id = 1;
    while (!stop) {
        TVideo v(id, 1 + id % 300, id % 5 == 0);
        proxy.InputVideoData(&v.raw);
        ++id;
    }
    console.join();
    for (u32 k = 0; k < 3; ++k, ++id) {
        TVideo v(id, 1 + id % 300, false);
        proxy.InputVideoData(&v.raw);
    }
    ASSERT_EQ(proxy.SetVideoBitDump(nullptr, 0, 0, 0), 0);
    const auto ids = DumpedIds(P("t"));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), id - 1);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
}
