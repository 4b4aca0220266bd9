#pragma once
// The RTP media network library: its start-up. The settings, the sockets,
// the log and the ini-file functions have headers of their own beside this.
#include "zep/zeptypes.h"

// Result codes of the start-up.
enum : u32 {
    MEDIANET_OK = 0,
    MEDIANET_ERR_LIST_ALLOC = 16003,
    MEDIANET_ERR_RTCP_THREAD = 16009,
    MEDIANET_ERR_SOCK_INIT = 16200,
    MEDIANET_ERR_SEM = 16201,
    MEDIANET_ERR_WATCH_SOCKET = 16202,
    MEDIANET_ERR_WATCH_PORT = 16203,
    MEDIANET_ERR_RCV_THREAD = 16204,
};

// Reference-counted start of the library: the settings file (read once per
// process), socket lists, semaphores, the shared raw socket, the loop-back
// watch socket, the receive thread and the RTCP thread. A second call only
// counts. Returns 0 or one of the codes above. Needs the platform started
// (ZepInit): the receive thread takes its buffer from the platform pool.
ZEP_API u32 VxvSocketStartup();

// The port the watch socket is bound to on 127.0.0.1 (0 before start-up).
u16 VxvWatchPort();

// Receive sockets the receive thread serves, and the capacity of its list
// (512, doubled whenever it is full).
u32 VxvRcvSockCount();
u32 VxvRcvSockCapacity();
