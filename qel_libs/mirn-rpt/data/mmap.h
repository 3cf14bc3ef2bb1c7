#pragma once
// Memory-mapped files for large reads and writes. The length is a 32-bit
// field, so files of 2 GiB or more are refused rather than cut.
namespace mirn {

struct _mmap {
    int fd;
    int length;
    void *data;
};

// `flags` are those of open(2); `size` -1 means 4 MiB for writing. A write-only
// mode becomes read-write. Every failure throws mirn::exception "_mmap_open".
_mmap *mmap_open(const char *path, long flags, long size);
// Unmaps, sets the file's length to the mapped length, closes and frees.
void mmap_close(_mmap *map);

} // namespace mirn
