#pragma once
// Display adapters as the kernel lists them: the DRM cards of sysfs
// (/sys/class/drm/cardN/device), with their PCI identity and boot flag.
#include <string>
#include <vector>

namespace plat {

struct DisplayCard {
    std::string name;    // "card0"
    bool bBootVga;       // device/boot_vga reads 1: the adapter the firmware booted on (the primary one)
    std::string vendor;  // device/vendor, lower case ("0x8086"); empty when unreadable
    std::string device;  // device/device, lower case ("0x46a6")
};

// The cards under szDrmRoot (default /sys/class/drm), by card number.
// Connector entries (card0-HDMI-A-1) and render nodes are not cards. An
// unreadable root gives none.
std::vector<DisplayCard> DisplayCards(const char* szDrmRoot = nullptr);

}  // namespace plat
