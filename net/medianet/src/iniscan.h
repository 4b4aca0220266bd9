#pragma once
// The ini lookup over a file's bytes, shared by the reading and the writing
// functions. Each lookup keeps its own block-comment state.
#include <cstddef>
#include <string>
#include <string_view>

namespace vxvsys {

constexpr std::size_t INI_NAME_MAX = 50;     // section and key names
constexpr std::size_t INI_LINE_MAX = 1023;   // characters of a line that count

struct TIniHit {
    bool sectionFound = false;
    std::size_t afterHeader = 0;  // offset of the line after the section header
    bool keyFound = false;        // a line of the key (its value may be empty)
    std::size_t lineStart = 0;    // the key's line
    std::size_t lineNext = 0;     // the line after it
    std::string value;            // trimmed; empty counts as missing
    bool stoppedAtHeader = false; // the search met the next section (or gave up)
};

// Looks the key up under the section. Never reads outside the bytes given.
TIniHit IniFind(std::string_view content, std::string_view section, std::string_view key);

}  // namespace vxvsys
