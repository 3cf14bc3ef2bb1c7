// A launcher of one of Pavona's stand-alone entries: loads Pavona.so from
// its own directory, calls the entry (which reads the command line from the
// process itself) and exits with the entry's result.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

int main()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("readlink /proc/self/exe");
        return 127;
    }
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    const std::string library = dir + "/Pavona.so";
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), ::dlerror());
        return 127;
    }
    auto entry = reinterpret_cast<int (*)()>(::dlsym(handle, PAVONA_ENTRY));
    if (!entry) {
        std::fprintf(stderr, "no entry %s in %s\n", PAVONA_ENTRY, library.c_str());
        return 127;
    }
    const int result = entry();
    // The library's threads may still run: leave without static destructors.
    std::fflush(nullptr);
    ::_exit(result);
}
