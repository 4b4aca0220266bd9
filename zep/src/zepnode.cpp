// Messages for other processes. Nodes are TCP links to other Zep processes;
// this process has none open, so every remote destination is a node not in use.
#include "zepinternal.h"
#include "zepwire.h"

int ZepNodePostMsg(CMessage* pMsg) {
    const u32 node = pMsg->dstnode;
    ZepFree(pMsg);
    ZepLog(255, "Zep: postmsg failed due to dstNode %d (%u.%u.%u.%u) not exist.\n", node, 0u, 0u, 0u, 0u);
    ++ZepState().failPostNode;
    return 1;
}

CMessage* ZepExpandMsg(CMessage* pMsg) {
    CMessage* p = pMsg;
    return ZepUncompressMsg(&p, nullptr) ? p : nullptr;
}
