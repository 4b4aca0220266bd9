#pragma once
// The MP4 files this library writes, fixed in one place: the constants, texts
// and orders that the writer produces and the reader and the repair rely on.
// Every box field is big-endian; box types are the big-endian values of their
// four letters.
#include <cstddef>
#include <cstring>

#include "zep/zeptypes.h"

// ---- byte order ----
inline u32 Mp4Be32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
inline u64 Mp4Be64(const u8* p) { return static_cast<u64>(Mp4Be32(p)) << 32 | Mp4Be32(p + 4); }
inline u16 Mp4Be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline void Mp4PutBe16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
inline void Mp4PutBe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}
inline void Mp4PutBe64(u8* p, u64 v) {
    Mp4PutBe32(p, static_cast<u32>(v >> 32));
    Mp4PutBe32(p + 4, static_cast<u32>(v));
}

// A box type: the big-endian value of its four letters ("moov" = 0x6D6F6F76).
constexpr u32 Mp4BoxType(const char (&sz)[5]) {
    return static_cast<u32>(static_cast<u8>(sz[0])) << 24 | static_cast<u32>(static_cast<u8>(sz[1])) << 16 |
           static_cast<u32>(static_cast<u8>(sz[2])) << 8 | static_cast<u32>(static_cast<u8>(sz[3]));
}

namespace mp4 {

// ---- box header ----
constexpr u32 kBoxHeader = 8;          // 32-bit size and type
constexpr u32 kLargeBoxHeader = 16;    // size field 1, then a 64-bit size
constexpr u32 kUuidExtra = 16;         // "uuid" boxes carry a 16-byte user type after the header
constexpr u64 kBoxLimit = 0x100000000ull;  // a written box stays below 4 GiB

// ---- file order: [vendor header] ftyp mdat... moov ----
constexpr char kVendorHeader[] = "VaXo_H264";  // 9 bytes at offset 0, no terminating zero
constexpr u32 kVendorHeaderSize = 9;
static_assert(sizeof kVendorHeader - 1 == kVendorHeaderSize);

// ftyp: major brand "mp42", minor version 0, compatible "mp42" and "isom".
constexpr u8 kFtyp[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0,   0,
                        0, 0, 'm', 'p', '4', '2', 'i', 's', 'o', 'm'};
static_assert(sizeof kFtyp == 24);

// mdat chunks: unlimited mode patches the size field (8 until then) and
// starts a new chunk once one has reached 1 GiB; fixed mode uses at least 3 MiB.
constexpr u64 kMdatRollover = 0x40000000;
constexpr u32 kMdatFixedMin = 0x300000;
constexpr u32 kMdatFixedMax = 0x7FFFFFFF;  // size fields read as signed by the repair

// ---- moov ----
constexpr u32 kMovieTimeScale = 90000;     // mvhd, tkhd, elst
constexpr u32 kVideoTimeScale = 90000;     // mdhd of video tracks
constexpr u64 kTimeUnitsPerSecond = 10000000;  // the writer's times: 100 ns
constexpr u64 kTimeUnitsPerMs = 10000;
constexpr u32 kRate = 0x00010000;          // 1.0, 16.16
constexpr u16 kVolume = 0x0100;            // 1.0, 8.8
constexpr u32 kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
constexpr u32 kMvhdPayloadV0 = 100;
constexpr u32 kMvhdPayloadV1 = 112;

// iods: version and flags 0, then an initial object descriptor (tag 0x10,
// length 7 in the four-byte form; id 1; profile levels OD, scene, audio 0xFF,
// visual 0x15, graphics 0xFF).
constexpr u8 kIodsPayload[] = {0, 0, 0, 0, 0x10, 0x80, 0x80, 0x80, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0xFF, 0x15, 0xFF};
static_assert(sizeof kIodsPayload == 16);

// udta/hnti/"rtp ": the SDP text and its terminating zero (41 bytes).
constexpr char kHntiSdp[] = "sdp b=AS:37\r\na=isma-compliance:2,2.0,2\r\n";
static_assert(sizeof kHntiSdp == 41);
// So every moov ends in these 28 bytes (the text's tail and its zero): the
// side index files' validity mark.
constexpr char kMoovTail[] = "a=isma-compliance:2,2.0,2\r\n";
static_assert(sizeof kMoovTail == 28);

// The maker's mark that the reader looks for in udta/cprt, after the version,
// flags and language (payload bytes 6 to 12).
constexpr char kCprtMark[] = "varonix";
constexpr u32 kCprtMarkOffset = 6;
constexpr u32 kCprtMarkSize = 7;
static_assert(sizeof kCprtMark - 1 == kCprtMarkSize);

// ---- trak ----
constexpr u32 kTkhdFlags = 0x000007;   // enabled, in movie, in preview
constexpr u32 kTkhdPayloadV0 = 84;
constexpr u32 kTkhdPayloadV1 = 96;
constexpr u32 kElstPayloadV0 = 32;
constexpr u32 kElstPayloadV1 = 48;
constexpr u32 kMdhdPayloadV0 = 24;
constexpr u32 kMdhdPayloadV1 = 36;
constexpr u16 kLanguageUnd = 0x55C4;   // packed "und"
constexpr u32 kHdlrPayload = 25;
constexpr u32 kVmhdPayload = 12;
constexpr u32 kSmhdPayload = 8;
constexpr u32 kSampleDescriptionIndex = 1;
constexpr u32 kDataReferenceIndex = 1;
constexpr u32 kOffset32Max = 0x7FFFFFFF;   // larger chunk offsets switch a track to co64
constexpr u64 kVersion1From = 0x80000000ull;  // durations from 2^31 on take version 1 boxes

// ---- side index files ----
constexpr char kIndexSuffix[] = ".dat";
constexpr char kIndexBakSuffix[] = ".bak";

}  // namespace mp4
