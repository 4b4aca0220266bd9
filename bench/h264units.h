/*
 * Reads the whole file, then slices it front to back into consecutive byte runs whose lengths are
 * ffprobe's packet sizes, one size per output line.
 */
#pragma once
// The access units of a raw H.264 file, cut by ffprobe's packet sizes.
#include <sstream>
#include <string>
#include <vector>

#include "testing/media.h"
#include "testing/rigenv.h"

inline std::vector<std::vector<unsigned char>> CutAccessUnits(const std::string& path) {
    const std::vector<unsigned char> file = rig::ReadFile(path);
    std::istringstream in(rig::Run("ffprobe -v error -show_packets -show_entries packet=size -of csv=p=0 " + path));
    std::vector<std::vector<unsigned char>> units;
    size_t at = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const size_t n = std::stoul(line);
        // A size running past the file's end gives an empty list, not a partial one; bytes left
        // after the last size are dropped.
        if (at + n > file.size()) return {};
        units.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
        at += n;
    }
    return units;
}
