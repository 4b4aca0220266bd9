// The file wrapper and the writer's file: codes of every failure, 64-bit
// offsets, and a full disk.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fileio.h"
#include "mp4testutil.h"
#include "mp4writeratom.h"

using namespace mp4test;

namespace {

CTempDir g_ioDir;

TEST(FileIO, WithoutAFile) {
    CFileIO f;
    u8 by[4] = {};
    u64 qw = 0;
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Read(4, by), FILEIO_ERR_NOT_OPEN);
    EXPECT_EQ(f.Write(4, by), FILEIO_ERR_NOT_OPEN);
    EXPECT_FALSE(f.Seek(0));
    EXPECT_FALSE(f.GetSize(&qw));
    EXPECT_FALSE(f.Flush());
    EXPECT_EQ(f.Open((g_ioDir / "missing").c_str()), FILEIO_ERR_READ);
    EXPECT_EQ(f.Open(nullptr), FILEIO_ERR_READ);
    EXPECT_EQ(f.Create((g_ioDir / "no/such/folder").c_str()), FILEIO_ERR_CREATE);
    EXPECT_FALSE(f.IsOpen());
}

TEST(FileIO, ReadWriteSeekAndSizePastFourGiB) {
    const std::string path = g_ioDir / "rw.bin";
    CFileIO f;
    ASSERT_EQ(f.Create(path.c_str()), 0);
    const Bytes b = {1, 2, 3, 4, 5};
    const u64 qwFar = (5ull << 30) + 3;
    ASSERT_TRUE(f.Seek(qwFar));
    EXPECT_EQ(f.Write(5, b.data()), 0);
    u64 qwSize = 0;
    ASSERT_TRUE(f.GetSize(&qwSize));
    EXPECT_EQ(qwSize, qwFar + 5);
    ASSERT_TRUE(f.Seek(qwFar + 1));
    u8 by[4] = {};
    EXPECT_EQ(f.Read(4, by), 0);
    EXPECT_EQ(Bytes(by, by + 4), (Bytes{2, 3, 4, 5}));
    ASSERT_TRUE(f.Seek(qwFar + 2));
    EXPECT_EQ(f.Read(4, by), FILEIO_ERR_EOF);  // short read
    EXPECT_FALSE(f.Seek(~0ull));
    EXPECT_TRUE(f.Flush());

    // Created anew: an existing file is truncated; opened for reading only,
    // it refuses writes.
    CFileIO r;
    ASSERT_EQ(r.Open(path.c_str()), 0);
    EXPECT_EQ(r.Write(1, by), FILEIO_ERR_WRITE);
    ASSERT_EQ(f.Create(path.c_str()), 0);
    ASSERT_TRUE(f.GetSize(&qwSize));
    EXPECT_EQ(qwSize, 0u);
}

TEST(FileIO, ReadOfAFolderFails) {
    CFileIO f;
    ASSERT_EQ(f.Open(g_ioDir.Path().c_str()), 0);  // a folder opens for reading
    u8 by[4];
    EXPECT_EQ(f.Read(4, by), FILEIO_ERR_READ);  // but reads fail with EISDIR
}

TEST(FileIO, FullDiskAnswersDiskFull) {
    CFileIO f;
    ASSERT_EQ(f.Create("/dev/full"), 0);
    const Bytes b(4096, 1);
    EXPECT_EQ(f.Write(4096, b.data()), FILEIO_ERR_DISK_FULL);

    // Through the box writer: the file's buffer goes out, and fails, at a
    // flush, or when a write does not fit it.
    CWriterFile file;
    ASSERT_EQ(file.Open("/dev/full"), 0);
    CWriterAtom plain(file, Mp4BoxType("free"));
    EXPECT_EQ(plain.HeaderCode(), 0);
    EXPECT_EQ(file.Flush(), FILEIO_ERR_DISK_FULL);
    EXPECT_EQ(file.Length(), 8u);  // the length grows all the same
    CWriterAtom buffered(file, Mp4BoxType("mdat"), 0x10000);
    EXPECT_EQ(buffered.Write(b.data(), 4096), 0);
    EXPECT_EQ(buffered.Close(), 0);
    EXPECT_EQ(file.Flush(), FILEIO_ERR_DISK_FULL);
    EXPECT_EQ(file.Length(), 8u + 8 + 4096);
    const Bytes big(CWriterFile::kBufferBytes, 2);
    EXPECT_EQ(file.Write(big.data(), static_cast<u32>(big.size())), FILEIO_ERR_DISK_FULL);
}

TEST(WriterFile, OpenReplaceSeekAndReset) {
    CWriterFile file;
    EXPECT_EQ(file.Open((g_ioDir / "no/such/folder.mp4").c_str()), FILEIO_ERR_CREATE);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Write("x", 1), FILEIO_ERR_WRITE);  // the failed seek
    EXPECT_EQ(file.SeekToMoovBegin(0), MP4_WRITE_ERR_SEEK);

    const std::string path = g_ioDir / "writer.bin";
    ASSERT_EQ(file.Open(path.c_str()), 0);
    EXPECT_EQ(file.Length(), 0u);
    EXPECT_EQ(file.Write("abcdef", 6), 0);
    EXPECT_EQ(file.Replace(1, "XY", 2), 0);
    EXPECT_EQ(file.Length(), 6u);
    file.RaiseLength(4);
    EXPECT_EQ(file.Length(), 6u);
    file.RaiseLength(10);  // a gap
    EXPECT_EQ(file.Write("z", 1), 0);
    EXPECT_EQ(file.Position(), 0u);
    EXPECT_EQ(file.SeekToMoovBegin(0), 0);
    EXPECT_EQ(file.ResetLength(), 0);
    EXPECT_EQ(file.Write("Q", 1), 0);  // lands at 0 again
    EXPECT_EQ(file.Flush(), 0);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(ReadFile(path), (Bytes{'Q', 'X', 'Y', 'd', 'e', 'f', 0, 0, 0, 0, 'z'}));
}

}  // namespace
