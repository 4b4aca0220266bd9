#include "platform/netif.h"

#include <ifaddrs.h>
#include <netinet/in.h>

namespace plat {

// Lists the IPv4 address of each interface entry that has one, in network byte order. An interface
// with several addresses appears once per address, and a failed getifaddrs gives an empty list.
std::vector<std::uint32_t> LocalIpv4Addresses() {
    std::vector<std::uint32_t> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace plat
