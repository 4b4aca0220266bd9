#pragma once
// A custom matrix file for libx264's cqmfile option: an intra 4x4 luma, an
// inter 4x4 chroma and an inter 8x8 luma list of its own.
#include <fstream>
#include <string>

inline void WriteCustomCqm(const std::string& path) {
    std::ofstream cqm(path);
    cqm << "INTRA4X4_LUMA =\n6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42\n"
           "INTER4X4_CHROMA =\n10,14,20,24,14,20,24,27,20,24,27,30,24,27,30,34\n"
           "INTER8X8_LUMA =\n";
    for (int i = 0; i < 64; ++i) cqm << (9 + (i % 8) + (i / 8) * 2) << (i < 63 ? "," : "\n");
}
