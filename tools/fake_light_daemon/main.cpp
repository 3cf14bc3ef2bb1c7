// Fake "qel_light_daemon": serves that local IPC endpoint (or the one named
// by its argument, such as a session host's "qellightfast_<n>") under the
// system root and appends each request, in hex, as one line to
// <root>/fake/<endpoint>.requests; answers nothing. Prints "READY" once it
// serves and ends when its standard input closes.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/data/ipc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

class recorder : public mirn::ipc {
public:
    recorder(const std::string &name, std::string file) : mirn::ipc(mirn::ipc::none, name), m_file(std::move(file)) {}
    std::string commandReceived(const std::string &request) override
    {
        static const char digits[] = "0123456789abcdef";
        std::string line;
        for (unsigned char c : request) {
            line += digits[c >> 4];
            line += digits[c & 15];
        }
        std::ofstream(m_file, std::ios::app) << line << "\n";
        return std::string();
    }

private:
    std::string m_file;
};

} // namespace

// The library lives as long as the process; a global keeps it reachable.
mirn::init *g_library = nullptr;

int main(int argc, char **argv)
{
    g_library = new mirn::init(nullptr);
    const char *root = std::getenv("QEL_SYSTEM_ROOT");
    const std::string name = argc > 1 ? argv[1] : "qel_light_daemon";
    auto server = mirn::ipc::create<recorder>(name, std::string(root ? root : "") + "/fake/" + name + ".requests");
    if (!server->running())
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
