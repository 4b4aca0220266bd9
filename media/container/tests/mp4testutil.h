#pragma once
// Helpers of the MP4 tests: boxes made by hand, files in a test folder, and a
// box-tree parent in memory that records every write it gets.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "mp4layout.h"
#include "mp4readermovie.h"
#include "mp4sideindex.h"
#include "mp4writehandler.h"
#include "mp4writeratom.h"

namespace mp4test {

using Bytes = std::vector<u8>;

inline void Put32(Bytes& b, u32 v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<u8>(v >> s));
}
inline void Put64(Bytes& b, u64 v) {
    Put32(b, static_cast<u32>(v >> 32));
    Put32(b, static_cast<u32>(v));
}
inline void PutText(Bytes& b, const char* sz) { b.insert(b.end(), sz, sz + std::strlen(sz)); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The moov a repair builds from a side index journal's bytes (samples up to
// mediaEnd); empty without a committed sample. *pBatches: batches applied.
inline Bytes JournalMoov(const Bytes& journal, u64 mediaEnd = ~0ull, u32* pBatches = nullptr) {
    TSideIndex index;
    Mp4ReadSideIndex(journal, mediaEnd, index);
    if (pBatches) *pBatches = index.dwBatches;
    CWriterBytes out;
    if (index.qwSamples == 0 || Mp4SideIndexMoov(index, out) != 0) return {};
    return out.Bytes();
}

// A box with a 32-bit size.
inline Bytes Box(const char* type, const Bytes& payload) {
    Bytes b;
    Put32(b, static_cast<u32>(payload.size() + 8));
    PutText(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// A box with size field 1 and a 64-bit size.
inline Bytes LargeBox(const char* type, const Bytes& payload) {
    Bytes b;
    Put32(b, 1);
    PutText(b, type);
    Put64(b, payload.size() + 16);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// A box header with a size field of the caller's choice.
inline Bytes RawBox(u32 size, const char* type, const Bytes& payload) {
    Bytes b;
    Put32(b, size);
    PutText(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// mvhd of version 0 or 1 with the fields the reader takes.
inline Bytes Mvhd(int version, u64 creation, u32 timescale, u64 duration) {
    Bytes p;
    Put32(p, static_cast<u32>(version) << 24);
    if (version == 1) {
        Put64(p, creation);
        Put64(p, 0);
        Put32(p, timescale);
        Put64(p, duration);
    } else {
        Put32(p, static_cast<u32>(creation));
        Put32(p, 0);
        Put32(p, timescale);
        Put32(p, static_cast<u32>(duration));
    }
    p.resize(version == 1 ? mp4::kMvhdPayloadV1 : mp4::kMvhdPayloadV0, 0);
    return Box("mvhd", p);
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
inline void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A folder of its own for one test program, made when first used and
// removed at exit (a child process started from the program makes none).
class CTempDir {
public:
    CTempDir() = default;
    ~CTempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const {
        if (m_path.empty()) {
            char sz[] = "/tmp/vxmmp4test.XXXXXX";
            if (::mkdtemp(sz)) m_path = sz;
        }
        return m_path;
    }
    std::string operator/(const std::string& name) const { return Path() + "/" + name; }

private:
    mutable std::string m_path;
};

// A box found in a byte image: its header's offset and its whole size.
struct TBoxRef {
    size_t off = 0, size = 0;
    bool ok = false;
    size_t end() const { return off + size; }
    size_t payload() const { return off + 8; }
};
// The nth box of a type among the boxes that follow each other in [begin, end).
inline TBoxRef FindBox(const Bytes& b, size_t begin, size_t end, const char* type, int nth = 0) {
    size_t i = begin;
    while (i + 8 <= end && i + 8 <= b.size()) {
        const size_t n = Mp4Be32(b.data() + i);
        if (n < 8 || i + n > end) break;
        if (std::memcmp(b.data() + i + 4, type, 4) == 0 && nth-- == 0) return {i, n, true};
        i += n;
    }
    return {};
}
// A box by its path from the top level, each step in its parent's payload.
inline TBoxRef FindPath(const Bytes& b, std::initializer_list<const char*> path, size_t top = 0) {
    TBoxRef r{top, b.size() - top, true};
    size_t begin = top;
    for (const char* t : path) {
        r = FindBox(b, begin, r.ok && begin != top ? r.end() : b.size(), t);
        if (!r.ok) return r;
        begin = r.payload();
    }
    return r;
}

// A box by its path below a box already found.
inline TBoxRef FindIn(const Bytes& b, TBoxRef parent, std::initializer_list<const char*> path) {
    for (const char* t : path) {
        if (!parent.ok) return parent;
        parent = FindBox(b, parent.payload(), parent.end(), t);
    }
    return parent;
}

// A root of a box tree in memory: appends, patches, and the size of every
// write it received.
class CMemWriter final : public IWriterAtom {
public:
    u64 Length() const override { return m_bytes.size(); }
    void RaiseLength(u64 v) override {
        if (v > m_bytes.size()) m_bytes.resize(v, 0);
    }
    u64 Position() const override { return 0; }
    int Replace(u64 off, const void* p, u32 n) override {
        if (off + n > m_bytes.size()) return FILEIO_ERR_WRITE;
        std::memcpy(m_bytes.data() + off, p, n);
        return 0;
    }
    int Write(const void* p, u32 n) override {
        m_writes.push_back(n);
        const u8* b = static_cast<const u8*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
        return m_nFail;
    }
    int Open(const char*) override { return 0; }
    int SeekToMoovBegin(u64) override { return 0; }
    int Close() override { return 0; }
    int Flush() override { return 0; }
    int ResetLength() override { return 0; }

    Bytes m_bytes;
    std::vector<u32> m_writes;
    int m_nFail = 0;  // what every write answers
};

// A file read as a box tree: its root box (type 0, children from dwStart).
class CTreeFile {
public:
    // Writes the bytes to the path first unless they are null; the root, or
    // null when the file cannot be opened.
    CReaderAtom* Open(const std::string& path, const Bytes* pBytes = nullptr, u32 dwStart = 0) {
        if (pBytes) WriteFile(path, *pBytes);
        if (m_file.Open(path.c_str()) != 0) return nullptr;
        m_pRoot = std::make_unique<CReaderAtom>(&m_file, 0, m_file.GetSize(), dwStart, 0);
        return m_pRoot.get();
    }
    CReaderFile& File() { return m_file; }

private:
    CReaderFile m_file;
    std::unique_ptr<CReaderAtom> m_pRoot;  // after the file: freed first
};

// The sample entry of a track of an MP4 file, header included; empty when
// the file has none.
inline Bytes SampleEntryOf(const std::string& path, u32 dwTrack = 0) {
    CReaderMovie movie;
    if (movie.Open(path.c_str()) != 0 || movie.GetTrakBoxes().size() <= dwTrack) return {};
    CReaderAtom* stsd = movie.GetTrakBoxes()[dwTrack];
    for (u32 t : {Mp4BoxType("mdia"), Mp4BoxType("minf"), Mp4BoxType("stbl"), Mp4BoxType("stsd")})
        stsd = stsd ? stsd->FindChild(t) : nullptr;
    if (!stsd) return {};
    stsd->ParseChildren(stsd->GetHeaderSize() + 8);
    CReaderAtom* entry = stsd->GetChild(0);
    if (!entry) return {};
    Bytes b(entry->GetSize());
    if (entry->Read(0, static_cast<u32>(b.size()), b.data()) != 0) return {};
    return b;
}

// A track handler whose sample entry is taken whole from another file;
// samples are written as they come.
class CCopiedEntryHandler final : public IWriteTypeHandler {
public:
    CCopiedEntryHandler(Bytes entry, bool bVideo, u32 dwScale, u32 w = 0, u32 h = 0)
        : m_entry(std::move(entry)), m_bVideo(bVideo), m_dwScale(dwScale), m_w(w), m_h(h) {}
    u32 GetHandlerType() const override { return m_bVideo ? Mp4BoxType("vide") : Mp4BoxType("soun"); }
    int AddTrakBoxes(IWriterAtom&) override { return 0; }
    bool IsVideo() const override { return m_bVideo; }
    bool IsAudio() const override { return !m_bVideo; }
    int WriteSampleEntry(IWriterAtom& stsd, u16, u16, u32) override {
        return stsd.Write(m_entry.data(), static_cast<u32>(m_entry.size()));
    }
    u32 GetTimeScale() const override { return m_dwScale; }
    u32 GetWidth() const override { return m_w; }
    u32 GetHeight() const override { return m_h; }
    int WriteSample(IWriterAtom& mdat, const u8* p, u32 n, u32* pdw) override {
        *pdw = n;
        return mdat.Write(p, n);
    }

private:
    Bytes m_entry;
    bool m_bVideo;
    u32 m_dwScale, m_w, m_h;
};

// The 320x240 H.264 video stream the recording tests write.
inline TVxmStreamProperty H264Stream320x240(u8 byStreamNumber) {
    TVxmStreamProperty v{};
    v.m_wStreamType = VXM_STREAM_VIDEO;
    v.m_byStreamNumber = byStreamNumber;
    v.m_tVideo.m_dwImageWidth = 320;
    v.m_tVideo.m_dwImageHeight = 240;
    v.m_tVideo.m_dwCompression = VxmFourCC("VXH4");
    return v;
}

}  // namespace mp4test
