// Line walk and key lookup of the ini files.
#include "iniscan.h"

#include <cstdio>
#include <strings.h>

namespace vxvsys {

namespace {

// Strips only blanks and tabs and returns a narrower view of the same bytes without copying; a
// trailing CR is removed by Next before this runs.
std::string_view TrimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Names must have equal length and match without regard to case, and a name longer than
// INI_NAME_MAX (50) never matches, so a 51-character section or key can never be found.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && a.size() <= INI_NAME_MAX && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

enum class EKind { Skip, Header, Key };

// One lookup's walk over the lines. The block-comment state lives here, so
// an unclosed "/*" reaches no later lookup.
class CIniWalk {
public:
    explicit CIniWalk(std::string_view content) : m_buf(content) {}

    // Next line: kind, trimmed text, its start and the next line's start.
    bool Next(EKind* kind, std::string_view* text, std::size_t* start, std::size_t* next) {
        if (m_pos >= m_buf.size()) return false;
        *start = m_pos;
        const std::size_t nl = m_buf.find('\n', m_pos);
        const std::size_t end = nl == std::string_view::npos ? m_buf.size() : nl;
        m_pos = nl == std::string_view::npos ? m_buf.size() : nl + 1;
        *next = m_pos;
        std::string_view line = m_buf.substr(*start, end - *start);
        // Only the first 1023 characters count, and the rest of the line is dropped before the CR
        // check.
        if (line.size() > INI_LINE_MAX) line = line.substr(0, INI_LINE_MAX);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = TrimView(line);
        *text = line;
        *kind = Classify(line);
        return true;
    }

private:
    EKind Classify(std::string_view line) {
        if (m_inBlock) {
            if (line.find("*/") != std::string_view::npos) m_inBlock = false;
            return EKind::Skip;
        }
        if (line.empty() || line.starts_with("#") || line.starts_with(";") || line.starts_with("//") ||
            line.starts_with("--"))
            return EKind::Skip;
        if (line.starts_with("/*")) {
            if (line.find("*/", 2) == std::string_view::npos) m_inBlock = true;
            return EKind::Skip;
        }
        // "[a] x" is not a header because the bracket must end the trimmed line; "[]" is a header
        // with an empty name.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') return EKind::Header;
        if (line.find('=') != std::string_view::npos) return EKind::Key;
        return EKind::Skip;
    }

    std::string_view m_buf;
    std::size_t m_pos = 0;
    bool m_inBlock = false;
};

}  // namespace

// The first pass stops at the first header matching the section, and the second scans only that
// section, so a later repeated section is never searched and the first matching key wins.
TIniHit IniFind(std::string_view content, std::string_view section, std::string_view key) {
    TIniHit hit;
    CIniWalk walk(content);
    EKind kind;
    std::string_view text;
    std::size_t start = 0, next = 0;
    while (walk.Next(&kind, &text, &start, &next)) {
        if (kind == EKind::Header && SameName(TrimView(text.substr(1, text.size() - 2)), section)) {
            hit.sectionFound = true;
            hit.afterHeader = next;
            break;
        }
    }
    if (!hit.sectionFound) return hit;
    while (walk.Next(&kind, &text, &start, &next)) {
        if (kind == EKind::Header) {
            hit.stoppedAtHeader = true;
            return hit;
        }
        if (kind != EKind::Key) continue;
        const std::size_t eq = text.find('=');
        // An '=' at index 50 or beyond leaves no room for a valid name; the search gives up and
        // reports stoppedAtHeader. For example, '=' at index 60 prints column 61, and later keys
        // of the section are not found.
        if (eq >= INI_NAME_MAX) {
            std::printf("vxvsys: key line of [%.*s] too long, '=' at column %zu\n", static_cast<int>(section.size()),
                        section.data(), eq + 1);
            hit.stoppedAtHeader = true;
            return hit;
        }
        if (!SameName(TrimView(text.substr(0, eq)), key)) continue;
        hit.keyFound = true;
        hit.lineStart = start;
        hit.lineNext = next;
        // The value is copied because the view points into content; an empty value still sets
        // keyFound.
        hit.value = std::string(TrimView(text.substr(eq + 1)));
        return hit;
    }
    // The section was found but the key was not, and no header followed, so the section runs to
    // the end of content.
    return hit;
}

}  // namespace vxvsys
