// Serial ports: termios devices /dev/ttyS*.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fd.h"
#include "zep/zepos.h"

// Port numbers start at 1: port 1 opens /dev/ttyS0. Port 0 is refused with -1. A descriptor is
// handed out only after the exclusive-mode ioctl succeeds.
SERIALHANDLE ZepSerialOpen(u8 byPort) {
    if (byPort == 0) return -1;
    char dev[32];
    // For example, byPort 3 gives "/dev/ttyS2". The largest port, 255, still fits the 32-byte
    // buffer.
    std::snprintf(dev, sizeof dev, "/dev/ttyS%d", byPort - 1);
    plat::Fd fd(::open(dev, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) return -1;
    // On Linux, TIOCEXCL makes any further open of the same tty fail for unprivileged callers
    // while this handle stays open.
    if (::ioctl(fd.Get(), TIOCEXCL) != 0) return -1;  // exclusive, as the port is for one user
    return fd.Release();  // closed by ZepSerialClose
}

// A negative handle gives FALSE without calling close.
BOOL32 ZepSerialClose(SERIALHANDLE h) { return h >= 0 && ::close(h) == 0 ? TRUE : FALSE; }

// A single read is done. With VMIN 0 (see ZepSerialSetTimeout) it can return 0 bytes when the
// VTIME timeout expires. That case still counts as success, with *pdwRead set to 0, so callers
// must check the count.
BOOL32 ZepSerialRead(SERIALHANDLE h, void* pBuf, u32 dwLen, u32* pdwRead) {
    if (h < 0 || !pBuf || !pdwRead) return FALSE;
    ssize_t n = ::read(h, pBuf, dwLen);
    if (n < 0) return FALSE;
    *pdwRead = static_cast<u32>(n);
    return TRUE;
}

// The write can be partial. *pdwWritten tells how much went out, and the caller must send the
// rest.
BOOL32 ZepSerialWrite(SERIALHANDLE h, const void* pBuf, u32 dwLen, u32* pdwWritten) {
    if (h < 0 || !pBuf || !pdwWritten) return FALSE;
    ssize_t n = ::write(h, pBuf, dwLen);
    if (n < 0) return FALSE;
    *pdwWritten = static_cast<u32>(n);
    return TRUE;
}

// The timeout is reported in tenths of a second, read straight from VTIME (0 to 255).
BOOL32 ZepSerialGetTimeout(SERIALHANDLE h, u32* pdwTenths) {
    termios t;
    if (h < 0 || !pdwTenths || tcgetattr(h, &t) != 0) return FALSE;
    *pdwTenths = t.c_cc[VTIME];
    return TRUE;
}

// Setting VMIN to 0 makes a read return as soon as any byte arrives, or after the timeout with
// nothing. Values above 255 are clamped because VTIME is a single byte: 300 becomes 255, that is
// 25.5 s. A value of 0 makes reads return immediately.
BOOL32 ZepSerialSetTimeout(SERIALHANDLE h, u32 dwTenths) {
    termios t;
    if (h < 0 || tcgetattr(h, &t) != 0) return FALSE;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = static_cast<cc_t>(dwTenths > 255 ? 255 : dwTenths);
    return tcsetattr(h, TCSANOW, &t) == 0 ? TRUE : FALSE;
}

namespace {
// Maps numeric rates to termios speed codes. Both the getter and the setter search it, so only
// these eleven rates are supported.
struct TBaud {
    u32 rate;
    speed_t code;
};
constexpr TBaud kBauds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
                            {19200, B19200}, {38400, B38400}, {57600, B57600},   {115200, B115200},
                            {230400, B230400}, {460800, B460800}, {921600, B921600}};
}  // namespace

BOOL32 ZepSerialGetLine(SERIALHANDLE h, TZepSerialLine* pLine) {
    termios t;
    if (h < 0 || !pLine || tcgetattr(h, &t) != 0) return FALSE;
    // Only the output speed is looked up. A code that is not in the table leaves baud at 0.
    speed_t sp = cfgetospeed(&t);
    pLine->baud = 0;
    for (const auto& b : kBauds)
        if (b.code == sp) pLine->baud = b.rate;
    switch (t.c_cflag & CSIZE) {
        case CS5: pLine->dataBits = 5; break;
        case CS6: pLine->dataBits = 6; break;
        case CS7: pLine->dataBits = 7; break;
        // CS8 and any unexpected size are both reported as 8 data bits.
        default: pLine->dataBits = 8; break;
    }
    pLine->stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    // Parity is encoded as 0 for none, 1 for odd and 2 for even, the same codes that
    // ZepSerialSetLine accepts.
    pLine->parity = !(t.c_cflag & PARENB) ? 0 : ((t.c_cflag & PARODD) ? 1 : 2);
    return TRUE;
}

// An unsupported baud rate or data bits outside 5 to 8 returns FALSE before anything is changed.
// cfmakeraw first puts the port in raw mode; the fields are then set on top of that.
BOOL32 ZepSerialSetLine(SERIALHANDLE h, const TZepSerialLine* pLine) {
    termios t;
    if (h < 0 || !pLine || tcgetattr(h, &t) != 0) return FALSE;
    const TBaud* b = nullptr;
    for (const auto& x : kBauds)
        if (x.rate == pLine->baud) b = &x;
    if (!b || pLine->dataBits < 5 || pLine->dataBits > 8) return FALSE;
    cfmakeraw(&t);
    cfsetispeed(&t, b->code);
    cfsetospeed(&t, b->code);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // Data bits index the size table from 5: 7 bits selects kSizes[2], which is CS7. CLOCAL
    // ignores the modem lines and CREAD enables the receiver.
    t.c_cflag = (t.c_cflag & ~CSIZE) | kSizes[pLine->dataBits - 5] | CLOCAL | CREAD;
    // Any stopBits value other than 2 means one stop bit.
    if (pLine->stopBits == 2) t.c_cflag |= CSTOPB; else t.c_cflag &= ~CSTOPB;
    t.c_cflag &= ~(PARENB | PARODD);
    // Any parity value other than 1 or 2 leaves parity off.
    if (pLine->parity == 1) t.c_cflag |= PARENB | PARODD;
    if (pLine->parity == 2) t.c_cflag |= PARENB;
    return tcsetattr(h, TCSANOW, &t) == 0 ? TRUE : FALSE;
}

// Function codes: 1 raises DTR, 2 drops DTR, 3 raises RTS, 4 drops RTS, 5 sends a break. Any other
// code returns FALSE.
BOOL32 ZepSerialEscape(SERIALHANDLE h, u32 dwFunc) {
    if (h < 0) return FALSE;
    int bits;
    switch (dwFunc) {
        case 1: bits = TIOCM_DTR; return ::ioctl(h, TIOCMBIS, &bits) == 0;
        case 2: bits = TIOCM_DTR; return ::ioctl(h, TIOCMBIC, &bits) == 0;
        case 3: bits = TIOCM_RTS; return ::ioctl(h, TIOCMBIS, &bits) == 0;
        case 4: bits = TIOCM_RTS; return ::ioctl(h, TIOCMBIC, &bits) == 0;
        case 5: return tcsendbreak(h, 0) == 0;
        default: return FALSE;
    }
}

// Discards both unread input and unsent output.
BOOL32 ZepSerialPurge(SERIALHANDLE h) { return h >= 0 && tcflush(h, TCIOFLUSH) == 0 ? TRUE : FALSE; }

// Line errors are not latched on Linux: there is nothing to clear.
BOOL32 ZepSerialClearError(SERIALHANDLE h) { return h >= 0 ? TRUE : FALSE; }
