// Display adapters from the DRM class folder of sysfs.
#include "platform/display.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace plat {

namespace {

// First line of the file with trailing whitespace cut and letters lowered; a missing or unreadable
// file yields an empty string.
std::string ReadLower(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

// "cardN" with N all digits; -1 for anything else.
long CardNumber(const std::string& name) {
    // The size test refuses a bare "card" with no digits.
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return -1;
    if (!std::all_of(name.begin() + 4, name.end(), [](unsigned char ch) { return std::isdigit(ch); })) return -1;
    // Only digits reach strtol, so there is no sign: "card12" gives 12.
    return std::strtol(name.c_str() + 4, nullptr, 10);
}

}  // namespace

// Entries such as "card0-HDMI-A-1" fail CardNumber and are skipped.
std::vector<DisplayCard> DisplayCards(const char* szDrmRoot) {
    namespace fs = std::filesystem;
    std::vector<std::pair<long, DisplayCard>> found;
    std::error_code ec;
    // An error opening the folder or stepping through it ends the walk with what was found so far,
    // instead of throwing.
    for (fs::directory_iterator it(szDrmRoot ? szDrmRoot : "/sys/class/drm", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const long n = CardNumber(name);
        if (n < 0) continue;
        const fs::path dev = it->path() / "device";
        // A missing boot_vga reads empty, so the card counts as not the boot adapter.
        found.push_back({n, DisplayCard{name, ReadLower(dev / "boot_vga") == "1", ReadLower(dev / "vendor"),
                                        ReadLower(dev / "device")}});
    }
    // Directory order is unspecified; sorting by number puts card2 before card10, which a name
    // sort would not.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DisplayCard> cards;
    cards.reserve(found.size());
    for (auto& f : found) cards.push_back(std::move(f.second));
    return cards;
}

}  // namespace plat
