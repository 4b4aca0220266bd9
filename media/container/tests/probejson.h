#pragma once
// What the recording tests read of ffprobe's, mediainfo's and ffmpeg's
// output: JSON fields as text, and the hashes of one stream in framemd5.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/rigenv.h"

namespace probe {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
inline JsonPtr ParseJson(const std::string& s) { return JsonPtr(cJSON_Parse(s.c_str()), cJSON_Delete); }
// A string or number field as text; "" when missing.
inline std::string Str(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : cJSON_IsNumber(v) ? std::to_string(v->valueint) : "";
}
// The hashes of one stream's frames in framemd5 output.
inline std::vector<std::string> Hashes(const std::string& s, int stream) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#' && std::atoi(line.c_str()) == stream)
            out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}
// A command's standard output, its errors dropped.
inline std::string Quiet(const std::string& cmd) { return rig::Run(cmd + " 2>/dev/null"); }

}  // namespace probe
