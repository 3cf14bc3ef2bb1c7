#pragma once
// The running processes of the machine, with the file name of each one's
// executable. Read from the kernel's process table on every call; no state.
#include <string>
#include <vector>

struct _ProcrssInfo
{
    int pid = 0;
    std::string name; // last component of the executable path
};

class CZQProcessInfo
{
public:
    // Every running process in the kernel's order; processes whose
    // executable cannot be read are listed with an empty name.
    static std::vector<_ProcrssInfo> getProcessList();

    // The executable's file name of `pid`; empty when it cannot be read.
    static std::string getProcessNameByID(int pid);

    // Fills `buffer` (of `size` bytes) with process ids; returns how many it wrote.
    static int proc_listallpids(int *buffer, int size);
};
