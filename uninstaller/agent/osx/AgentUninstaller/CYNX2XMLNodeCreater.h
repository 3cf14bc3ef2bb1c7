#pragma once
// Node paths into the agent's configuration files ("ynx2_system/server_address").
#include <string>

class CYNX2XMLNodeCreater
{
public:
    static std::string rootNodeName(const std::string &root, const std::string &next) { return root + "/" + next; }
};
