#pragma once
// The lines the daemon wrote to the agent log under the current system root,
// each as "<priority letter> <text>" without the time stamp and source.
#include "CYNX2Settings.h"

#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> agentLogLines()
{
    std::vector<std::string> lines;
    std::ifstream in(CYNX2Settings::getYNX2LogFile());
    std::string line;
    const std::string source = "[YNX2] ";
    while (std::getline(in, line)) {
        size_t at = line.find(source);
        if (at != std::string::npos && !line.empty())
            lines.push_back(line.substr(0, 1) + " " + line.substr(at + source.size()));
    }
    return lines;
}

inline bool agentLogHas(const std::string &line)
{
    for (const std::string &l : agentLogLines())
        if (l == line)
            return true;
    return false;
}
