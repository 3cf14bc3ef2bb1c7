#include "power_sources.h"

#include <mirn-rpt/core/system_root.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace platform::power {

namespace {

std::optional<std::string> read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::optional<long long> read_number(const std::string &path)
{
    const auto text = read_line(path);
    if (!text || text->empty() || text->size() > 18)
        return std::nullopt;
    long long value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

sources copy_power_sources()
{
    sources out;
    const std::string dir = mirn::system_path("/sys/class/power_supply");
    DIR *d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT || errno == ENOTDIR) {
            out.info = out.list = true;
        }
        return out;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    out.info = out.list = true;

    bool mains_online = false, mains_seen = false;
    std::vector<std::string> batteries;
    for (const std::string &name : names) {
        const std::string base = dir + "/" + name;
        const auto type = read_line(base + "/type");
        if (type == "Battery")
            batteries.push_back(base);
        else if (type == "Mains" || type == "USB") {
            mains_seen = true;
            if (read_number(base + "/online").value_or(0) != 0)
                mains_online = true;
        }
    }
    for (const std::string &base : batteries) {
        const auto status = read_line(base + "/status");
        if (!status) {
            out.entries.emplace_back(); // no description
            continue;
        }
        source_description s;
        if (auto present = read_number(base + "/present"))
            s.is_present = *present != 0;
        else
            s.is_present = true; // a listed battery without the file is there
        // Charge in µAh, else energy in µWh, else the percentage alone.
        for (const auto &[now, full] : {std::pair{"charge_now", "charge_full"}, std::pair{"energy_now", "energy_full"}}) {
            auto n = read_number(base + "/" + now);
            auto f = read_number(base + "/" + full);
            if (n && f) {
                s.current_capacity = *n;
                s.max_capacity = *f;
                break;
            }
        }
        if (!s.current_capacity)
            if (auto pct = read_number(base + "/capacity")) {
                s.current_capacity = *pct;
                s.max_capacity = 100;
            }
        // Without a mains supply to ask, a battery that is not discharging is on external power.
        const bool on_ac = mains_seen ? mains_online : *status != "Discharging";
        s.power_source_state = on_ac ? "AC Power" : "Battery Power";
        s.is_charging = *status == "Charging";
        out.entries.emplace_back(s);
    }
    return out;
}

} // namespace platform::power
