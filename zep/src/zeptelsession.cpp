/*
 * Runs one telnet client's session as a byte-driven state machine: HandleByte passes each byte
 * through FilterByte to strip telnet negotiation, collects data bytes into a line, and on carriage
 * return hands the line to HandleLine, which sends it to LoginStep or RunCommand by the login
 * state. Start must follow Reset to set the user-name state and prompt; until then data bytes are
 * dropped. Every effect goes through m_host: printing, credential checks, module and symbol
 * lookup, calling a found function, and closing the client.
 */
#include "zeptelsession.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Failed user and password pairs in a row before the client is dropped; a successful login sets
// the count back to zero.
constexpr u32 kMaxFailedLogins = 3;
}  // namespace

// Text beyond 511 bytes is cut off by vsnprintf before it reaches the host.
void CTelSession::Reportf(const char* szFormat, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, szFormat);
    std::vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    m_host.Report(buf);
}

void CTelSession::Reset() {
    m_dwLogin = ZEP_LOGIN_NONE;
    m_bUserAccepted = false;
    m_dwFailedLogins = 0;
    ClearLine();
    m_bCommandExpected = false;
    m_dwSubState = 0;
    m_dwSubCount = 0;
}

void CTelSession::Start() {
    Reset();
    m_dwLogin = ZEP_LOGIN_USER;
    SendPrompt();
}

void CTelSession::SendPrompt() {
    switch (m_dwLogin) {
        case ZEP_LOGIN_USER: m_host.Print("Username:"); break;
        case ZEP_LOGIN_PASSWORD: m_host.Print("Password:"); break;
        case ZEP_LOGIN_DONE: {
            std::string name = m_host.PromptName();
            if (name.empty()) {
                m_host.Print("\n");
            } else {
                name += "->";
                m_host.Print(name.c_str());
            }
            break;
        }
        default: m_host.Report("Zep Telnet Prompt State error!\n"); break;
    }
}

// One byte in; the data byte out, or 0 when the byte belongs to a telnet command.
u8 CTelSession::FilterByte(u8 b) {
    // m_dwSubState is 0 for data, 1 while one option byte after WILL, WONT, DO or DONT (251 to
    // 254) is awaited, and 2 inside a subnegotiation until IAC SE. For the offer 255 253 1, the
    // 255 sets m_bCommandExpected, 253 sets state 1, and the 1 is swallowed and returns to state
    // 0.
    if (!m_bCommandExpected) {
        if (b == 255) {
            m_bCommandExpected = true;
            return 0;
        }
        switch (m_dwSubState) {
            case 0: return b;
            case 1: m_dwSubState = 0; return 0;
            default:
                // The counter is zeroed by IAC SB, so a subnegotiation longer than 100 bytes is
                // given up and later bytes count as data.
                if (++m_dwSubCount >= 100) m_dwSubState = 0;  // no closing IAC SE: give up on it
                return 0;
        }
    }
    m_bCommandExpected = false;
    if (b == 240) {
        if (m_dwSubState != 2) std::printf(" illegal sub end.\n");
        m_dwSubState = 0;
    } else if (b == 250) {
        if (m_dwSubState != 0) std::printf(" illegal sub negotiation.\n");
        m_dwSubCount = 0;
        m_dwSubState = 2;
    } else if (b >= 251 && b <= 254) {
        if (m_dwSubState != 0) std::printf(" illegal negotiation.\n");
        m_dwSubState = 1;
    } else if (b >= 241 && b <= 249) {
        if (m_dwSubState != 0) std::printf("illegal command.\n");
        m_dwSubState = 0;
    } else {
        std::printf("illegal command.\n");
        m_dwSubState = 0;
    }
    return 0;
}

// Closes the current client; the next one starts at the user name.
void CTelSession::DropClient() {
    m_host.Drop();
    Reset();
}

// An over-long entry changes no state, so the same prompt is shown again and it does not count as
// a failure.
void CTelSession::LoginStep(const char* entry) {
    const size_t len = std::strlen(entry);
    if (len >= ZEP_TEL_CRED_LEN) {
        Reportf("Zep:CMD NAME is too long! dwCmdlen=%d\n", static_cast<int>(len));
        return;
    }
    // The user step always moves on to the password, whether or not the name matched, so the
    // client cannot tell which of the two was wrong.
    if (m_dwLogin == ZEP_LOGIN_USER) {
        m_bUserAccepted = m_host.UserMatches(entry);
        m_dwLogin = ZEP_LOGIN_PASSWORD;
        return;
    }
    if (m_host.PasswordMatches(entry) && m_bUserAccepted) {
        m_dwLogin = ZEP_LOGIN_DONE;
        m_dwFailedLogins = 0;
        return;
    }
    m_dwLogin = ZEP_LOGIN_USER;
    m_bUserAccepted = false;
    // With a limit of 3, the third failed password drops the client; DropClient resets the count
    // for the next one.
    if (++m_dwFailedLogins >= kMaxFailedLogins) {
        m_host.Print("\nlogin failed 3 times, closed by telnetSvr\n");
        DropClient();
    }
}

namespace {

struct TToken {
    char* text;
    bool inString;
    bool inChar;
};

bool IsSeparator(char c) { return c == '\t' || c == '\n' || c == ' ' || c == '(' || c == ')' || c == ','; }

}  // namespace

void CTelSession::RunCommand(const char* entry) {
    char buf[ZEP_TEL_LINE_MAX + 1] = {};
    std::snprintf(buf, sizeof buf, "%s", entry);
    const size_t len = std::strlen(buf);

    // The command name and ten arguments; further tokens are ignored.
    TToken toks[1 + ZEP_TEL_MAX_ARGS];
    u32 count = 0;
    bool inString = false, inChar = false, afterZero = true;
    size_t charOpen = 0;
    // The loop runs to len so the final NUL ends the last token. Quotes and separators outside
    // strings become NUL, and each byte after a NUL starts a token. A char literal must close
    // within two bytes: for 'a', the close is at charOpen + 2 and passes, while 'ab' closes at
    // charOpen + 3 and fails.
    for (size_t i = 0; i <= len; ++i) {
        const char c = buf[i];
        if (c == '"' && !inChar) {
            inString = !inString;
            buf[i] = 0;
            afterZero = true;
            continue;
        }
        if (c == '\'' && !inString) {
            if (!inChar) {
                charOpen = i;
            } else if (i - charOpen > 2) {
                m_host.Report("input error.\n");
                return;
            }
            inChar = !inChar;
            buf[i] = 0;
            afterZero = true;
            continue;
        }
        if (c == 0 || (!inString && IsSeparator(c))) {
            buf[i] = 0;
            afterZero = true;
            continue;
        }
        if (afterZero && count < 1 + ZEP_TEL_MAX_ARGS) toks[count++] = TToken{&buf[i], inString, inChar};
        afterZero = false;
    }
    if (inString || inChar) {
        m_host.Report("input error.\n");
        return;
    }
    if (count == 0) return;

    ZepParam args[ZEP_TEL_MAX_ARGS] = {};
    // Token 1 becomes args[0]. "5" gives 5 and "-3" gives -3. "abc" gives atoi 0 without a leading
    // '0', so its text pointer is passed. "0x10" starts with '0', so it passes 0.
    for (u32 k = 0; k + 1 < count; ++k) {
        const TToken& t = toks[k + 1];
        if (t.inString) {
            args[k] = reinterpret_cast<ZepParam>(t.text);
        } else if (t.inChar) {
            args[k] = static_cast<ZepParam>(static_cast<intptr_t>(static_cast<signed char>(t.text[0])));
        } else {
            const int v = std::atoi(t.text);
            // A bare word passes as a string.
            args[k] = (v == 0 && t.text[0] != '0') ? reinterpret_cast<ZepParam>(t.text)
                                                   : static_cast<ZepParam>(static_cast<intptr_t>(v));
        }
    }

    const char* name = toks[0].text;
    if (std::strcmp(name, "bye") == 0) {
        m_host.Report("\n  bye......\n");
        m_host.Pause(500);
        DropClient();
        // DropClient has already reset the session to no login; this leaves it at the user-name
        // state, which the server loop resets again once it sees no client socket.
        m_dwLogin = ZEP_LOGIN_USER;
        return;
    }
    if (std::strcmp(name, "zephelp") == 0) {
        m_host.Help();
        return;
    }
    if (std::strcmp(name, "zepms") == 0) {
        for (u32 i = 0; i < 20; ++i) {
            char mod[32];
            if (m_host.ModuleEntry(i, nullptr, mod, sizeof mod))
                Reportf("MoudleName:%s\t,MoudleNum:%d\n", mod, static_cast<int>(i));
        }
        m_host.Report("\n");
        return;
    }
    if (std::strcmp(name, "zeprc") == 0) {
        // Token 1 picks the module entry and token 2 the function, so args[0] and args[1] are
        // consumed. The called function gets args[2] to args[9], and its last two arguments stay
        // zero. "zeprc 3 Foo 7" calls Foo in entry 3 with 7 first.
        const char* func = count > 2 ? toks[2].text : "";
        const intptr_t num = count > 1 && !toks[1].inString ? static_cast<intptr_t>(args[0]) : -1;
        void* h = nullptr;
        char mod[32] = {};
        // A number outside the table or a free entry: no such command there.
        if (num < 0 || num >= 20 || !m_host.ModuleEntry(static_cast<u32>(num), &h, mod, sizeof mod)) {
            Reportf("function '%s' doesn't exist!\n", func);
            return;
        }
        void* fn = func[0] ? m_host.FindInModule(h, func) : nullptr;
        if (!fn) {
            Reportf("\nnot find func %s in module:%s\n", func, mod);
            return;
        }
        ZepParam a[ZEP_TEL_MAX_ARGS] = {};
        for (u32 k = 0; k < 8; ++k) a[k] = args[k + 2];
        m_host.Call(fn, a);
        return;
    }
    void* fn = m_host.FindCommand(name);
    if (!fn) {
        Reportf("function '%s' doesn't exist!\n", name);
        return;
    }
    m_host.Call(fn, args);
}

// HandleByte only adds bytes while m_dwLineLen is below ZEP_TEL_LINE_MAX, so this NUL lands at
// most at that index.
void CTelSession::HandleLine() {
    m_achLine[m_dwLineLen] = 0;
    const char* p = m_achLine;
    while (*p && !std::isalnum(static_cast<unsigned char>(*p))) ++p;
    char entry[ZEP_TEL_LINE_MAX] = {};
    std::memcpy(entry, p, std::min(std::strlen(p), sizeof entry - 1));  // at most 99 bytes
    if (m_dwLogin == ZEP_LOGIN_USER || m_dwLogin == ZEP_LOGIN_PASSWORD) {
        LoginStep(entry);
    } else if (m_dwLogin == ZEP_LOGIN_DONE && entry[0]) {
        RunCommand(entry);
    }
}

void CTelSession::ClearLine() {
    m_dwLineLen = 0;
    std::memset(m_achLine, 0, sizeof m_achLine);
}

// Bytes 18 (^R) and 19 (^S) act before the no-login check, so they switch screen logging even
// while no login is running.
void CTelSession::HandleByte(u8 raw) {
    const u8 b = FilterByte(raw);
    // Consumed command bytes and the NUL that follows a carriage return carry nothing.
    if (b == 0) return;
    switch (b) {
        case 8:
        case 127:  // the erase key of Linux terminals
            if (m_dwLineLen > 0) {
                m_achLine[--m_dwLineLen] = 0;
                if (m_dwLogin != ZEP_LOGIN_PASSWORD) m_host.Print("\b \b");
            }
            return;
        // A client sending CR LF ends the line on CR; the LF is ignored, so no empty second line
        // follows.
        case 10:
        case 27:
        case 28:
        case 29:
        case 30: return;
        case 13:
            m_host.Print("\r\n");
            HandleLine();
            ClearLine();
            if (m_dwLogin != ZEP_LOGIN_NONE) SendPrompt();
            return;
        case 18:
            m_host.ScreenLog(true);
            m_host.Print("\nScreen log resumed again.\n");
            SendPrompt();
            return;
        case 19:
            m_host.ScreenLog(false);
            m_host.Print("\nScreen log disabled temporarily. Use ^R to resume it if necessary.\n\n");
            SendPrompt();
            return;
        default: break;
    }
    if (m_dwLogin == ZEP_LOGIN_NONE) return;  // no client yet, or it was dropped
    if (m_dwLogin != ZEP_LOGIN_PASSWORD) {
        const char echo[2] = {static_cast<char>(b), 0};
        m_host.Print(echo);
    }
    // The line holds up to ZEP_TEL_LINE_MAX bytes. The next byte is echoed but not stored, and it
    // ends the line.
    if (m_dwLineLen < ZEP_TEL_LINE_MAX) {
        m_achLine[m_dwLineLen++] = static_cast<char>(b);
        return;
    }
    // A full line is handled as it stands; the byte that did not fit is lost.
    m_host.Print("\n");
    HandleLine();
    if (m_dwLogin != ZEP_LOGIN_NONE) SendPrompt();
    ClearLine();
}
