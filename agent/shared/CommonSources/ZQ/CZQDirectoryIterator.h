#pragma once
// Abstract directory walker: keeps the path of the directory being visited as
// a stack of names and calls fileJob() or directoryJob() for every entry of
// it. A walk goes one level deep; directoryJob() implementations that want
// to descend call iterateThisDir(). The path stack is empty between walks.
// A path that does not exist or cannot be listed contributes nothing and
// reports nothing. One walker belongs to one caller.
#include <string>
#include <vector>

class CZQFSItem;

class CZQDirectoryIterator
{
public:
    virtual char getSeparatorChar() = 0;
    virtual ~CZQDirectoryIterator();
    // Every local volume.
    virtual void iterateDir() = 0;
    // One directory; `path` ends with the separator.
    virtual void iterateDir(const std::string &path) = 0;
    virtual void fileJob(CZQFSItem *item) = 0;
    virtual void directoryJob(CZQFSItem *item) = 0;

    // Walks one directory (every local volume when `path` is empty).
    void iterate(const std::string &path);
    void iterate(const std::vector<std::string> &paths);
    // Fills the path stack from `path`; a leading separator stays part of the
    // first element ("/Users/alice/" gives "/Users", "alice").
    void dividePath(const std::string &path);
    // Descends into a directory entry met by the walk.
    void iterateThisDir(CZQFSItem *item);

    const std::vector<std::string> &getPathStack() const { return mPathStack; }

protected:
    void pushPath(const std::string &name) { mPathStack.push_back(name); }
    void popPath()
    {
        if (!mPathStack.empty())
            mPathStack.pop_back();
    }

private:
    std::vector<std::string> mPathStack;
};
