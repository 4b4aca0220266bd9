// The MP4 reader's box tree over arbitrary bytes: the movie's open (vendor
// header, moov, mvhd, the trak boxes, the maker's mark), then the whole tree
// walked, the sample descriptions' entries parsed past their own fields, and
// every box loaded and read back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mp4layout.h"
#include "mp4readermovie.h"
#include "zep/zeplog.h"

namespace {

// Where the box's children start: past the fields of sample descriptions,
// sample entries and full boxes with children.
u64 ChildStart(CReaderAtom& box, u32 dwParentType) {
    const u32 t = box.GetType();
    if (t == Mp4BoxType("stsd") || t == Mp4BoxType("dref")) return box.GetHeaderSize() + 8;
    if (t == Mp4BoxType("meta")) return box.GetHeaderSize() + 4;
    if (dwParentType == Mp4BoxType("stsd")) return box.GetHeaderSize() + (t == Mp4BoxType("mp4a") ? 28 : 78);
    return box.GetHeaderSize();
}

void Walk(CReaderAtom& root) {
    struct TItem {
        CReaderAtom* pBox;
        u32 dwParentType;
    };
    std::vector<TItem> stack = {{&root, 0}};
    u64 qwBoxes = 0;
    while (!stack.empty()) {
        const TItem it = stack.back();
        stack.pop_back();
        CReaderAtom& box = *it.pBox;
        if (&box != &root) box.ParseChildren(ChildStart(box, it.dwParentType));
        const u32 n = box.GetChildCount();
        if (box.GetSize() < box.GetHeaderSize()) __builtin_trap();
        // The box's bytes, from memory, match what it reads through its parents.
        if (&box != &root && box.GetSize() <= 4096) {
            std::vector<u8> read(box.GetSize());
            const bool bRead = box.Read(0, static_cast<u32>(read.size()), read.data()) == 0;
            if (const u8* p = box.GetData()) {
                if (bRead && std::memcmp(p, read.data(), read.size()) != 0) __builtin_trap();
                box.ReleaseData();
            }
        }
        u64 qwEnd = 0;
        for (u32 i = 0; i < n; ++i) {
            CReaderAtom* c = box.GetChild(i);
            // Children follow each other inside their parent.
            if (c->GetOffset() < qwEnd || c->GetOffset() + c->GetSize() > box.GetSize()) __builtin_trap();
            qwEnd = c->GetOffset() + c->GetSize();
            stack.push_back({c, box.GetType()});
        }
        ++qwBoxes;
    }
    (void)qwBoxes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    // The reader opens files by path: the bytes go into a memory file.
    static const int fd = ::memfd_create("mp4_boxtree", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    CReaderMovie movie;
    if (movie.Open(path.c_str()) == 0) {
        if (movie.GetTimeScale() == 0 || !movie.GetMoov()) __builtin_trap();
        for (CReaderAtom* t : movie.GetTrakBoxes())
            if (t->GetType() != Mp4BoxType("trak")) __builtin_trap();
        if (movie.GetCprtMark() > 1) __builtin_trap();
        // With moov loaded, its boxes read from memory.
        CReaderAtomData moov(*movie.GetMoov());
        Walk(*movie.GetRoot());
        return 0;
    }
    CReaderFile file;
    if (file.Open(path.c_str()) != 0) return 0;
    const bool bVendor = size >= mp4::kVendorHeaderSize && std::memcmp(data, mp4::kVendorHeader, mp4::kVendorHeaderSize) == 0;
    CReaderAtom root(&file, 0, file.GetSize(), bVendor ? mp4::kVendorHeaderSize : 0, 0);
    Walk(root);
    return 0;
}
