#pragma once
// Local network interfaces.
#include <cstdint>
#include <vector>

namespace plat {

// IPv4 addresses of the local interfaces (network byte order), in the order
// the system lists the interfaces; empty when they cannot be read.
std::vector<std::uint32_t> LocalIpv4Addresses();

}  // namespace plat
