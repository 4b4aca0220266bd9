#pragma once
// Who holds the other end of a local TCP connection: the kernel's socket
// diagnostics name the user that owns the peer's socket.
#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace plat {

// The user owning the peer socket of a connected IPv4 TCP socket whose peer
// is on this machine; empty when the kernel does not know the peer (a remote
// host, a peer already gone) or cannot be asked.
std::optional<uid_t> LocalPeerOwner(int sock);

// True when the peer of sock is a socket of this process's effective user,
// or of root when bAdmitRoot is set.
bool PeerIsOwnUser(int sock, bool bAdmitRoot);

// Reads the owner out of a socket-diagnostics reply (netlink messages as the
// kernel sends them); empty when the reply holds an error or no socket.
std::optional<uid_t> ParseSockDiagReply(const void* pReply, size_t dwLen);

}  // namespace plat
