#pragma once
// One entry met by a directory walk. The walker owns the item and it is valid
// only during the fileJob()/directoryJob() call that receives it.
#include <string>

class CZQDirectoryIterator;

class CZQFSItem
{
public:
    explicit CZQFSItem(CZQDirectoryIterator *walker) : mWalker(walker) {}

    // False for dot names: files still being written carry one.
    virtual bool isVisible() = 0;
    virtual std::string getName() = 0;
    virtual std::string getDisplayName() = 0;
    // The folder holding the entry as the walk sees it: the walker's path
    // stack, each element followed by the separator.
    virtual std::string getPath();
    virtual ~CZQFSItem();

protected:
    CZQDirectoryIterator *mWalker;
};
