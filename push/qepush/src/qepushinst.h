#pragma once
// The daemon instance of qepush's push application (207): the node to zorb,
// the control events, the stream check and the exit on node loss.
#include "streampush.h"
#include "zep/zep.h"

class CQePushInst : public CInstance {
public:
    CQePushInst() = default;
    ~CQePushInst() = default;

    void DaemonInstanceEntry(const CMessage* pMsg, CApp* pApp) override;
    void InstanceEntry(const CMessage*) override {}

private:
    void OnPowerOn();
    void OnCheckTimer();
    int PostZorb(u16 wEvent, const void* pContent, u16 wLen);

    CStreamPush m_cStreamPush;
    u32 m_dwZorbNode = 0;      // Zep task only
    u32 m_dwCheckFailCnt = 0;  // Zep task only
};

using CQePushApp = zTemplate<CQePushInst, 1, CAppNoData, 0>;

// The port of zorb's node server: 6215, unless MP_ZORB_NODE_PORT names another
// (tests run their own node server beside a real zorb).
u16 QePushZorbPort();
