// Fake sudo: records its arguments in <root>/fake/sudo.args (FakeTool.h), then
//   sudo -v                  validates: exit 0, or 1 while <root>/fake/sudo.refuse exists
//   sudo -u <user> cmd ...   runs cmd as <user> of <root>/etc/passwd
//   sudo -u #<uid> cmd ...   runs cmd as that uid (its passwd group, else gid = uid)
//   sudo [--] cmd ...        runs cmd (as root when this runs as root)
// While <root>/fake/sudo.refuse exists every call is refused with exit 1, as a
// wrong or cancelled password is. cmd is run by its path, never a shell.
#include "../fake_tool/FakeTool.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

namespace {

bool lookUp(const std::string &base, const std::string &name, uid_t &uid, gid_t &gid)
{
    const bool numeric = name.size() > 1 && name[0] == '#' && name.find_first_not_of("0123456789", 1) == std::string::npos;
    std::ifstream passwd(base + "/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ':');)
            fields.push_back(field);
        if (fields.size() >= 4 && (numeric ? fields[2] == name.substr(1) : fields[0] == name)) {
            uid = static_cast<uid_t>(std::stoul(fields[2]));
            gid = static_cast<gid_t>(std::stoul(fields[3]));
            return true;
        }
    }
    if (numeric) {
        uid = static_cast<uid_t>(std::stoul(name.substr(1)));
        gid = static_cast<gid_t>(uid);
    }
    return numeric;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string base = fake_tool::begin("sudo", argc, argv);
    if (std::ifstream(base + "/fake/sudo.refuse")) {
        std::fprintf(stderr, "sudo: a password is required\n");
        return 1;
    }
    int at = 1;
    if (at < argc && std::strcmp(argv[at], "-v") == 0)
        return 0;
    if (at + 1 < argc && std::strcmp(argv[at], "-u") == 0) {
        uid_t uid = 0;
        gid_t gid = 0;
        if (!lookUp(base, argv[at + 1], uid, gid)) {
            std::fprintf(stderr, "sudo: unknown user %s\n", argv[at + 1]);
            return 1;
        }
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            return 1;
        at += 2;
    }
    if (at < argc && std::strcmp(argv[at], "--") == 0)
        ++at;
    if (at >= argc) {
        std::fprintf(stderr, "usage: sudo [-v] [-u user] [--] command\n");
        return 1;
    }
    execv(argv[at], argv + at);
    std::perror("sudo");
    return 1;
}
