#pragma once
// The machine's network interfaces with a hardware address: model (the
// driver's name), MAC address (twelve lower-case hex digits) and link speed
// in bits per second. Read from /sys/class/net under the system root, in
// interface-index order (the order the kernel discovered them); the loopback
// and interfaces without a MAC address are not listed.
#include <string>
#include <vector>

struct NICInfo
{
    std::string name;       // the driver's name, else (a virtual interface) the interface's own
    std::string macAddress; // never empty in a listed entry
    std::string speed;      // bits per second, "%lld"; empty when unknown
    int listingNumber = -1; // set by the network parser
};

class CZQNICInfoX
{
public:
    enum MACAddrType { AS_IS = 1, COLON_SEPARATED = 2, LOWER_CASE = 3, COLON_SEPARATED_LOWER = 4 };

    void collectNICInfo();
    // Index of the first interface whose MAC address equals the converted
    // input exactly; -1.
    int findNICInfo(const std::string &macAddress, int type) const;
    static void convertMACAddr(const std::string &input, int type, std::string &output);

    NICInfo &getNICInfo(int index) { return mList[static_cast<size_t>(index)]; }
    void setNICInfo(int index, const std::string &name) { getNICInfo(index).name = name; }
    void setNICInfo(int index, int listingNumber) { getNICInfo(index).listingNumber = listingNumber; }

    std::vector<NICInfo> &list() { return mList; }
    const std::vector<NICInfo> &list() const { return mList; }

private:
    std::vector<NICInfo> mList;
};
