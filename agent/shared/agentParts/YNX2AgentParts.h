#pragma once
// The agent parts the uninstaller uses: system facts, directory listings and
// the sending of every stored file, over the agent common library and the
// daemon's send timer. Each function fills and returns the caller's value.
#include <list>
#include <string>

namespace YNX2AgentParts {

std::string &getLoginUserName(std::string &name);
std::string &getLocalHostName(std::string &name);
std::string &getComputerName(std::string &name);
std::string &getCurrentIPAddress(std::string &address);

// Full paths of the visible directories (files) directly in `startDir` whose
// names begin with `prefix` (every one for an empty prefix), in listing order.
std::list<std::string> &findDirectories(std::list<std::string> &found, const std::string &prefix,
                                        const std::string &startDir);
std::list<std::string> &findFiles(std::list<std::string> &found, const std::string &prefix,
                                  const std::string &startDir);

// Posts the stored asset files of the spool directory ("ASSET"), then every
// operation-log file of the spool directory and of every user's agent
// directory one by one, unmerged ("LOG"); an accepted file is deleted.
// 1 when every send succeeded, 0 otherwise (a failed asset send stops
// before any operation log; anything thrown counts as failure).
int sendAllStoreds();

} // namespace YNX2AgentParts
