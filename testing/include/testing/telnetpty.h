#pragma once
// Debian's telnet program in a pseudo-terminal, for logins to a console.
#include <unistd.h>

#include <string>

#include "testing/child.h"

namespace rig {

class CTelnetPty {
public:
    static bool Available() { return ::access("/usr/bin/telnet", X_OK) == 0; }

    explicit CTelnetPty(unsigned port) {
        TChildSpec spec;
        spec.argv = {"/usr/bin/telnet", "127.0.0.1", std::to_string(port)};
        spec.terminal = true;
        spec.stopSignal = SIGKILL;
        m_proc.Start(spec);
    }

    // Waits up to ms for s after the last match; the text up to it is dropped.
    bool WaitFor(const std::string& s, int ms = 10000);
    // Types s and a carriage return.
    void Type(const std::string& s);
    // Logs in; true when the prompt "<name>->" follows, false when the
    // console asks for the user name again.
    bool Login(const std::string& user, const std::string& pass, const std::string& prompt);
    // What came since the last match.
    const std::string& Text() const { return m_text; }

private:
    Child m_proc;
    std::string m_text;
};

}  // namespace rig
