#pragma once
// One telnet shell session: the negotiation filter, the line editor, the
// login and the command parser, fed one byte at a time. It owns no socket:
// everything it prints, the credential check, the command lookup and the
// closing of the client go through its host.
#include <string>

#include "zep/zeptypes.h"

constexpr u32 ZEP_TEL_LINE_MAX = 100;
constexpr u32 ZEP_TEL_CRED_LEN = 20;  // buffers of the user name and the password
constexpr u32 ZEP_TEL_MAX_ARGS = 10;

enum : u32 { ZEP_LOGIN_NONE = 0, ZEP_LOGIN_USER = 1, ZEP_LOGIN_PASSWORD = 2, ZEP_LOGIN_DONE = 3 };

class ITelHost {
public:
    // Text to the client as it stands (prompts, echo).
    virtual void Print(const char* szText) = 0;
    // A line of the shell's own output (command results, errors).
    virtual void Report(const char* szText) = 0;
    virtual bool UserMatches(const char* szEntry) = 0;
    virtual bool PasswordMatches(const char* szEntry) = 0;
    // Closes the client; the session is reset by the caller.
    virtual void Drop() = 0;
    // The prompt's name ("" for a bare line).
    virtual std::string PromptName() = 0;
    // Entry dwIndex (0..19) of the module registry: FALSE when free.
    virtual BOOL32 ModuleEntry(u32 dwIndex, void** ppHandle, char* pName, u32 dwNameLen) = 0;
    // A debug command by name, or in one module; null when there is none.
    virtual void* FindCommand(const char* szName) = 0;
    virtual void* FindInModule(void* pHandle, const char* szName) = 0;
    // Calls a command with its ten arguments and prints its value.
    virtual void Call(void* pfn, const ZepParam* pArgs) = 0;
    virtual void Help() = 0;
    virtual void Pause(u32 dwMs) = 0;
    // ^R / ^S: screen log on or off.
    virtual void ScreenLog(bool bOn) = 0;

protected:
    ~ITelHost() = default;
};

class CTelSession {
public:
    explicit CTelSession(ITelHost& host) : m_host(host) {}
    // A new client: the user name comes first.
    void Start();
    void Reset();
    void HandleByte(u8 byRaw);
    u32 Login() const { return m_dwLogin; }

private:
    u8 FilterByte(u8 b);
    void SendPrompt();
    void DropClient();
    void LoginStep(const char* szEntry);
    void RunCommand(const char* szEntry);
    void HandleLine();
    void ClearLine();
    void Reportf(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

    ITelHost& m_host;
    u32 m_dwLogin = ZEP_LOGIN_NONE;
    bool m_bUserAccepted = false;
    u32 m_dwFailedLogins = 0;
    char m_achLine[ZEP_TEL_LINE_MAX + 1] = {};
    u32 m_dwLineLen = 0;
    // negotiation filter
    bool m_bCommandExpected = false;
    u32 m_dwSubState = 0;  // 0 data, 1 option byte expected, 2 inside a sub-negotiation
    u32 m_dwSubCount = 0;
};
