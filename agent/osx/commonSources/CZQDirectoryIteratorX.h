#pragma once
// The file-system walker: lists one directory level with the entries' catalog
// data, in the order the file system returns them (nothing is sorted). A
// path that does not start with "/" is relative to the volumes folder
// "/Volumes" (under the system root), and a walk of everything visits every
// local volume found there, network volumes skipped. fileJob() and
// directoryJob() are left to subclasses.
#include "CZQDirectoryIterator.h"

class CZQDirectoryIteratorX : public CZQDirectoryIterator
{
public:
    ~CZQDirectoryIteratorX() override;
    char getSeparatorChar() override { return '/'; }
    void iterateDir() override;
    void iterateDir(const std::string &path) override;
};
