// The telnet shell's session fed byte by byte: option negotiation, the line
// editor, the login and the command parser. Its host admits the user "u"
// with password "p" and knows one command, "zepcmd".
#include <cstring>
#include <string>

#include "zeptelsession.h"

namespace {

char g_achCmdMark;  // the address the host gives for "zepcmd"

class CFuzzHost final : public ITelHost {
public:
    void Print(const char* s) override { out += s; }
    void Report(const char* s) override { out += s; }
    bool UserMatches(const char* e) override { return std::strcmp(e, "u") == 0; }
    bool PasswordMatches(const char* e) override { return std::strcmp(e, "p") == 0; }
    void Drop() override { ++drops; }
    std::string PromptName() override { return "fuzz"; }
    BOOL32 ModuleEntry(u32 i, void** h, char* name, u32 len) override {
        if (i != 3) return FALSE;
        if (h) *h = &g_achCmdMark;
        std::snprintf(name, len, "%s", "fuzzmod");
        return TRUE;
    }
    void* FindCommand(const char* name) override { return std::strcmp(name, "zepcmd") == 0 ? &g_achCmdMark : nullptr; }
    void* FindInModule(void* h, const char* name) override {
        if (h != &g_achCmdMark) __builtin_trap();
        return FindCommand(name);
    }
    void Call(void* fn, const ZepParam* a) override {
        if (fn != &g_achCmdMark) __builtin_trap();
        out += std::to_string(a[0] ^ a[ZEP_TEL_MAX_ARGS - 1]);
    }
    void Help() override {}
    void Pause(u32) override {}
    void ScreenLog(bool) override {}
    std::string out;
    u32 drops = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    CFuzzHost host;
    CTelSession ss(host);
    ss.Start();
    for (size_t i = 0; i < size; ++i) {
        ss.HandleByte(data[i]);
        if (ss.Login() == ZEP_LOGIN_NONE) ss.Start();  // the next client
        if (host.out.size() > (1u << 20)) host.out.clear();
    }
    return 0;
}
