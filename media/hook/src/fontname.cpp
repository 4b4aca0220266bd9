/*
 * Finds a font file and reads its family name. `FindDefaultFontFile` searches fontconfig's font
 * folders for a fixed list of file names. `ReadFontFamilyName` opens the given or default file,
 * checks for a single TrueType font, and locates the `name` table. It takes the first family-name
 * record that `DecodeName` can turn into UTF-16, truncated to fit `szFamily`.
 */
#include "fontname.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/fd.h"

namespace {

// The order is the preference: each name is searched in every folder before the next name is
// tried.
constexpr std::array<const char*, 10> kDefaultFonts = {
    "simhei.ttf", "msyh.ttf",  "msyhbd.ttf", "msyh.ttc",  "msyhbd.ttc", "simsun.ttc", "tahoma.ttf", "tahomabd.ttf",
    "DroidSansFallbackFull.ttf", "DejaVuSans.ttf"};

// Code points of Mac Roman bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kMacRoman = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Deleters so that fontconfig objects are freed on every return path.
struct FcConfigFree {
    void operator()(FcConfig* p) const { FcConfigDestroy(p); }
};
struct FcStrListFree {
    void operator()(FcStrList* p) const { FcStrListDone(p); }
};

// Font folders as fontconfig's configuration names them (FONTCONFIG_FILE
// and the rest of its environment are read afresh each time).
std::vector<std::filesystem::path> FontFolders() {
    std::vector<std::filesystem::path> out;
    // A new configuration is loaded each call and destroyed on return. Folder strings are copied
    // into paths before that happens.
    std::unique_ptr<FcConfig, FcConfigFree> cfg(FcInitLoadConfig());
    if (!cfg) return out;
    std::unique_ptr<FcStrList, FcStrListFree> dirs(FcConfigGetFontDirs(cfg.get()));
    if (!dirs) return out;
    while (FcChar8* d = FcStrListNext(dirs.get())) out.emplace_back(reinterpret_cast<const char*>(d));
    return out;
}

// Big-endian reads, for example bytes `12 34` give `0x1234`.
u16 Be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 Be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Reads exactly n bytes at off; false on a short read.
bool ReadAt(int fd, u64 off, u8* p, std::size_t n) {
    // Loops over partial reads. `r == 0` (end of file) or an error gives false.
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r <= 0) return false;
        p += r;
        off += static_cast<u64>(r);
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A family string decoded by its record's platform and encoding into at
// most kHookFamilyLen - 1 units; false when the encoding is not one we
// read, the string is empty or starts with a 0 unit, or is not whole.
bool DecodeName(u16 platform, u16 encoding, const u8* p, std::size_t n, std::u16string* pOut) {
    std::u16string s;
    // Platform 0, and platform 3 with encodings 0, 1 or 10, are read as UTF-16BE. An odd byte
    // count cannot be UTF-16.
    if (platform == 0 || (platform == 3 && (encoding == 0 || encoding == 1 || encoding == 10))) {
        if (n % 2 != 0) return false;
        for (std::size_t i = 0; i < n; i += 2) s.push_back(static_cast<char16_t>(Be16(p + i)));
        // Surrogates come in pairs.
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char16_t u = s[i];
            if (u >= 0xD800 && u < 0xDC00) {
                if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] >= 0xE000) return false;
                ++i;
            } else if (u >= 0xDC00 && u < 0xE000) {
                return false;
            }
        }
    } else if (platform == 1 && encoding == 0) {
        // Mac Roman: ASCII maps to itself, and bytes from 0x80 up go through the table.
        for (std::size_t i = 0; i < n; ++i) s.push_back(p[i] < 0x80 ? char16_t{p[i]} : kMacRoman[p[i] - 0x80]);
    } else {
        return false;
    }
    // A 0 unit ends the name.
    s.resize(std::char_traits<char16_t>::length(s.c_str()));
    if (s.empty()) return false;
    // Truncates to leave room for the terminator. A lead surrogate left at the end is dropped.
    if (s.size() > kHookFamilyLen - 1) {
        s.resize(kHookFamilyLen - 1);
        // Never half a pair.
        if (s.back() >= 0xD800 && s.back() < 0xDC00) s.pop_back();
    }
    *pOut = std::move(s);
    return true;
}

}  // namespace

std::string FindDefaultFontFile() {
    const std::vector<std::filesystem::path> folders = FontFolders();
    for (const char* name : kDefaultFonts) {
        for (const auto& dir : folders) {
            std::error_code ec;
            std::filesystem::recursive_directory_iterator it(
                dir, std::filesystem::directory_options::skip_permission_denied, ec);
            // An error ends that folder's walk silently, and the next folder is tried.
            for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (::strcasecmp(it->path().filename().c_str(), name) != 0) continue;
                const plat::Fd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
                // The first match that opens and is a regular file wins. An empty string means
                // none was found.
                if (fd.Valid() && it->is_regular_file(ec)) return it->path().string();
            }
        }
    }
    return {};
}

int ReadFontFamilyName(const char* szPath, char16_t szFamily[kHookFamilyLen], std::string* pUsedPath) {
    // With a null path the default font is used. `HOOK_ERR_NO_FONT` is returned when none exists.
    const std::string path = szPath ? std::string(szPath) : FindDefaultFontFile();
    if (path.empty()) return HOOK_ERR_NO_FONT;
    const plat::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return HOOK_ERR_FONT_OPEN;

    u8 head[12];
    // The sfnt header is 12 bytes. Only version `0x00010000` passes, so a collection file starting
    // with `ttcf` gets `HOOK_ERR_FONT_KIND`. The table count is at offset 4.
    if (!ReadAt(fd.Get(), 0, head, sizeof head) || Be32(head) != 0x00010000u) return HOOK_ERR_FONT_KIND;
    const u16 nTables = Be16(head + 4);
    u32 nameOff = 0, nameLen = 0;
    bool bFound = false;
    for (u32 i = 0; i < nTables && !bFound; ++i) {
        u8 rec[16];
        // Table records are 16 bytes each from offset 12, with the tag first, the offset at +8 and
        // the length at +12. The tag is compared case-insensitively.
        if (!ReadAt(fd.Get(), 12 + 16ull * i, rec, sizeof rec)) break;
        if (::strncasecmp(reinterpret_cast<const char*>(rec), "name", 4) == 0) {
            nameOff = Be32(rec + 8);
            nameLen = Be32(rec + 12);
            bFound = true;
        }
    }
    const off_t fileLen = ::lseek(fd.Get(), 0, SEEK_END);
    // A missing name table, or one too short for its 6-byte header or running past the file's end,
    // still returns 0 with `szFamily` unchanged.
    if (!bFound || nameLen < 6 || fileLen < 0 || u64{nameOff} + nameLen > static_cast<u64>(fileLen)) return 0;
    // The whole table at once (it lies inside the file): its strings lie inside it.
    std::vector<u8> t(nameLen);
    if (!ReadAt(fd.Get(), nameOff, t.data(), t.size())) return 0;
    // Name header: the record count is at +2 and the strings' start is at +4. Records are 12 bytes
    // each from offset 6.
    const u16 count = Be16(t.data() + 2);
    const u64 strings = Be16(t.data() + 4);
    for (u32 i = 0; i < count; ++i) {
        const u64 r = 6 + 12ull * i;
        if (r + 12 > t.size()) break;
        const u8* rec = t.data() + r;
        // Only name ID 1 (the family) is considered.
        if (Be16(rec + 6) != 1) continue;
        // The string offset is relative to the strings area, for example 0x4E + 0x10 gives table
        // offset 0x5E.
        const u64 off = strings + Be16(rec + 10);
        const u64 len = Be16(rec + 8);
        if (off + len > t.size()) continue;
        std::u16string name;
        if (!DecodeName(Be16(rec), Be16(rec + 2), t.data() + off, len, &name)) continue;
        // Copies the terminator too. The first record that decodes ends the search.
        std::char_traits<char16_t>::copy(szFamily, name.c_str(), name.size() + 1);
        if (pUsedPath) *pUsedPath = path;
        return 0;
    }
    return 0;
}
