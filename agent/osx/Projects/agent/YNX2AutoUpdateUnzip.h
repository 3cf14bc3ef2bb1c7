#pragma once
// Unpacks an update package (a zip archive) into the directory that holds it.
//
// Guarantees:
// - Entries are extracted in archive order; the first entry that fails ends
//   the extraction and the entries before it stay on disk. A file whose
//   target cannot be created is skipped and the extraction goes on.
// - Nothing is ever written outside the archive's directory: an entry whose
//   name starts with "/", has a ".." component, is empty, holds a NUL byte or
//   does not fit the 512-byte name buffer is refused whole (never cut) and
//   ends the extraction with NAME_REFUSED. Existing targets are removed
//   first and created anew without following links, and an entry whose
//   folders on the way include a link (or a file) is skipped.
// - Only directories named by an entry of their own are created (mode 0755);
//   files get the modes of the process's creation mask. No modes, times or
//   owners are taken from the archive.
// - Entries stream through one 8192-byte buffer.
// Failures go to the Poco logger "DebugLogger" (fatal), each extracted name
// at trace level; the caller looks for the files it needs afterwards.
#include <string>

class YNX2AutoUpdateUnzip
{
public:
    static constexpr int WRITE_FAILED = -1;
    static constexpr int NO_DIRECTORY_PART = 203;
    static constexpr int REMOVE_FAILED = 204;
    static constexpr int NAME_REFUSED = 205;
    static constexpr size_t NAME_BUFFER = 512;
    static constexpr size_t CHUNK = 8192;

    static void doDecompress(const std::string &zipPath);
    // `zip` is an open minizip unzFile.
    static void doExtract(void *zip, const std::string &zipPath);
    // 0 or one of the codes above (or minizip's own error code).
    static int doExtractCurrentFile(void *zip, const std::string &zipPath);

    // The name rule on its own: true when `name` may be extracted.
    static bool isAcceptableName(const std::string &name);
};
