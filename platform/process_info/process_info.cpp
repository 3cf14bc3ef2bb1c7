#include "process_info.h"

#include <fstream>
#include <iterator>

namespace platform {

std::vector<std::string> split_cmdline(const std::string &block)
{
    std::vector<std::string> args;
    size_t from = 0;
    while (from < block.size()) {
        size_t end = block.find('\0', from);
        if (end == std::string::npos)
            end = block.size();
        args.push_back(block.substr(from, end - from));
        from = end + 1;
    }
    return args;
}

std::vector<std::string> process_arguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return split_cmdline(block);
}

} // namespace platform
