// The MP4 reader's box tree and movie on hand-made files: header forms,
// broken sizes, the loading and sharing of box bytes, and the movie header.
#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4readermovie.h"
#include "mp4testutil.h"

using namespace mp4test;

namespace {

// Every file these tests write lives in this one directory. Cases reuse file names.
CTempDir g_readerDir;

// One child as the tree reports it: type text, offset, total size including the header, and header
// size. The defaulted == lets whole lists be compared, and PrintTo makes gtest print a mismatch as
// type@offset+size/header.
struct TChild {
    std::string type;
    u64 offset;
    u64 size;
    u32 header;
    bool operator==(const TChild&) const = default;
    friend void PrintTo(const TChild& c, std::ostream* os) {
        *os << c.type << "@" << c.offset << "+" << c.size << "/" << c.header;
    }
};

// Turns a big-endian four-character type back into text, high byte first, so 0x66747970 becomes
// "ftyp".
std::string TypeText(u32 t) {
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>(t >> sh);
    return s;
}

// Lists only the children already parsed; it parses none itself.
std::vector<TChild> ChildrenOf(CReaderAtom& atom) {
    std::vector<TChild> out;
    for (u32 i = 0; i < atom.GetChildCount(); ++i) {
        CReaderAtom* c = atom.GetChild(i);
        out.push_back({TypeText(c->GetType()), c->GetOffset(), c->GetSize(), c->GetHeaderSize()});
    }
    return out;
}

// The root children of a file, parsed from qwStart.
std::vector<TChild> RootChildren(const Bytes& file, u32 dwStart = 0) {
    CTreeFile tree;
    // A failed open is recorded by the expectation, and an empty list is returned.
    CReaderAtom* root = tree.Open(g_readerDir / "tree.bin", &file, dwStart);
    EXPECT_TRUE(root);
    return root ? ChildrenOf(*root) : std::vector<TChild>{};
}

Bytes Payload(size_t n, u8 fill = 0xAB) { return Bytes(n, fill); }

TEST(Mp4BoxTree, ChildHeadersAndBrokenSizes) {
    const Bytes ftyp(mp4::kFtyp, mp4::kFtyp + sizeof mp4::kFtyp);
    const Bytes uuid = Box("uuid", Payload(16 + 4));
    struct TCase {
        const char* name;
        Bytes file;
        std::vector<TChild> want;
    };
    // Sizes: ftyp is 24 bytes, and free with 3 payload bytes is 11. A 64-bit box has a 16-byte
    // header, so 5 payload bytes make 21. Size 0 takes the rest of the file, 8 + 40 = 48. A uuid
    // header is 24 bytes, 8 plus the 16-byte extended type. In the broken cases the scan stops at
    // the first bad box: boxes before it stay, and the box after it is never listed.
    const std::vector<TCase> cases = {
        {"plain", Cat({ftyp, Box("free", Payload(3))}), {{"ftyp", 0, 24, 8}, {"free", 24, 11, 8}}},
        {"64-bit size", Cat({LargeBox("mdat", Payload(5)), Box("free", {})}), {{"mdat", 0, 21, 16}, {"free", 21, 8, 8}}},
        {"size 0 runs to the end", Cat({ftyp, RawBox(0, "mdat", Payload(40))}), {{"ftyp", 0, 24, 8}, {"mdat", 24, 48, 8}}},
        {"uuid header", Cat({uuid, Box("free", {})}), {{"uuid", 0, 28, 24}, {"free", 28, 8, 8}}},
        {"end past the parent", Cat({ftyp, RawBox(100, "free", Payload(10)), Box("skip", {})}), {{"ftyp", 0, 24, 8}}},
        {"64-bit end past the parent", Cat({ftyp, [] {
                                                Bytes b = LargeBox("mdat", Payload(4));
                                                // Byte 15 is the low byte of the 64-bit size.
                                                // Setting it to 64 runs past the 20 bytes the file
                                                // holds.
                                                b[15] = 0x40;  // 64 bytes
                                                return b;
                                            }()}),
         {{"ftyp", 0, 24, 8}}},
        {"negative 64-bit size", Cat({[] {
                                          Bytes b = LargeBox("mdat", Payload(4));
                                          // Byte 8 is the top byte of the 64-bit size; its high
                                          // bit makes the size negative as a signed value.
                                          b[8] = 0x80;
                                          return b;
                                      }()}),
         {}},
        {"size 2", Cat({ftyp, RawBox(2, "free", Payload(16)), Box("skip", {})}), {{"ftyp", 0, 24, 8}}},
        {"size 7", Cat({RawBox(7, "free", Payload(16)), Box("skip", {})}), {}},
        {"64-bit size 15", Cat({ftyp, [] {
                                    Bytes b = LargeBox("mdat", Payload(8));
                                    // 15 is below the 16-byte header of a 64-bit box.
                                    b[15] = 15;
                                    return b;
                                }()}),
         {{"ftyp", 0, 24, 8}}},
        {"uuid of 20 bytes", Cat({RawBox(20, "uuid", Payload(16)), Box("skip", {})}), {}},
        {"header cut off", Cat({ftyp, Bytes{0, 0, 0, 8, 'f'}}), {{"ftyp", 0, 24, 8}}},
        {"64-bit header cut off", Cat({ftyp, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}}), {{"ftyp", 0, 24, 8}}},
        {"empty file", {}, {}},
    };
    for (const TCase& c : cases) EXPECT_EQ(RootChildren(c.file), c.want) << c.name;
}

TEST(Mp4BoxTree, VendorHeaderStartsTheChildrenAtNine) {
    Bytes file;
    PutText(file, mp4::kVendorHeader);
    file = Cat({file, Bytes(mp4::kFtyp, mp4::kFtyp + sizeof mp4::kFtyp), Box("mdat", Payload(4))});
    // Children start after the vendor header, so ftyp is at 9 and mdat at 9 + 24 = 33.
    EXPECT_EQ(RootChildren(file, mp4::kVendorHeaderSize),
              (std::vector<TChild>{{"ftyp", 9, 24, 8}, {"mdat", 33, 12, 8}}));
}

TEST(Mp4BoxTree, GrandchildrenAndStartPastOwnFields) {
    // An stsd-like box: 8 bytes of its own before its entries.
    const Bytes entries = Cat({Box("avc1", Payload(10)), Box("mp4a", Payload(2))});
    // Version and flags, then an entry count of 2: the 8 bytes stsd owns before its entries.
    Bytes stsdPayload = {0, 0, 0, 0, 0, 0, 0, 2};
    stsdPayload.insert(stsdPayload.end(), entries.begin(), entries.end());
    const Bytes file = Box("moov", Cat({Box("mvhd", Payload(4)), Box("stsd", stsdPayload)}));
    CTreeFile tree;
    CReaderAtom* root = tree.Open(g_readerDir / "nested.bin", &file);
    ASSERT_TRUE(root);
    CReaderAtom* moov = root->FindChild(Mp4BoxType("moov"));
    ASSERT_TRUE(moov);
    // Child offsets count from the start of the parent box. moov is at 0, so mvhd is at 8 and stsd
    // at 8 + 12 = 20.
    EXPECT_EQ(ChildrenOf(*moov), (std::vector<TChild>{{"mvhd", 8, 12, 8}, {"stsd", 20, 44, 8}}));
    CReaderAtom* stsd = moov->FindChild(Mp4BoxType("stsd"));
    // Starting at 16 passes stsd's 8-byte header and its 8 own bytes. That puts avc1 at 16 within
    // stsd (18 bytes long) and mp4a at 16 + 18 = 34.
    stsd->ParseChildren(16);
    EXPECT_EQ(ChildrenOf(*stsd), (std::vector<TChild>{{"avc1", 16, 18, 8}, {"mp4a", 34, 10, 8}}));
    // A second parse keeps the first list.
    stsd->ParseChildren(8);
    EXPECT_EQ(stsd->GetChildCount(), 2u);
    // An index past the list and a missing type both give null.
    EXPECT_EQ(moov->GetChild(2), nullptr);
    EXPECT_EQ(moov->FindChild(Mp4BoxType("trak")), nullptr);
}

TEST(Mp4BoxTree, LoadedBytesAreSharedAndReleased) {
    Bytes mvhdPayload(20);
    for (size_t i = 0; i < mvhdPayload.size(); ++i) mvhdPayload[i] = static_cast<u8>(i);
    const Bytes moovBytes = Box("moov", Cat({Box("mvhd", mvhdPayload), Box("trak", Box("tkhd", Payload(6, 7)))}));
    const Bytes file = Cat({Box("ftyp", Payload(8)), moovBytes});
    const std::string path = g_readerDir / "load.bin";
    CTreeFile tree;
    CReaderAtom* root = tree.Open(path, &file);
    ASSERT_TRUE(root);
    CReaderAtom* moov = root->FindChild(Mp4BoxType("moov"));
    CReaderAtom* mvhd = moov->FindChild(Mp4BoxType("mvhd"));
    CReaderAtom* tkhd = moov->FindChild(Mp4BoxType("trak"))->FindChild(Mp4BoxType("tkhd"));
    ASSERT_TRUE(mvhd && tkhd);

    // Alone, a box reads its own bytes from the file.
    const u8* pMvhd = mvhd->GetData();
    ASSERT_TRUE(pMvhd);
    EXPECT_TRUE(mvhd->IsLoaded());
    // Loading mvhd on its own reads just its 28 bytes and leaves moov unloaded.
    EXPECT_FALSE(moov->IsLoaded());
    EXPECT_EQ(Bytes(pMvhd, pMvhd + mvhd->GetSize()), Box("mvhd", mvhdPayload));
    mvhd->ReleaseData();
    EXPECT_FALSE(mvhd->IsLoaded());

    // Under a loaded ancestor, a box points into the ancestor's bytes, even
    // after the ancestor's own user lets go.
    const u8* pMoov = moov->GetData();
    ASSERT_TRUE(pMoov);
    EXPECT_EQ(Bytes(pMoov, pMoov + moov->GetSize()), moovBytes);
    EXPECT_TRUE(tkhd->IsLoaded());
    const u8* pTkhd = tkhd->GetData();
    // tkhd sits 44 bytes into moov: moov's 8-byte header, mvhd's 28 bytes, then trak's 8-byte
    // header.
    EXPECT_EQ(pTkhd, pMoov + 8 + 28 + 8);
    EXPECT_EQ(tkhd->GetData(), pTkhd);  // a second user
    // The two GetData calls gave tkhd two users. Releasing moov therefore leaves tkhd's bytes
    // readable (pTkhd[8] is still 7), and tkhd needs two releases before it unloads.
    moov->ReleaseData();
    EXPECT_FALSE(moov->IsLoaded());
    EXPECT_TRUE(tkhd->IsLoaded());
    EXPECT_EQ(pTkhd[8], 7);
    tkhd->ReleaseData();
    EXPECT_TRUE(tkhd->IsLoaded());
    tkhd->ReleaseData();
    EXPECT_FALSE(tkhd->IsLoaded());
    tkhd->ReleaseData();  // one too many changes nothing

    // Reads: from memory while loaded (the file may change meanwhile),
    // through the parents otherwise; never past the box.
    u8 by[4];
    ASSERT_TRUE(moov->GetData());
    // Truncating the file shows that the next read is served from moov's loaded bytes. Offset 8 of
    // mvhd is its first payload byte, 0.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    EXPECT_EQ(mvhd->Read(8, 4, by), 0);
    EXPECT_EQ(Bytes(by, by + 4), (Bytes{0, 1, 2, 3}));
    moov->ReleaseData();
    // With moov released, the read goes to the file, which is now empty.
    EXPECT_EQ(mvhd->Read(8, 4, by), FILEIO_ERR_EOF);  // the file is empty now
    // 25 + 4 = 29 exceeds mvhd's 28 bytes.
    EXPECT_EQ(mvhd->Read(25, 4, by), FILEIO_ERR_EOF);
    // With offset ~0 the end offset would wrap round to 3; the read is still refused.
    EXPECT_EQ(mvhd->Read(~0ull, 4, by), FILEIO_ERR_EOF);
}

TEST(Mp4BoxTree, OffsetsPastFourGiB) {
    // A sparse file: a 64-bit mdat of 5 GiB, then moov.
    const u64 qwMdat = 5ull << 30;
    const std::string path = g_readerDir / "big.bin";
    Bytes head = Box("ftyp", Payload(8));
    // ftyp takes 16 bytes. Then come a size field of 1, the type and a 64-bit size of 5 GiB
    // including the header, so moov starts at 16 + 5 GiB.
    Put32(head, 1);
    PutText(head, "mdat");
    Put64(head, qwMdat);
    WriteFile(path, head);
    const Bytes moov = Box("moov", Mvhd(0, 5, 1000, 300000));
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Writing past the end of the file leaves a hole that reads back as zeros.
        ASSERT_EQ(::pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(16 + qwMdat)), static_cast<ssize_t>(moov.size()));
        ::close(fd);
    }
    CReaderMovie movie;
    ASSERT_EQ(movie.Open(path.c_str()), 0);
    EXPECT_EQ(movie.GetFileLength(), 16 + qwMdat + moov.size());
    EXPECT_EQ(movie.GetMoov()->GetOffset(), 16 + qwMdat);
    // 300000 units at scale 1000 is 300 s, or 3,000,000,000 units of 100 ns, which is above 32
    // bits.
    EXPECT_EQ(movie.GetDuration100ns(), 3000000000ull);
    CReaderAtom* mdat = movie.GetRoot()->FindChild(Mp4BoxType("mdat"));
    ASSERT_TRUE(mdat);
    EXPECT_EQ(mdat->GetData(), nullptr);  // 2 GiB or more is never loaded
    EXPECT_FALSE(mdat->IsLoaded());
    u8 by[8];
    // The offset is within mdat: the last 8 bytes of the 5 GiB box, read from the hole past 4 GiB.
    EXPECT_EQ(mdat->Read(qwMdat - 8, 8, by), 0);
    EXPECT_EQ(Bytes(by, by + 8), (Bytes(8, 0)));
}

// ---- the movie ----

std::string MovieFile(const std::string& name, const Bytes& bytes) {
    // Writes the bytes into the shared directory. Cases reuse a name, each writing the file again.
    const std::string path = g_readerDir / name;
    WriteFile(path, bytes);
    return path;
}

// A cprt box: version and flags 0, the 16-bit value 0x55C4, then the text and a terminating NUL.
// The text thus starts 6 bytes into the payload.
Bytes Cprt(const char* text) {
    Bytes p = {0, 0, 0, 0, 0x55, 0xC4};
    PutText(p, text);
    p.push_back(0);
    return Box("cprt", p);
}

TEST(Mp4Movie, HeaderOfBothVersions) {
    struct TCase {
        const char* name;
        Bytes mvhd;
        u64 creation;
        u32 scale;
        u64 duration;
        u64 duration100ns;
    };
    // v0: 900000 / 90000 = 10 s = 100,000,000 units of 100 ns. A v0 duration of 0xFFFFFFFF widens
    // as a signed value to all ones, and its 100 ns value stays all ones. 2^62 / 3 seconds cannot
    // fit in 64 bits of 100 ns units, so it saturates. 90000 << 32 at scale 90000 is 2^32 s, or
    // 10,000,000 << 32, which fits.
    const std::vector<TCase> cases = {
        {"v0", Mvhd(0, 3700000000u, 90000, 900000), 3700000000u, 90000, 900000, 100000000},
        {"v1", Mvhd(1, 0x123456789ull, 1000, 0x300000000ull), 0x123456789ull, 1000, 0x300000000ull,
         0x300000000ull * 10000},
        {"v0 duration widened with its sign", Mvhd(0, 1, 600, 0xFFFFFFFF), 1, 600, ~0ull, ~0ull},
        {"v1 product past 64 bits saturates", Mvhd(1, 1, 3, 1ull << 62), 1, 3, 1ull << 62, ~0ull},
        {"v1 large duration in range", Mvhd(1, 1, 90000, 90000ull << 32), 1, 90000, 90000ull << 32,
         10000000ull << 32},
    };
    for (const TCase& c : cases) {
        const std::string path = MovieFile("mvhd.mp4", Cat({Box("ftyp", Payload(8)), Box("moov", c.mvhd)}));
        CReaderMovie movie;
        ASSERT_EQ(movie.Open(path.c_str()), 0) << c.name;
        EXPECT_EQ(movie.GetCreationTime(), c.creation) << c.name;
        EXPECT_EQ(movie.GetTimeScale(), c.scale) << c.name;
        EXPECT_EQ(movie.GetDuration(), c.duration) << c.name;
        EXPECT_EQ(movie.GetDuration100ns(), c.duration100ns) << c.name;
        // These files hold neither udta nor trak, so the mark is 0 and the trak list is empty.
        EXPECT_EQ(movie.GetCprtMark(), 0u) << c.name;
        EXPECT_TRUE(movie.GetTrakBoxes().empty()) << c.name;
    }
}

TEST(Mp4Movie, RefusedFiles) {
    Bytes shortV0 = Mvhd(0, 1, 1000, 5);
    // A v0 mvhd body needs 20 bytes: version and flags, creation, modification, scale and
    // duration, 4 bytes each, so 19 is one short. Only the size's low byte is patched, which is
    // enough below 256.
    shortV0.resize(8 + 19);
    shortV0[3] = static_cast<u8>(shortV0.size());
    Bytes shortV1 = Mvhd(1, 1, 1000, 5);
    // A v1 body needs 4 + 8 + 8 + 4 + 8 = 32 bytes, so 31 is one short.
    shortV1.resize(8 + 31);
    shortV1[3] = static_cast<u8>(shortV1.size());
    struct TCase {
        const char* name;
        Bytes file;
        u16 code;
    };
    // In the last case a size of 4 is below the 8-byte header, so the scan stops before moov is
    // ever seen.
    const std::vector<TCase> cases = {
        {"no moov", Cat({Box("ftyp", Payload(8)), Box("mdat", Payload(8))}), MP4_READ_ERR_FORMAT},
        {"moov without mvhd", Box("moov", Box("trak", {})), MP4_READ_ERR_FORMAT},
        {"empty mvhd", Box("moov", Box("mvhd", {})), MP4_READ_ERR_FORMAT},
        {"short v0 mvhd", Box("moov", shortV0), MP4_READ_ERR_FORMAT},
        {"short v1 mvhd", Box("moov", shortV1), MP4_READ_ERR_FORMAT},
        {"time scale 0", Box("moov", Mvhd(0, 1, 0, 5)), MP4_READ_ERR_FORMAT},
        {"empty file", {}, MP4_READ_ERR_FORMAT},
        {"moov behind a broken box", Cat({RawBox(4, "free", Payload(4)), Box("moov", Mvhd(0, 1, 1000, 5))}),
         MP4_READ_ERR_FORMAT},
    };
    for (const TCase& c : cases) {
        CReaderMovie movie;
        EXPECT_EQ(movie.Open(MovieFile("bad.mp4", c.file).c_str()), c.code) << c.name;
        // A refused file leaves the movie closed, with no root.
        EXPECT_FALSE(movie.IsOpen()) << c.name;
        EXPECT_EQ(movie.GetRoot(), nullptr) << c.name;
    }
    CReaderMovie movie;
    // A missing path and a null path both fail with MP4_READ_ERR_OPEN.
    EXPECT_EQ(movie.Open((g_readerDir / "missing.mp4").c_str()), MP4_READ_ERR_OPEN);
    EXPECT_EQ(movie.Open(nullptr), MP4_READ_ERR_OPEN);
}

TEST(Mp4Movie, VendorHeaderTraksAndMark) {
    Bytes file;
    PutText(file, mp4::kVendorHeader);
    const Bytes moov = Box("moov", Cat({Mvhd(0, 9, 90000, 180000), Box("iods", Payload(16)), Box("trak", Payload(4, 1)),
                                        Box("free", {}), Box("trak", Payload(4, 2)), Box("trak", Payload(4, 3)),
                                        Box("udta", Cat({Cprt("varonix"), Box("hnti", {})}))}));
    file = Cat({file, Bytes(mp4::kFtyp, mp4::kFtyp + sizeof mp4::kFtyp), Box("mdat", Payload(100)), moov});
    const std::string path = MovieFile("vendor.mp4", file);
    CReaderMovie movie;
    ASSERT_EQ(movie.Open(path.c_str()), 0);
    EXPECT_EQ(movie.GetRoot()->GetHeaderSize(), mp4::kVendorHeaderSize);
    // moov follows the 9-byte vendor header, the 24-byte ftyp and the 108-byte mdat.
    EXPECT_EQ(movie.GetMoov()->GetOffset(), 9u + 24 + 108);
    ASSERT_EQ(movie.GetTrakBoxes().size(), 3u);
    for (u8 i = 0; i < 3; ++i) {
        u8 by = 0;
        // Traks come back in file order, with free and the other boxes between them skipped.
        // Offset 8 is each trak's first payload byte: 1, 2 and 3.
        EXPECT_EQ(movie.GetTrakBoxes()[i]->Read(8, 1, &by), 0);
        EXPECT_EQ(by, i + 1);
    }
    EXPECT_EQ(movie.GetCprtMark(), 1u);
    // 180000 / 90000 = 2 s, which is 20,000,000 units of 100 ns.
    EXPECT_EQ(movie.GetDuration100ns(), 20000000u);
    // An open movie stays as it is.
    EXPECT_EQ(movie.Open((g_readerDir / "missing.mp4").c_str()), 0);
    EXPECT_EQ(movie.GetTrakBoxes().size(), 3u);
    movie.Close();
    EXPECT_FALSE(movie.IsOpen());
    EXPECT_TRUE(movie.GetTrakBoxes().empty());
}

TEST(Mp4Movie, MakerMarkNeedsItsPlace) {
    struct TCase {
        const char* name;
        Bytes udta;
        u32 mark;
    };
    // The mark is set only when the full maker text sits 6 bytes into a cprt payload and that cprt
    // is inside udta. In the cut-short case the text stops before its last letter and the NUL. In
    // the one-byte-early case the 0x55C4 value has lost a byte, so the text starts at 5.
    const std::vector<TCase> cases = {
        {"mark", Box("udta", Cprt("varonix")), 1},
        {"other maker", Box("udta", Cprt("someone")), 0},
        {"cut short", Box("udta", Box("cprt", {0, 0, 0, 0, 0x55, 0xC4, 'v', 'a', 'r', 'o', 'n', 'i'})), 0},
        {"mark one byte early", Box("udta", Box("cprt", {0, 0, 0, 0, 0x55, 'v', 'a', 'r', 'o', 'n', 'i', 'x', 0})), 0},
        {"no cprt", Box("udta", Box("hnti", {})), 0},
        {"cprt outside udta", Cprt("varonix"), 0},
    };
    for (const TCase& c : cases) {
        const std::string path = MovieFile("mark.mp4", Box("moov", Cat({Mvhd(0, 1, 1000, 1), c.udta})));
        CReaderMovie movie;
        ASSERT_EQ(movie.Open(path.c_str()), 0) << c.name;
        EXPECT_EQ(movie.GetCprtMark(), c.mark) << c.name;
    }
}

TEST(Mp4Movie, DeepTreeStopsAtItsDepthLimit) {
    // 100,000 nested boxes, each the only child of the one before: read down
    // to the depth limit, freed without recursion.
    const u32 dwDepth = 100000;
    // Box i starts at i × 8 with size (100000 − i) × 8. It therefore holds every later box, and
    // its only child is the next one; the last box is an empty 8-byte box.
    Bytes file(static_cast<size_t>(dwDepth) * 8);
    for (u32 i = 0; i < dwDepth; ++i) {
        Mp4PutBe32(file.data() + i * 8, (dwDepth - i) * 8);
        std::memcpy(file.data() + i * 8 + 4, "moov", 4);
    }
    const std::string path = MovieFile("deep.mp4", file);
    CReaderMovie movie;
    // The movie refuses this file as a format error.
    EXPECT_EQ(movie.Open(path.c_str()), MP4_READ_ERR_FORMAT);
    {
        CTreeFile tree;
        CReaderAtom* p = tree.Open(path);
        ASSERT_TRUE(p);
        // Each step down to the only child counts one level. The walk ends at the first box with
        // no parsed child.
        u32 n = 0;
        while (p->GetChildCount() == 1) p = p->GetChild(0), ++n;
        EXPECT_EQ(n, CReaderAtom::kMaxDepth);
        u8 by[4];
        EXPECT_EQ(p->Read(0, 4, by), 0);
        // After n steps p is box n − 1 of the file. Read offset 0 is its own size field, (100000 −
        // (n − 1)) × 8, so Read offsets include the header.
        EXPECT_EQ(Mp4Be32(by), (dwDepth - n + 1) * 8);  // the n-th box of the file
    }
}

}  // namespace
