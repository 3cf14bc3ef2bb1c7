#pragma once
// A fresh system root per test: VELMO_SYSTEM_ROOT points at a new temporary
// directory for the test's lifetime, so no test touches real locations and
// parallel tests never share a folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

class TempSystemRoot
{
public:
    TempSystemRoot()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/agent-root-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        mRoot = pattern;
        setenv("VELMO_SYSTEM_ROOT", mRoot.c_str(), 1);
    }
    ~TempSystemRoot()
    {
        unsetenv("VELMO_SYSTEM_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(mRoot, ignored);
    }
    TempSystemRoot(const TempSystemRoot &) = delete;
    TempSystemRoot &operator=(const TempSystemRoot &) = delete;

    const std::string &root() const { return mRoot; }
    // `absolute` (starting with "/") inside the root.
    std::string path(const std::string &absolute) const { return mRoot + absolute; }

    // Writes `content` at `absolute` inside the root, creating its folders.
    std::string write(const std::string &absolute, const std::string &content) const
    {
        std::string full = path(absolute);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
        return full;
    }
    std::string mkdir(const std::string &absolute) const
    {
        std::string full = path(absolute);
        std::filesystem::create_directories(full);
        return full;
    }

    static std::string read(const std::string &full)
    {
        std::ifstream in(full, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string mRoot;
};
