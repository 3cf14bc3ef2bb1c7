#pragma once
// Temporary copies of browser and other programs' files, which root reads
// only through copies of its own.
//
// Guarantees:
// - Copies live in a private folder (CTempDir): made fresh with mkdtemp
//   under the spool directory, mode 0700, and removed with everything in it
//   when released, so no name is fixed and no link planted beforehand can
//   redirect a write.
// - A copy is created O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600.
// - A source is opened through CZQCheckedFile: no link followed, a regular
//   file of the expected owner (the home's user) and at most MAX_BYTES; a
//   fifo in its place never blocks the reader.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class CTempDir
{
public:
    // A new private folder under `parent` (which must exist); isOpen() tells.
    explicit CTempDir(const std::string &parent);
    ~CTempDir();
    CTempDir(const CTempDir &) = delete;
    CTempDir &operator=(const CTempDir &) = delete;

    bool isOpen() const { return !mPath.empty(); }
    // The folder, ending in "/"; empty when it could not be made.
    const std::string &path() const { return mPath; }

private:
    std::string mPath;
};

// Reads `path` whole when CZQCheckedFile accepts it for `owner`; false
// otherwise (missing, a link, someone else's, too large, unreadable).
bool readBrowserData(const std::string &path, uid_t owner, std::string &buffer);

class CTempFile
{
public:
    static constexpr off_t MAX_BYTES = off_t(1) << 30;

    // Writes `bytes` to a new file `name` in `dir`; ok() tells.
    CTempFile(const CTempDir &dir, const std::string &name, const std::string &bytes);
    // The file stays until its folder goes.
    const std::string &path() const { return mPath; }
    bool ok() const { return mOk; }

private:
    std::string mPath;
    bool mOk = false;
};

class CTempFileS
{
public:
    // Copies the `required` names and then the `optional` ones from
    // `sourceDir` (ending in "/") into `dir`, streaming, each checked for
    // `owner`. A required file that fails clears ok(); an optional one that
    // is missing is left out. A failed file does not stop the others.
    CTempFileS(const std::string &sourceDir, const CTempDir &dir, const std::vector<std::string> &required,
               const std::vector<std::string> &optional, uid_t owner);
    ~CTempFileS();
    CTempFileS(const CTempFileS &) = delete;
    CTempFileS &operator=(const CTempFileS &) = delete;

    bool ok() const { return mOk; }
    // The destinations of the required names, in their order.
    const std::vector<std::string> &paths() const { return mPaths; }
    uint64_t bytesCopied() const { return mBytes; }

    // Copies one checked source to a new file; the bytes copied, or -1.
    static int64_t copyFile(const std::string &source, const std::string &destination, uid_t owner);

private:
    std::vector<std::string> mPaths;
    std::vector<std::string> mMade;
    bool mOk = true;
    uint64_t mBytes = 0;
};
