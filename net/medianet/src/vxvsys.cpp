// The ini-file functions and string helpers of vxvsys.
#include "medianet/vxvsys.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "iniscan.h"

namespace {

// Deleter for FilePtr, so a file opened through it is closed on every return path.
struct TFileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, TFileCloser>;

// Copies at most dwSize - 1 bytes and always writes the terminator: with dwSize 4 and len 10,
// three bytes and a NUL land in the buffer. A null buffer or a zero size writes nothing.
void CopyBounded(char* pszDst, u32 dwSize, const char* pszSrc, std::size_t len) {
    if (!pszDst || dwSize == 0) return;
    const std::size_t n = len < dwSize - 1 ? len : dwSize - 1;
    std::memcpy(pszDst, pszSrc, n);
    pszDst[n] = '\0';
}

void CopyDefault(char* pszDst, u32 dwSize, const char* pszDefault) {
    if (pszDefault) CopyBounded(pszDst, dwSize, pszDefault, std::strlen(pszDefault));
}

// The whole file from its start; nothing on a read error.
std::optional<std::string> ReadAll(FILE* f) {
    // Seeks to the start first, so the caller's file position does not matter, then reads
    // 4096-byte chunks until fread returns 0.
    std::string out;
    if (std::fseek(f, 0, SEEK_SET) != 0) return std::nullopt;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (std::ferror(f)) return std::nullopt;
    return out;
}

std::optional<std::string> ReadPath(const char* pszPath) {
    if (!pszPath) return std::nullopt;
    FilePtr f(std::fopen(pszPath, "rb"));
    if (!f) return std::nullopt;
    return ReadAll(f.get());
}

// Value of a key in the bytes of one file; copies it when found.
BOOL32 LookUp(const std::string& content, const char* pszSection, const char* pszKey, char* pszValue,
              u32 dwSize) {
    const vxvsys::TIniHit hit = vxvsys::IniFind(content, pszSection, pszKey);
    // A key with an empty value counts as missing, so the caller's default stays in place.
    if (!hit.keyFound || hit.value.empty()) return FALSE;
    CopyBounded(pszValue, dwSize, hit.value.data(), hit.value.size());
    return TRUE;
}

BOOL32 LookUpInt(const std::string& content, const char* pszSection, const char* pszKey, int* pnValue) {
    char buf[256];
    if (!LookUp(content, pszSection, pszKey, buf, sizeof buf)) return FALSE;
    *pnValue = std::atoi(buf);
    return TRUE;
}

}  // namespace

BOOL32 GetRegKeyString(const char* pszPath, const char* pszSection, const char* pszKey, const char* pszDefault,
                       char* pszValue, u32 dwSize) {
    // The default is written before the arguments are checked, so pszValue holds it even when the
    // call fails.
    CopyDefault(pszValue, dwSize, pszDefault);
    if (!pszSection || !pszKey || !pszValue) return FALSE;
    const auto content = ReadPath(pszPath);
    return content ? LookUp(*content, pszSection, pszKey, pszValue, dwSize) : FALSE;
}

BOOL32 GetRegKeyString2(FILE* pFile, const char* pszSection, const char* pszKey, const char* pszDefault,
                        char* pszValue, u32 dwSize) {
    // Unlike GetRegKeyString, null arguments return here before any default is copied.
    if (!pFile || !pszSection || !pszKey || !pszValue) return FALSE;
    CopyDefault(pszValue, dwSize, pszDefault);
    const auto content = ReadAll(pFile);
    return content ? LookUp(*content, pszSection, pszKey, pszValue, dwSize) : FALSE;
}

BOOL32 GetRegKeyInt(const char* pszPath, const char* pszSection, const char* pszKey, int nDefault, int* pnValue) {
    if (!pnValue) return FALSE;
    *pnValue = nDefault;
    if (!pszSection || !pszKey) return FALSE;
    const auto content = ReadPath(pszPath);
    return content ? LookUpInt(*content, pszSection, pszKey, pnValue) : FALSE;
}

BOOL32 GetRegKeyInt2(FILE* pFile, const char* pszSection, const char* pszKey, int nDefault, int* pnValue) {
    if (!pFile || !pnValue) return FALSE;
    *pnValue = nDefault;
    if (!pszSection || !pszKey) return FALSE;
    const auto content = ReadAll(pFile);
    return content ? LookUpInt(*content, pszSection, pszKey, pnValue) : FALSE;
}

// *pnCount gives the table's capacity on entry and the number of entries read on return. Keys run
// from Entry0 to EntryNum - 1, and a missing key is skipped while later entries move up. With
// EntryNum 3 and Entry1 absent, slots 0 and 1 get Entry0 and Entry2, and *pnCount becomes 2.
BOOL32 GetRegKeyStringTable(const char* pszPath, const char* pszSection, const char* pszDefault, char** apszTable,
                            int* pnCount, u32 dwSize) {
    if (!apszTable || !pnCount || !pszSection) return FALSE;
    if (pszDefault)
        for (int i = 0; i < *pnCount; ++i) CopyDefault(apszTable[i], dwSize, pszDefault);
    const auto content = ReadPath(pszPath);
    if (!content) return FALSE;
    int nEntries = 1;
    // Without an EntryNum key the call fails, and *pnCount keeps the capacity it was given.
    if (!LookUpInt(*content, pszSection, "EntryNum", &nEntries)) return FALSE;
    const int nLast = nEntries < *pnCount ? nEntries : *pnCount;
    int nRead = 0;
    for (int i = 0; i < nLast; ++i) {
        const std::string key = "Entry" + std::to_string(i);
        if (LookUp(*content, pszSection, key.c_str(), apszTable[nRead], dwSize)) ++nRead;
    }
    *pnCount = nRead;
    return TRUE;
}

// Reads the whole file, edits it in memory and writes it all back, and a null pszValue deletes the
// key. The file must already exist, because it is first opened with r+b. Deleting a key or section
// that is not there returns FALSE without writing.
BOOL32 SetRegKeyString(const char* pszPath, const char* pszSection, const char* pszKey, const char* pszValue) {
    if (!pszPath || !pszSection || !pszKey) return FALSE;
    std::string content;
    {
        FilePtr f(std::fopen(pszPath, "r+b"));
        if (!f) return FALSE;
        auto all = ReadAll(f.get());
        if (!all) return FALSE;
        content = std::move(*all);
    }
    const bool bDelete = pszValue == nullptr;
    vxvsys::TIniHit hit = vxvsys::IniFind(content, pszSection, pszKey);
    if (!hit.sectionFound) {
        if (bDelete) return FALSE;
        // A new section is appended, and afterHeader points past its header, which is the end of
        // the content. Either insertion path below therefore puts the key line at the end.
        content += "\r\n[";
        content += pszSection;
        content += "]\r\n";
        hit.sectionFound = true;
        hit.afterHeader = content.size();
    }
    const std::string line = bDelete ? std::string() : std::string(pszKey) + " = " + pszValue + "\r\n";
    if (hit.keyFound) {
        // On a delete, line is empty, so this removes the key's whole line.
        content.replace(hit.lineStart, hit.lineNext - hit.lineStart, line);
    } else if (bDelete) {
        return FALSE;
    } else if (hit.stoppedAtHeader) {
        content.insert(hit.afterHeader, line);
    } else {
        // A last line without its line end gets one first, so the new line
        // stands on its own.
        if (!content.empty() && content.back() != '\n') content += "\r\n";
        content += line;
    }
    // wb truncates the file before writing, so a failed write leaves it shorter than the edited
    // content.
    FilePtr out(std::fopen(pszPath, "wb"));
    if (!out) return FALSE;
    if (std::fwrite(content.data(), 1, content.size(), out.get()) != content.size()) return FALSE;
    // The handle is released from FilePtr so that the fclose result can be checked; a failure
    // while flushing at close returns FALSE.
    return std::fclose(out.release()) == 0 ? TRUE : FALSE;
}

BOOL32 SetRegKeyInt(const char* pszPath, const char* pszSection, const char* pszKey, int nValue) {
    return SetRegKeyString(pszPath, pszSection, pszKey, std::to_string(nValue).c_str());
}

BOOL32 DeleteRegKey(const char* pszPath, const char* pszSection, const char* pszKey) {
    return SetRegKeyString(pszPath, pszSection, pszKey, nullptr);
}

// Strips spaces and tabs from both ends in place, so "  ab \t" becomes "ab". The memmove count
// includes the terminator, and an all-blank string ends up empty.
void Trim(char* psz) {
    if (!psz) {
        std::printf("trim parm == NULL\n");
        return;
    }
    std::size_t len = std::strlen(psz);
    while (len > 0 && (psz[len - 1] == ' ' || psz[len - 1] == '\t')) --len;
    psz[len] = '\0';
    std::size_t lead = 0;
    while (psz[lead] == ' ' || psz[lead] == '\t') ++lead;
    if (lead) std::memmove(psz, psz + lead, len - lead + 1);
}

// Changes ASCII letters only, and ignores a null pointer.
void StrUpper(char* psz) {
    for (; psz && *psz; ++psz)
        if (*psz >= 'a' && *psz <= 'z') *psz = static_cast<char>(*psz - 'a' + 'A');
}

void StrLower(char* psz) {
    for (; psz && *psz; ++psz)
        if (*psz >= 'A' && *psz <= 'Z') *psz = static_cast<char>(*psz - 'A' + 'a');
}

BOOL32 IsValidTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond) {
    if (nMonth < 1 || nMonth > 12 || nHour < 0 || nHour >= 24 || nMinute < 0 || nMinute >= 60 || nSecond < 0 ||
        nSecond >= 60 || nDay < 1)
        return FALSE;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: a year divisible by 100 is a leap year only when it is also divisible by
    // 400, and only then does February get 29 days.
    const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    const int nMonthDays = nMonth == 2 && bLeap ? 29 : kDays[nMonth - 1];
    return nDay <= nMonthDays ? TRUE : FALSE;
}

const char* GetVxvsysVersion() {
    // Built once, on the first call, and the returned pointer stays valid for the rest of the
    // program.
    static const std::string s_version = [] {
        char buf[128];
        std::snprintf(buf, sizeof buf, "vxvsys %s Compiled at %s %s for %ubit", "4.0", __DATE__, __TIME__,
                      static_cast<unsigned>(sizeof(void*) * 8));
        return std::string(buf);
    }();
    return s_version.c_str();
}
