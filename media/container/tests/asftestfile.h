/*
 * Shared helpers for the ASF writer and data-object tests. Le and GuidAt read little-endian
 * numbers and GUIDs out of a file's bytes. Layout uses them to map the Header Object's children
 * and the Data Object's fields. Record drives IVxmFileWriter through Open, BeginWriting,
 * AddStream, WriteSample, EndWriting and Close. ReadBack pulls every frame through
 * CVxvASFDataObject. A test usually records a file, runs Layout on its bytes, then checks fields
 * or reads the frames back. The qwRecord offset lets Layout and ReadBack skip a record-file header
 * written in front of the ASF header.
 */
#pragma once
// Helpers of the ASF writer and data object tests: a fixture with the ASF
// library started, recordings through IVxmFileWriter, the layout of a
// written file, and every frame of a file read back through the data object.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asfdataobject.h"
#include "asflib.h"
#include "testing/zeprig.h"
#include "vxmfile/vxmasf.h"

namespace asftest {

using Bytes = std::vector<u8>;

// A file that cannot be opened yields an empty vector, because both stream iterators then stand at
// end.
inline Bytes ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
// Any file already at the path is truncated first.
inline void WriteBytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Byte i is shifted left by 8*i. For example, bytes 0x14 0x00 read with n=2 give 20. b.at throws
// std::out_of_range if the span runs past the end.
inline u64 Le(const Bytes& b, size_t at, int n) {
    u64 v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<u64>(b.at(at + i)) << (8 * i);
    return v;
}
// The first three GUID fields are read little-endian (4, 2 and 2 bytes). The last 8 bytes are
// copied in file order.
inline TVxvGUID GuidAt(const Bytes& b, size_t at) {
    TVxvGUID g{static_cast<u32>(Le(b, at, 4)), static_cast<u16>(Le(b, at + 4, 2)), static_cast<u16>(Le(b, at + 6, 2)),
               {}};
    for (int i = 0; i < 8; ++i) g.Data4[i] = b.at(at + 8 + i);
    return g;
}

// A folder of its own, removed with its files.
class CAsfTempDir {
public:
    // mkdtemp rewrites the XXXXXX of tmpl in place, which is why tmpl itself is the path on
    // success.
    CAsfTempDir() {
        char tmpl[] = "/tmp/asfwriteXXXXXX";
        m_path = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~CAsfTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // For example, dir / "a.asf" gives <folder>/a.asf.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The ASF library up for each test.
class AsfFileTest : public testing::Test {
protected:
    // A failed asfstartup ends the test at once through ASSERT_TRUE.
    void SetUp() override {
        rig.Up(false);
        ASSERT_TRUE(asfstartup());
    }
    // Cleanup repeats until the reference count is zero, so a test that started the library more
    // than once leaves no reference behind for the next test.
    void TearDown() override {
        while (AsfLib().RefCount() > 0) asfcleanup();
        rig.Down();
    }
    ZepRig rig;
    CAsfTempDir dir;
};

// One object inside the Header Object.
struct TObject {
    TVxvGUID guid;
    size_t at;
    u64 size;
};

// The layout of a written file.
struct TLayout {
    u64 qwRecord = 0;  // R
    u64 qwHeader = 0;  // H
    u32 dwHeaderObjects = 0;
    std::vector<TObject> objects;
    // The Data Object's offset in the file: the record header's length plus the ASF header's size.
    u64 qwDataAt = 0;
    u64 qwDataSize = 0;
    // The packet count stored in the Data Object. It is zero when the file has fewer than 50 bytes
    // of Data Object.
    u64 qwPackets = 0;
    TVxvGUID tDataFileId{};
    // nth is decremented only on a GUID match, so Find(g, 1) returns the second matching object.
    // The result is null when there are fewer matches.
    const TObject* Find(u32 guid, int nth = 0) const {
        for (const TObject& o : objects)
            if (o.guid == AsfGuid(guid) && nth-- == 0) return &o;
        return nullptr;
    }
    // File Properties fields.
    u32 Flags(const Bytes& b) const { return static_cast<u32>(Le(b, Find(ASF_GUID_FILE_PROPERTIES)->at + 88, 4)); }
    // Like Flags, this reads a 32-bit field at a fixed offset in File Properties. Both use Find's
    // result directly, so the layout must contain that object.
    u32 MaxPacket(const Bytes& b) const { return static_cast<u32>(Le(b, Find(ASF_GUID_FILE_PROPERTIES)->at + 96, 4)); }
};

inline TLayout Layout(const Bytes& b, u64 qwRecord = 0) {
    TLayout t;
    t.qwRecord = qwRecord;
    // Fewer than 30 bytes after qwRecord, or no Header GUID there, gives a layout with only
    // qwRecord set. Find then returns null for every GUID.
    if (b.size() < qwRecord + 30 || GuidAt(b, qwRecord) != AsfGuid(ASF_GUID_HEADER)) return t;
    t.qwHeader = Le(b, qwRecord + 16, 8);
    t.dwHeaderObjects = static_cast<u32>(Le(b, qwRecord + 24, 4));
    size_t at = qwRecord + 30;
    // The walk stops at the header's end or the file's end, whichever comes first. Each step
    // advances by the child's 8-byte size at +16.
    while (at + 24 <= qwRecord + t.qwHeader && at + 24 <= b.size()) {
        const u64 size = Le(b, at + 16, 8);
        t.objects.push_back({GuidAt(b, at), at, size});
        // A size under 24 would not move past the object's own GUID and size field, so the walk
        // stops there rather than loop.
        if (size < 24) break;
        at += size;
    }
    t.qwDataAt = qwRecord + t.qwHeader;
    // The Data Object's size, file id and packet count are read only when its first 50 bytes are
    // in the file.
    if (b.size() >= t.qwDataAt + 50) {
        t.qwDataSize = Le(b, t.qwDataAt + 16, 8);
        t.tDataFileId = GuidAt(b, t.qwDataAt + 24);
        t.qwPackets = Le(b, t.qwDataAt + 40, 8);
    }
    return t;
}

// A frame as the data object gives it back.
struct TReadFrame {
    u8 stream;
    u32 object;
    u32 ms;
    bool key;
    Bytes data;
};

// Every frame of a file through the data object; the packet count it took
// in *pqwPackets, and the last result in *pwEnd (5 at a clean end).
inline std::vector<TReadFrame> ReadBack(const std::string& path, u64 qwRecord, u64* pqwPackets = nullptr,
                                        u16* pwEnd = nullptr) {
    std::vector<TReadFrame> out;
    const Bytes b = ReadBytes(path);
    const TLayout l = Layout(b, qwRecord);
    // Without File Properties there are no flags or maximum packet size to hand to ReadHeader, so
    // nothing is read.
    if (!l.Find(ASF_GUID_FILE_PROPERTIES)) return out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    CVxvASFDataObject d;
    // ReadHeader gets the Data Object's offset and bit 0 of the flags, which the killed-recording
    // test expects set in a file never ended. It also gets the maximum packet size.
    u16 w = d.ReadHeader(f, l.qwDataAt, (l.Flags(b) & 1) ? TRUE : FALSE, l.MaxPacket(b));
    if (pqwPackets) *pqwPackets = d.m_qwTotalDataPackets;
    // One MAX_SAMPLE-byte buffer is reused for every frame, and ReadFrame is told its size.
    Bytes buf(CVxvASFDataObject::MAX_SAMPLE);
    // Each frame takes two calls: NextFrame names its stream, object and time, then ReadFrame
    // copies that object into buf. The first nonzero result ends the loop and is reported through
    // pwEnd.
    while (w == 0) {
        TReadFrame r{};
        u32 key = 0;
        w = d.NextFrame(&r.stream, &r.object, &r.ms, &key);
        if (w) break;
        TVxmFrameData fd{};
        fd.m_pbyFrame = buf.data();
        w = d.ReadFrame(r.object, r.stream, &fd, static_cast<u32>(buf.size()));
        if (w) break;
        r.key = key != 0;
        r.data.assign(buf.begin(), buf.begin() + fd.m_dwFrameSize);
        out.push_back(std::move(r));
    }
    if (pwEnd) *pwEnd = w;
    // The data object is reset while the FILE it was given is still open.
    d.Reset();
    std::fclose(f);
    return out;
}

// A sample to record.
struct TSample {
    u8 stream;
    Bytes data;
    bool key;
    u32 ms;
    u32 duration = 0;
};

// The first 4 bytes of code become the compression field, so code needs at least 4 bytes, for
// example "VXH4".
inline TVxmStreamProperty VideoStream(u8 number, const char* code, u32 w, u32 h) {
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_VIDEO;
    t.m_byStreamNumber = number;
    t.m_dwBitrate = 2000000;
    auto& v = t.m_tVideo;
    v.m_dwEncodedWidth = v.m_dwImageWidth = w;
    v.m_dwEncodedHeight = v.m_dwImageHeight = h;
    v.m_wFormatDataSize = 40;
    v.m_dwHeaderSize = 40;
    v.m_wPlanes = 1;
    v.m_wBitsPerPixel = 24;
    std::memcpy(&v.m_dwCompression, code, 4);
    return t;
}

// Tag 6 derives byte rate and block align from the format. For example, 8000 Hz mono gives 8000
// bytes a second and align 1. Every other tag gets 16000 and 1. Codec data is set only when
// pConfig holds bytes, and it points into pConfig, so pConfig must outlive the record.
inline TVxmStreamProperty AudioStream(u8 number, u16 tag, u32 rate, u16 channels, u16 bits, Bytes* pConfig) {
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_AUDIO;
    t.m_byStreamNumber = number;
    t.m_dwBitrate = 128000;
    auto& a = t.m_tAudio;
    a.m_wFormatTag = tag;
    a.m_wChannels = channels;
    a.m_dwSamplesPerSec = rate;
    a.m_dwAvgBytesPerSec = tag == 6 ? rate * channels : 16000;
    a.m_wBlockAlign = static_cast<u16>(tag == 6 ? channels : 1);
    a.m_wBitsPerSample = bits;
    if (pConfig && !pConfig->empty()) {
        a.m_wCodecDataSize = static_cast<u16>(pConfig->size());
        a.m_pbyCodecData = pConfig->data();
    }
    return t;
}

// Open (with the record header when given), BeginWriting, the streams, the
// samples, EndWriting (unless bEnd is false) and Close.
inline void Record(const std::string& path, std::vector<TVxmStreamProperty> streams,
                   const std::vector<TSample>& samples, TQejFileHeader* pRecord = nullptr, bool bEnd = true) {
    // ASSERT_* in a void helper returns only from the helper. The failure still marks the test,
    // but the caller's code goes on running.
    CVxvASFFileWriter w;
    IVxmFileWriter& iw = w;
    ASSERT_EQ(iw.Open(path.c_str(), pRecord, 0), 0);
    ASSERT_EQ(iw.BeginWriting(), 0);
    for (TVxmStreamProperty& t : streams) ASSERT_EQ(iw.AddStream(&t), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        const TSample& s = samples[i];
        ASSERT_EQ(iw.WriteSample(s.stream, s.data.data(), static_cast<u32>(s.data.size()), s.key, s.ms, s.duration,
                                 nullptr),
                  0)
            << i;
    }
    // With bEnd false, EndWriting is skipped and the file is left as an unfinished recording.
    if (bEnd) {
        ASSERT_EQ(iw.EndWriting(), 0);
    }
    ASSERT_EQ(iw.Close(), 0);
}

// The header length is 12 plus the extension, so 8 gives 20, where the ASF header then begins.
// Extension bytes count up from 0xA0 and stop at the array's size.
inline TQejFileHeader RecordHeader(u16 wExtension) {
    TQejFileHeader h{};
    std::memcpy(h.m_achMagic, "QEJF", 4);
    h.m_wVersion = 1;
    h.m_wExtensionLength = wExtension;
    h.m_wHeaderLength = static_cast<u16>(12 + wExtension);
    h.m_wDecoderId = 3;
    for (u16 i = 0; i < wExtension && i < sizeof h.m_abyExtension; ++i) h.m_abyExtension[i] = static_cast<u8>(0xA0 + i);
    return h;
}

}  // namespace asftest
