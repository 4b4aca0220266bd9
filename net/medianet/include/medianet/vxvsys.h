#pragma once
// The small ini-file library of the RTP media network: lookups and updates of
// "key = value" lines under "[section]" headers, a few string helpers and a
// date check. qepush exports every function here by name.
//
// File format: lines end in CR LF or LF, at most 1023 characters of a line
// count; blanks and tabs at both ends are ignored. Section and key names are
// compared without regard to case and are at most 50 characters. A line
// starting with "#", ";", "//" or "--" is a comment; "/*" opens a block
// comment closed by the first line holding "*/". An empty value is missing.
// Lines written are "key = value" CR LF.
#include <cstdio>

#include "zep/zeptypes.h"

// Copies the default (when given), then the value found, into pszValue: at
// most dwSize - 1 characters and a terminator. 1 when the key was found.
ZEP_API BOOL32 GetRegKeyString(const char* pszPath, const char* pszSection, const char* pszKey,
                               const char* pszDefault, char* pszValue, u32 dwSize);
// The same on a file the caller opened (read from its start).
ZEP_API BOOL32 GetRegKeyString2(FILE* pFile, const char* pszSection, const char* pszKey,
                                const char* pszDefault, char* pszValue, u32 dwSize);
// Stores the default in *pnValue, then the value found converted with atoi.
ZEP_API BOOL32 GetRegKeyInt(const char* pszPath, const char* pszSection, const char* pszKey, int nDefault,
                            int* pnValue);
ZEP_API BOOL32 GetRegKeyInt2(FILE* pFile, const char* pszSection, const char* pszKey, int nDefault,
                             int* pnValue);
// Reads "Entry0", "Entry1", ... up to the section's EntryNum (and *pnCount)
// into consecutive strings of apszTable (each dwSize bytes); missing entries
// use no string. *pnCount becomes the number read. 0 without EntryNum.
ZEP_API BOOL32 GetRegKeyStringTable(const char* pszPath, const char* pszSection, const char* pszDefault,
                                    char** apszTable, int* pnCount, u32 dwSize);
// Writes or replaces the key; a null value deletes it. The section is
// appended when the file has none. 1 on success.
ZEP_API BOOL32 SetRegKeyString(const char* pszPath, const char* pszSection, const char* pszKey,
                               const char* pszValue);
ZEP_API BOOL32 SetRegKeyInt(const char* pszPath, const char* pszSection, const char* pszKey, int nValue);
ZEP_API BOOL32 DeleteRegKey(const char* pszPath, const char* pszSection, const char* pszKey);

// In place: blanks and tabs off both ends; ASCII letters up or down.
ZEP_API void Trim(char* psz);
ZEP_API void StrUpper(char* psz);
ZEP_API void StrLower(char* psz);
// Month 1..12, day within the month (Gregorian leap years), hour < 24,
// minute and second < 60.
ZEP_API BOOL32 IsValidTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond);
ZEP_API const char* GetVxvsysVersion();
