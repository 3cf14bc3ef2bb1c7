#include "mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>

namespace mirn {

_mmap *mmap_open(const char *path, long flags, long size)
{
    if ((flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~long(O_ACCMODE)) | O_RDWR;
    const bool writable = (flags & O_ACCMODE) == O_RDWR;
    record_file_access(path, writable ? access_write : access_read);
    int fd = ::open(path, int(flags) | O_CLOEXEC, 0644);
    if (fd < 0)
        throw exception::function("_mmap_open");
    struct stat st;
    long long length = 0;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        length = writable ? (size == -1 ? 4194304 : size) : (long long)st.st_size;
        ok = length > 0 && length <= INT_MAX;
    }
    if (ok && writable && st.st_size < length) {
        char zero = 0;
        ok = ::pwrite(fd, &zero, 1, off_t(length - 1)) == 1;
    }
    void *data = MAP_FAILED;
    if (ok)
        data = ::mmap(nullptr, size_t(length), PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        throw exception::function("_mmap_open");
    }
    return new _mmap{fd, int(length), data};
}

void mmap_close(_mmap *map)
{
    ::munmap(map->data, size_t(map->length));
    if (::ftruncate(map->fd, off_t(map->length)) != 0) {
        // a read-only descriptor cannot set the length; nothing to do
    }
    ::close(map->fd);
    delete map;
}

} // namespace mirn
