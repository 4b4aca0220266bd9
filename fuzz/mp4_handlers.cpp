// The MP4 writer's byte-stream and MPEG-4 Visual handlers over arbitrary
// samples: each sample converted into a chunk in memory, then the handler's
// sample entry built from the parameter sets or the header it kept.
// Input: one byte choosing the handler (H.264, H.265, SVAC, MPEG-4 Visual),
// then samples, each a big-endian 16-bit length and its bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "mp4handlers.h"
#include "mp4layout.h"
#include "zep/zeplog.h"

namespace {

// A box-tree root in memory.
class CMemSink final : public IWriterAtom {
public:
    u64 Length() const override { return m_bytes.size(); }
    void RaiseLength(u64 v) override {
        if (v > m_bytes.size()) m_bytes.resize(v, 0);
    }
    u64 Position() const override { return 0; }
    int Replace(u64 off, const void* p, u32 n) override {
        if (off + n > m_bytes.size()) __builtin_trap();
        std::memcpy(m_bytes.data() + off, p, n);
        return 0;
    }
    int Write(const void* p, u32 n) override {
        const u8* b = static_cast<const u8*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
        return 0;
    }
    int Open(const char*) override { return 0; }
    int SeekToMoovBegin(u64) override { return 0; }
    int Close() override { return 0; }
    int Flush() override { return 0; }
    int ResetLength() override { return 0; }

    std::vector<u8> m_bytes;
};

// Boxes that follow each other exactly over [begin, end).
void CheckBoxes(const std::vector<u8>& b, size_t begin, size_t end) {
    size_t i = begin;
    while (i < end) {
        if (i + 8 > end) __builtin_trap();
        const u32 n = Mp4Be32(b.data() + i);
        if (n < 8 || i + n > end) __builtin_trap();
        i += n;
    }
}

TVxmStreamProperty Stream(u8 byKind) {
    static const char* const kCodes[] = {"VXH4", "VXH5", "SVAC", "VXM4"};
    const char* c = kCodes[byKind % 4];
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_VIDEO;
    t.m_byStreamNumber = 1;
    t.m_tVideo.m_dwImageWidth = 1920;
    t.m_tVideo.m_dwImageHeight = 1080;
    t.m_tVideo.m_dwCompression = static_cast<u32>(static_cast<u8>(c[0])) | static_cast<u32>(static_cast<u8>(c[1])) << 8 |
                                 static_cast<u32>(static_cast<u8>(c[2])) << 16 |
                                 static_cast<u32>(static_cast<u8>(c[3])) << 24;
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    const std::unique_ptr<IWriteTypeHandler> h = CreateWriteHandler(Stream(data[0]));
    if (!h) __builtin_trap();
    size_t i = 1;
    while (i + 2 <= size) {
        const size_t n = std::min<size_t>(Mp4Be16(data + i), size - i - 2);
        const u8* p = data + i + 2;
        i += 2 + n;
        u32 dwMeasured = 0;
        const int nMeasure = h->MeasureSample(p, static_cast<u32>(n), &dwMeasured);
        CMemSink mdat;
        u32 dwWritten = 0;
        const int nWrite = h->WriteSample(mdat, p, static_cast<u32>(n), &dwWritten);
        // Measuring and writing agree, and the handler reports what it wrote.
        if (nWrite != nMeasure || dwWritten != mdat.m_bytes.size()) __builtin_trap();
        if (nWrite == 0 && dwMeasured != dwWritten) __builtin_trap();
        // A byte stream comes out as whole length-prefixed units.
        if (nWrite == 0 && h->GetSampleDuration() == 0) {
            for (size_t k = 0; k < mdat.m_bytes.size();) {
                if (k + 4 > mdat.m_bytes.size()) __builtin_trap();
                k += 4 + static_cast<size_t>(Mp4Be32(mdat.m_bytes.data() + k));
                if (k > mdat.m_bytes.size()) __builtin_trap();
            }
        }
    }
    CMemSink stsd;
    if (h->WriteSampleEntry(stsd, 1, 1, h->GetTimeScale()) != 0) __builtin_trap();
    // One entry: its fields, then whole boxes to its end.
    CheckBoxes(stsd.m_bytes, 0, stsd.m_bytes.size());
    if (stsd.m_bytes.size() < 8 + 78 || Mp4Be32(stsd.m_bytes.data()) != stsd.m_bytes.size()) __builtin_trap();
    CheckBoxes(stsd.m_bytes, 8 + 78, stsd.m_bytes.size());
    return 0;
}
