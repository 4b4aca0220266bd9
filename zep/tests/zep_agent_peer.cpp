// The second process of the test-kit tests: a Zep process running the kit.
// Prints "port N" (its node server, on a free loopback port) and serves until
// its standard input closes. It writes its agent log files in its working folder.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include "zep/zepagent.h"
#include "zep/zepnode.h"

int main() {
    if (!ZepInit(FALSE)) return 1;
    if (ZepCreateTcpNode(0, FALSE, htonl(INADDR_LOOPBACK)) < 0) return 1;
    const u16 port = ZepAgentStart();
    if (port == 0) return 1;
    std::printf("port %u\n", port);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    ZepQuit();
    return 0;
}
