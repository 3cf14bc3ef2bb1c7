#include "CYNX2NetworkProfileParser.h"

#include "CYNX2XMLMaker.h"
#include "CZQNICInfoX.h"

#include <algorithm>
#include <numeric>

namespace {

struct Service
{
    std::string address;
    int nic = -1;
};

std::string unknownName(int number)
{
    return "Unknown" + std::to_string(number);
}

} // namespace

CYNX2NetworkProfileParser::~CYNX2NetworkProfileParser() = default;

bool CYNX2NetworkProfileParser::parseNetworkProfile(CZQNICInfoX &nics, CYNX2XMLMaker *maker)
{
    std::vector<Service> services;
    if (mHasItems) {
        for (size_t i = 0; i < mItems.size(); ++i) {
            const CZQPropertyListX *item = mItems.at(i);
            Service service;
            const CZQPropertyListX *addresses = item->find("ip_address");
            if (addresses && addresses->isArray() && addresses->size() > 0 && addresses->at(0)->isString())
                service.address = addresses->at(0)->text();
            const CZQPropertyListX *ethernet = item->find("Ethernet");
            const CZQPropertyListX *mac = ethernet ? ethernet->find("MAC Address") : nullptr;
            if (!service.address.empty() && mac && mac->isString())
                service.nic = nics.findNICInfo(mac->text(), CZQNICInfoX::COLON_SEPARATED_LOWER);
            services.push_back(service);
        }
    }

    int running = 0;
    auto named = [&](int nic) { return nic >= 0 && !nics.getNICInfo(nic).name.empty(); };
    for (const Service &service : services) {
        if (service.address.empty() || !named(service.nic))
            continue;
        Poco::XML::Element *record =
            maker->addXMLElement(ASSET_IPADDRESSES, ASSET_IPADDRESSES_IPV4ADDRESS, service.address, nullptr);
        maker->addXMLElement(ASSET_IPADDRESSES, ASSET_IPADDRESSES_NIC_NAME, nics.getNICInfo(service.nic).name, record);
        nics.setNICInfo(service.nic, ++running);
    }
    for (const Service &service : services) {
        if (service.address.empty() || named(service.nic))
            continue;
        Poco::XML::Element *record =
            maker->addXMLElement(ASSET_IPADDRESSES, ASSET_IPADDRESSES_IPV4ADDRESS, service.address, nullptr);
        ++running;
        maker->addXMLElement(ASSET_IPADDRESSES, ASSET_IPADDRESSES_NIC_NAME, unknownName(running), record);
        if (service.nic >= 0)
            nics.setNICInfo(service.nic, running);
    }
    std::vector<NICInfo> &list = nics.list();
    for (NICInfo &nic : list)
        if (nic.listingNumber < 0 && !nic.name.empty())
            nic.listingNumber = ++running;
    for (NICInfo &nic : list)
        if (nic.listingNumber < 0)
            nic.listingNumber = ++running;

    std::vector<size_t> order(list.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return list[a].listingNumber < list[b].listingNumber; });
    for (size_t index : order) {
        const NICInfo &nic = list[index];
        Poco::XML::Element *record = maker->addXMLElement(
            ASSET_NICS, ASSET_NICS_NAME, nic.name.empty() ? unknownName(nic.listingNumber) : nic.name, nullptr);
        maker->addXMLElement(ASSET_NICS, ASSET_NICS_MACADDRESS, nic.macAddress, record);
        maker->addXMLElement(ASSET_NICS, ASSET_NICS_SPEED, nic.speed, record);
    }
    return true;
}
