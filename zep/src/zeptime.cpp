// Ticks, wall-clock time and its text forms.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "zep/zepos.h"
#include "zepinternal.h"

// Gives a millisecond tick from the platform's monotonic clock, and local wall-clock time as
// TZepTime, TZepSysTime, text or seconds since 1970. Each text form is printed into a 64-byte
// buffer and cut to the caller's size by ZepCutCopy, which leaves a terminated string and returns
// the length it wrote. Conversions to and from calendar fields go through localtime_r and mktime,
// so they follow the system time zone, and ZepSetLocalTime sets the realtime clock itself.
u64 ZepGetTick64() { return plat::MonotonicMs(); }  // 64-bit monotonic: no wrap to carry
u64 ZepGetSecond() { return ZepGetTick64() / 1000; }
// Ticks are milliseconds, so the rate matches ZepGetTick64.
u32 ZepGetTickRate() { return 1000; }

// n is the snprintf length of text; the copy is cut to dwSize - 1 characters plus the terminator,
// e.g. n = 19, dwSize = 10 copies 9 characters and returns 9, while n = 19, dwSize = 32 copies all
// 20 bytes with the terminator and returns 19.
u32 ZepCutCopy(const char* text, int n, u32 dwSize, char* pBuf) {
    if (!pBuf || dwSize == 0 || n < 0) return 0;
    if (static_cast<u32>(n) >= dwSize) {
        std::memcpy(pBuf, text, dwSize - 1);
        pBuf[dwSize - 1] = '\0';
        return dwSize - 1;
    }
    std::memcpy(pBuf, text, static_cast<size_t>(n) + 1);
    return static_cast<u32>(n);
}

namespace {

// tv_nsec / 1000000 gives the millisecond part, 0..999; ms may be null when only the calendar
// fields are wanted.
void LocalNow(tm* out, u32* ms) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    localtime_r(&ts.tv_sec, out);
    if (ms) *ms = static_cast<u32>(ts.tv_nsec / 1000000);
}

}  // namespace

u32 ZepGetTimeString(u32 dwSize, char* pBuf) {
    if (!pBuf) return 0;
    tm t;
    LocalNow(&t, nullptr);
    char tmp[64];
    int n = std::snprintf(tmp, sizeof tmp, "%04u-%02u-%02u %02u:%02u:%02u", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                          t.tm_hour, t.tm_min, t.tm_sec);
    return ZepCutCopy(tmp, n, dwSize, pBuf);
}

u32 ZepGetTimeStringMs(u32 dwSize, char* pBuf) {
    if (!pBuf) return 0;
    tm t;
    u32 ms;
    LocalNow(&t, &ms);
    char tmp[64];
    int n = std::snprintf(tmp, sizeof tmp, "%04u-%02u-%02u %02u:%02u:%02u-%03u", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    return ZepCutCopy(tmp, n, dwSize, pBuf);
}

void ZepTimeGetCurrent(TZepTime* z) {
    if (!z) return;
    tm t;
    u32 ms;
    LocalNow(&t, &ms);
    *z = TZepTime{static_cast<u16>(t.tm_year + 1900), static_cast<u8>(t.tm_mon + 1), static_cast<u8>(t.tm_mday),
                  static_cast<u8>(t.tm_hour),          static_cast<u8>(t.tm_min),     static_cast<u8>(t.tm_sec),
                  static_cast<u16>(ms)};
}

// The seconds are read as local time; the millisecond field is always 0.
void ZepTimeFromSeconds(TZepTime* z, u32 dwSeconds) {
    if (!z) return;
    time_t s = static_cast<time_t>(dwSeconds);
    tm t;
    localtime_r(&s, &t);
    *z = TZepTime{static_cast<u16>(t.tm_year + 1900), static_cast<u8>(t.tm_mon + 1), static_cast<u8>(t.tm_mday),
                  static_cast<u8>(t.tm_hour),          static_cast<u8>(t.tm_min),     static_cast<u8>(t.tm_sec),
                  0};
}

// Out-of-range fields are replaced instead of refused, e.g. month 13 becomes January and hour 25
// becomes 0; a year below 1900 becomes 2006. A mktime failure (-1) returns 0.
u32 ZepTimeToSeconds(const TZepTime* z) {
    if (!z) return 0;
    tm t{};
    t.tm_year = (z->year < 1900 ? 2006 : z->year) - 1900;
    t.tm_mon = (z->month >= 1 && z->month <= 12) ? z->month - 1 : 0;
    t.tm_mday = (z->day >= 1 && z->day <= 31) ? z->day : 1;
    t.tm_hour = z->hour < 24 ? z->hour : 0;
    t.tm_min = z->minute < 60 ? z->minute : 0;
    t.tm_sec = z->second < 60 ? z->second : 0;
    t.tm_isdst = -1;  // let the system decide daylight saving
    time_t s = mktime(&t);
    return s < 0 ? 0 : static_cast<u32>(s);
}

BOOL32 ZepTimeEqual(const TZepTime* a, const TZepTime* b) {
    if (!a || !b) return FALSE;
    return a->year == b->year && a->month == b->month && a->day == b->day && a->hour == b->hour &&
           a->minute == b->minute && a->second == b->second && a->millisecond == b->millisecond;
}

void ZepTimeCopy(TZepTime* dst, const TZepTime* src) {
    if (dst && src) *dst = *src;
}

void ZepTimeClear(TZepTime* t) {
    if (t) *t = TZepTime{};
}

// Prints the fields as they stand, with no range checks, then cuts to dwSize.
u32 ZepTimeFormat(const TZepTime* z, u32 dwSize, char* pBuf) {
    if (!z || !pBuf) return 0;
    char tmp[64];
    int n = std::snprintf(tmp, sizeof tmp, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", z->year, z->month, z->day, z->hour,
                          z->minute, z->second);
    return ZepCutCopy(tmp, n, dwSize, pBuf);
}

// Differences are taken in 64 bits, so a later b does not wrap: a = (10 s, 200 ms), b = (9 s, 900
// ms) gives 1000 - 700 = 300; the result is then narrowed to i32.
i32 ZepTimeDiffMs(u32 aSec, u32 aMs, u32 bSec, u32 bMs) {
    return static_cast<i32>((static_cast<int64_t>(aSec) - bSec) * 1000 + (static_cast<int64_t>(aMs) - bMs));
}

BOOL32 ZepGetLocalTime(TZepSysTime* st) {
    if (!st) return FALSE;
    TZepTime z;
    ZepTimeGetCurrent(&z);
    *st = TZepSysTime{z.year, z.month, z.day, z.hour, z.minute, z.second};
    return TRUE;
}

// The fields are not range-checked, so mktime normalises them (e.g. second 60 rolls into the next
// minute). Setting CLOCK_REALTIME usually needs privilege; a refusal returns FALSE.
BOOL32 ZepSetLocalTime(const TZepSysTime* st) {
    if (!st) return FALSE;
    tm t{};
    t.tm_year = st->year - 1900;
    t.tm_mon = st->month - 1;
    t.tm_mday = st->day;
    t.tm_hour = st->hour;
    t.tm_min = st->minute;
    t.tm_sec = st->second;
    t.tm_isdst = -1;
    time_t s = mktime(&t);
    if (s < 0) return FALSE;
    timespec ts{s, 0};
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? TRUE : FALSE;
}
