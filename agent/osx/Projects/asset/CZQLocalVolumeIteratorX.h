#pragma once
// A file-system walker whose walk of every local volume takes the local
// block-device mounts (CZQLocalVolumesX): each volume is walked from its mount
// point with its name as the first path element, and the walk stays on that
// volume's file system (other mounts below it are volumes of their own or
// not local). Walks of a given path behave as CZQDirectoryIteratorX's.
#include "CZQDirectoryIteratorX.h"

#include <string>
#include <sys/types.h>

class CZQLocalVolumeIteratorX : public CZQDirectoryIteratorX
{
public:
    ~CZQLocalVolumeIteratorX() override;
    void iterateDir() override;
    void iterateDir(const std::string &path) override;

private:
    bool mOnVolume = false;
    dev_t mVolumeDevice = 0;
    std::string mVolumePrefix; // the volume's name and "/": how walk paths begin
    std::string mVolumeRoot;   // its mount point's real path, ending in "/"
};
