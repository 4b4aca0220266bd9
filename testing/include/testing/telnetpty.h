#pragma once
// Debian's telnet program in a pseudo-terminal, for logins to a console.
// The text it shows is kept without carriage returns.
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

    // Waits up to ms for s after the last match; the text up to and
    // including it moves to Last().
    bool WaitFor(const std::string& s, int ms = 15000);
    // Types s and a carriage return.
    void Type(const std::string& s);
    // Logs in; true when the prompt "<name>->" follows, false when the
    // console asks for the user name again.
    bool Login(const std::string& user, const std::string& pass, const std::string& prompt);
    // What came since the last match.
    const std::string& Text() const { return m_text; }
    // The text of the last match, from the match before it.
    const std::string& Last() const { return m_last; }

private:
    Child m_proc;
    std::string m_text, m_last;
};

}  // namespace rig
