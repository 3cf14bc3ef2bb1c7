// The whole-computer report from a machine's files: each data type on a
// fixture tree under a system root of the test's own, both renderings, and
// the report of this machine.
#include <platform/sysprofile/system_profile.h>

#include <qel_light/plugins/sysinfo/system_report.h>

#include <mirn-rpt/core/system_root.h>

#include <support/log_capture.h>
#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace sp = platform::sysprofile;

// A system root of the test's own, put back afterwards.
class fixture_root {
public:
    fixture_root() : m_dir(mirn_test::make_temp_dir("sysprofile-root"))
    {
        // The old value is copied before setenv replaces it, as the pointer from getenv need not
        // survive that call.
        if (const char *old = std::getenv("QEL_SYSTEM_ROOT"))
            m_saved = old;
        ::setenv("QEL_SYSTEM_ROOT", m_dir.c_str(), 1);
    }
    ~fixture_root()
    {
        // An empty m_saved stands for "nothing to put back", so the variable is removed instead of
        // being left set to an empty string.
        if (m_saved.empty())
            ::unsetenv("QEL_SYSTEM_ROOT");
        else
            ::setenv("QEL_SYSTEM_ROOT", m_saved.c_str(), 1);
        // The folder goes last, once the variable no longer points into it.
        mirn_test::remove_temp_dir(m_dir);
    }
    // The two parts are simply joined, so `absolute` must begin with a slash: "/proc/meminfo"
    // becomes "<m_dir>/proc/meminfo".
    std::string path(const std::string &absolute) const { return m_dir + absolute; }
    void write(const std::string &absolute, const std::string &text) const
    {
        // Parent folders are made on demand, so a test can write deep paths in any order. The
        // temporary stream is closed at the end of its statement, so the text is on disk before
        // the code under test reads it.
        fs::create_directories(fs::path(path(absolute)).parent_path());
        std::ofstream(path(absolute), std::ios::binary) << text;
    }

private:
    // m_dir has no trailing slash of its own to rely on; path() takes the separator from its
    // argument.
    std::string m_dir, m_saved;
};

// The values of an item: key -> value, items by their name with "[item]".
std::map<std::string, std::string> values(const sp::node &item)
{
    // The map drops the order of the children and keeps the last of two equal keys. Comparing it
    // as a whole also catches a field too many. The brackets keep a nested item from colliding
    // with a plain field: an item "physical_drive" shows up as "[physical_drive]", and its own
    // children have to be read by a second call.
    std::map<std::string, std::string> out;
    for (const sp::node &child : item.children)
        out[child.is_item ? "[" + child.key + "]" : child.key] = child.value;
    return out;
}

// Returns the first match, or null when there is none. The pointer goes into `items`, so that
// vector must outlive it and stay unchanged.
const sp::node *find_item(const std::vector<sp::node> &items, const std::string &name)
{
    for (const sp::node &item : items)
        if (item.key == name)
            return &item;
    return nullptr;
}

sp::sources fixed_sources(std::map<std::string, std::vector<std::string>> addresses,
                          std::vector<platform::display::display_info> displays)
{
    // Both lambdas hold copies, so the sources stay valid after the arguments are gone and give
    // the same answer on each call, however many reports are made from them.
    sp::sources s;
    s.addresses = [addresses] { return addresses; };
    s.displays = [displays] { return displays; };
    return s;
}

// A memory device structure: formatted area of `length` bytes, then its strings.
std::string memory_device(size_t length, unsigned size, unsigned type, unsigned speed, uint32_t extended = 0,
                          const std::string &strings = std::string("DIMM 1\0BANK 1\0Hynix\0\0", 21))
{
    // The area starts as zeros, so a field not written below reads as 0. Byte 0 is the structure
    // type, 17 for a memory device, and byte 1 the length of the formatted area; `length` must
    // therefore be at least 2.
    std::string s(length, '\0');
    s[0] = 17;
    s[1] = static_cast<char>(length);
    // Stores a 16-bit value low byte first, as the firmware table has it. A field that doesn't fit
    // whole is left out, so a small `length` gives an older, shorter structure: with length 0x15
    // the speed at 0x15 is not written at all.
    const auto put16 = [&](size_t at, unsigned v) {
        if (at + 1 < s.size()) {
            s[at] = static_cast<char>(v & 0xFF);
            s[at + 1] = static_cast<char>(v >> 8);
        }
    };
    put16(0x0C, size);
    // 0x10 and 0x11 hold string numbers, counted from 1, for the device and the bank: 1 picks
    // "DIMM 1" and 2 picks "BANK 1" from the default strings. The expected module name puts the
    // bank first, "BANK 1/DIMM 1".
    if (0x12 < s.size()) {
        s[0x10] = 1;
        s[0x11] = 2;
        s[0x12] = static_cast<char>(type);
    }
    put16(0x15, speed);
    // String number 3 is the manufacturer, "Hynix" by default. The "old and short" row ends before
    // this byte, so it expects no manufacturer although the string is there.
    if (0x17 < s.size())
        s[0x17] = 3;
    // The 32-bit extended size goes in as two halves, low one first: 131072 is 0x20000, so 0 is
    // stored at 0x1C and 2 at 0x1E.
    put16(0x1C, extended & 0xFFFF);
    put16(0x1E, extended >> 16);
    // The strings follow the formatted area directly, each ended by a NUL and the set by one more.
    // The default argument gives its length, 21, because building it from the bare literal would
    // stop at the first NUL.
    return s + strings;
}

} // namespace

TEST(SystemProfile, MemoryDevicesOfTheFirmware)
{
    // Sizes count in MB: 8192 becomes "8 GB", while 1536 is no whole number of GB and stays "1536
    // MB". The bit 0x8000 switches to KB, so 0x8000 | 640 is "640 KB". The value 0x7FFF sends the
    // reader to the extended size, where 131072 MB is "128 GB". Size 0 means an empty slot and
    // 0xFFFF an unknown size, and neither makes a module.
    struct row {
        const char *name;
        std::string structure;
        bool module;
        std::map<std::string, std::string> values;
        const char *module_name;
    } rows[] = {
        {"DDR4", memory_device(0x28, 8192, 0x1A, 3200), true,
         {{"dimm_size", "8 GB"}, {"dimm_type", "DDR4"}, {"dimm_speed", "3200 MHz"}, {"dimm_manufacturer", "Hynix"}},
         "BANK 1/DIMM 1"},
        {"MB, unknown type", memory_device(0x28, 1536, 0x02, 0), true,
         {{"dimm_size", "1536 MB"}, {"dimm_manufacturer", "Hynix"}}, "BANK 1/DIMM 1"},
        {"KB", memory_device(0x28, 0x8000 | 640, 0x07, 0), true,
         {{"dimm_size", "640 KB"}, {"dimm_type", "RAM"}, {"dimm_manufacturer", "Hynix"}}, "BANK 1/DIMM 1"},
        {"extended", memory_device(0x28, 0x7FFF, 0x22, 5600, 131072), true,
         {{"dimm_size", "128 GB"}, {"dimm_type", "DDR5"}, {"dimm_speed", "5600 MHz"}, {"dimm_manufacturer", "Hynix"}},
         "BANK 1/DIMM 1"},
        {"old and short", memory_device(0x15, 512, 0x12, 0), true, {{"dimm_size", "512 MB"}, {"dimm_type", "DDR"}},
         "BANK 1/DIMM 1"},
        {"no strings", memory_device(0x28, 2048, 0x18, 1333, 0, std::string("\0\0", 2)), true,
         {{"dimm_size", "2 GB"}, {"dimm_type", "DDR3"}, {"dimm_speed", "1333 MHz"}}, "Memory Module"},
        {"unterminated strings", memory_device(0x28, 2048, 0x18, 0, 0, "DIMM"), true,
         {{"dimm_size", "2 GB"}, {"dimm_type", "DDR3"}}, "Memory Module"},
        {"empty slot", memory_device(0x28, 0, 0x1A, 3200), false, {}, nullptr},
        {"unknown size", memory_device(0x28, 0xFFFF, 0x1A, 3200), false, {}, nullptr},
        {"extended size cut off", memory_device(0x1B, 0x7FFF, 0x1A, 3200), false, {}, nullptr},
        {"too short", memory_device(0x28, 4096, 0x1A, 0).substr(0, 0x12), false, {}, nullptr},
        {"length past the end", std::string("\x11\x50", 2) + std::string(0x20, '\x01'), false, {}, nullptr},
        {"another structure", "\x10" + memory_device(0x28, 4096, 0x1A, 0).substr(1), false, {}, nullptr},
    };
    // The refused rows each break one condition. "extended size cut off" has length 0x1B, which
    // ends before the field at 0x1C; "too short" keeps 18 bytes while its length byte still says
    // 0x28; "length past the end" claims 0x50 bytes but holds 34; "another structure" has type
    // 0x10 in place of 17.
    for (const row &r : rows) {
        sp::node module;
        ASSERT_EQ(sp::memory_module(r.structure, module), r.module) << r.name;
        // A refused row has a null module_name and no values, so the comparisons below must not be
        // reached for it.
        if (!r.module)
            continue;
        EXPECT_EQ(module.key, r.module_name) << r.name;
        EXPECT_EQ(values(module), r.values) << r.name;
    }

    fixture_root root;
    // The kernel's total is present as well, to show that it is not used once the firmware lists
    // modules.
    root.write("/proc/meminfo", "MemTotal: 4096 kB\n");
    // The entries are named type-instance, and 17-3 is expected ahead of 17-11. Sorting the names
    // as text would put 17-11 first, so this pair tells a numeric order from a textual one. 17-4
    // is an empty slot and must leave no module behind.
    root.write("/sys/firmware/dmi/entries/17-11/raw", memory_device(0x28, 16384, 0x1A, 3200));
    root.write("/sys/firmware/dmi/entries/17-3/raw", memory_device(0x28, 8192, 0x1A, 3200));
    root.write("/sys/firmware/dmi/entries/17-4/raw", memory_device(0x28, 0, 0x1A, 0));
    const sp::data_type memory = sp::memory();
    ASSERT_EQ(memory.items.size(), 1u);
    std::vector<std::string> sizes;
    // values() returns a fresh map, so indexing it gives an empty string for a module without a
    // size, which then fails the comparison instead of stopping the test.
    for (const sp::node &module : memory.items[0].children)
        sizes.push_back(values(module)["dimm_size"]);
    EXPECT_EQ(sizes, (std::vector<std::string>{"8 GB", "16 GB"})) << "table order; the kernel total is not a module then";
}

TEST(SystemProfile, HardwareSoftwareAndMemoryFromTheProcessorTableDMIAndOsRelease)
{
    fixture_root root;
    root.write("/sys/class/dmi/id/product_name", "OptiPlex 7090\n");
    // The serial number is supplied so that the whole-map comparison below fails if it ever turns
    // up in the report.
    root.write("/sys/class/dmi/id/product_serial", "SECRET1\n");
    // Two "processor" lines make number_processors 2. The clock stands just under the first one,
    // and 3800.000 MHz is shown as "3.80 GHz". The line without a colon has to be passed over
    // without ending the parse.
    root.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X\ncpu MHz\t\t: 3800.000\nnot a field\n"
                                "processor\t: 1\nmodel name\t: AMD Ryzen 7 5800X\n");
    // 16314512 kB times 1024 is 16706060288 bytes, shown in decimal units as "16.71 GB". The sizes
    // of firmware modules are divided by 1024 instead, so the two kinds of figure are not
    // interchangeable.
    root.write("/proc/meminfo", "MemTotal:       16314512 kB\ngarbage\n");
    // PRETTY_NAME is preferred to NAME, its quotes are removed and the comment line is skipped.
    root.write("/etc/os-release", "# comment\nNAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    root.write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    // 93784 seconds are one day (86400) and 7384 more, which is 2 hours, 3 minutes and 4 seconds:
    // "1:02:03:04". The fraction is dropped, and the second number plays no part in the expected
    // value.
    root.write("/proc/uptime", "93784.52 180000.00\n");

    const sp::data_type hardware = sp::hardware();
    ASSERT_EQ(hardware.items.size(), 1u);
    EXPECT_EQ(values(hardware.items[0]), (std::map<std::string, std::string>{
                                             {"machine_model", "OptiPlex 7090"},
                                             {"cpu_type", "AMD Ryzen 7 5800X"},
                                             {"current_processor_speed", "3.80 GHz"},
                                             {"number_processors", "2"},
                                             {"physical_memory", "16.71 GB"}}))
        << "no serial number in the mini report";
    const sp::data_type software = sp::software();
    ASSERT_EQ(software.items.size(), 1u);
    EXPECT_EQ(values(software.items[0]),
              (std::map<std::string, std::string>{{"os_version", "Debian GNU/Linux 12 (bookworm)"},
                                                  {"kernel_version", "Linux 6.1.0-18-amd64"},
                                                  {"uptime", "up 1:02:03:04"}}));
    // This root has no firmware entries, so the kernel's total stands in as one single module with
    // nothing but a size.
    const sp::data_type memory = sp::memory();
    ASSERT_EQ(memory.items.size(), 1u);
    ASSERT_EQ(memory.items[0].children.size(), 1u);
    EXPECT_EQ(values(memory.items[0].children[0]), (std::map<std::string, std::string>{{"dimm_size", "16.71 GB"}}));
}

TEST(SystemProfile, AMachineThatTellsNothingHasNoItems)
{
    fixture_root root;
    // The file can be read but its number can't be parsed, which must count as no value and not as
    // a size of 0.
    root.write("/proc/meminfo", "MemTotal: plenty\n");
    for (const sp::data_type &type : sp::mini_report(fixed_sources({}, {})))
        EXPECT_TRUE(type.items.empty()) << type.name;
    // A data type without items adds nothing to the text, not even its heading. The XML form
    // differs: it keeps the type with an empty array, as the rendering test shows.
    EXPECT_EQ(sp::to_text(sp::mini_report(fixed_sources({}, {}))), "");
}

TEST(SystemProfile, AMissingSourceIsLoggedOnceAcrossReports)
{
    fixture_root root;
    // meminfo exists and cpuinfo does not, so one source has to be reported as missing and the
    // other must not be.
    root.write("/proc/meminfo", "MemTotal: 1024 kB\n");
    mirn_test::log_capture log;
    // Three reports are made in one process; logging on each read would give three lines about
    // cpuinfo where one is expected.
    for (int i = 0; i < 3; ++i)
        sp::mini_report(fixed_sources({}, {}));
    // Lines reach the capture in the order they were logged: once the
    // marker is there, every line before it is too.
    const mirn::errlog marker("test");
    marker.log(1, "end of reports");
    // Without the marker there the captured lines could be incomplete, and a count of them would
    // prove nothing, so the test stops here if it doesn't arrive.
    ASSERT_TRUE(log.wait("end of reports", 10000));
    size_t cpuinfo = 0;
    for (const std::string &line : log.taken()) {
        // The comparison adds 1 for a matching line and 0 otherwise. The text searched for holds
        // the path of this fixture's folder, so messages about another root don't count.
        cpuinfo += line.find("cannot read " + root.path("/proc/cpuinfo")) != std::string::npos;
        EXPECT_EQ(line.find("cannot read " + root.path("/proc/meminfo")), std::string::npos) << line;
    }
    EXPECT_EQ(cpuinfo, 1u) << log.all();
}

TEST(SystemProfile, NetworkInterfacesWithSpeedsAndAddresses)
{
    fixture_root root;
    // Writes the files the kernel shows for one interface. A null `speed` leaves the speed file
    // out altogether, which is a different case from a file with an unusable value.
    const auto interface = [&](const std::string &name, int index, int type, const char *mac, const char *speed) {
        const std::string dir = "/sys/class/net/" + name + "/";
        root.write(dir + "ifindex", std::to_string(index) + "\n");
        root.write(dir + "type", std::to_string(type) + "\n");
        root.write(dir + "address", std::string(mac) + "\n");
        root.write(dir + "operstate", "up\n");
        if (speed)
            root.write(dir + "speed", std::string(speed) + "\n");
    };
    // The indexes are deliberately out of step with the order of creation, as the report is
    // expected by ifindex: enp3s0 (2), wlan0 (3), wg0 (4). Type 772 is the loopback, which is left
    // out.
    interface("lo", 1, 772, "00:00:00:00:00:00", nullptr);
    // A speed of -1 must be treated like a missing one, not printed as a number. The wireless
    // interface has type 1 like a wired one, so it is expected as "Ethernet" too.
    interface("wlan0", 3, 1, "aa:bb:cc:00:11:22", "-1");
    interface("enp3s0", 2, 1, "00:1b:63:aa:00:01", "1000");
    interface("wg0", 4, 65534, "00:00:00:00:00:00", "garbage");
    // Addresses are matched to interfaces by name and joined in the order given. The entry for lo
    // must not bring the loopback back into the list.
    const sp::data_type network = sp::network(fixed_sources({{"enp3s0", {"192.0.2.7", "10.0.0.5"}}, {"lo", {"127.0.0.1"}}}, {}));
    ASSERT_EQ(network.items.size(), 3u);
    EXPECT_EQ(network.items[0].key, "enp3s0");
    EXPECT_EQ(values(network.items[0]), (std::map<std::string, std::string>{{"interface", "enp3s0"},
                                                                            {"type", "Ethernet"},
                                                                            {"MAC Address", "00:1b:63:aa:00:01"},
                                                                            {"link_speed", "1000 Mb/s"},
                                                                            {"ip_address", "192.0.2.7, 10.0.0.5"},
                                                                            {"state", "up"}}));
    EXPECT_EQ(values(network.items[1]), (std::map<std::string, std::string>{{"interface", "wlan0"},
                                                                            {"type", "Ethernet"},
                                                                            {"MAC Address", "aa:bb:cc:00:11:22"},
                                                                            {"state", "up"}}))
        << "a link without a speed has none";
    // Type 65534 has no name in the report, the all-zero hardware address is not shown and the
    // speed "garbage" is dropped, so just the name and the state remain.
    EXPECT_EQ(values(network.items[2]), (std::map<std::string, std::string>{{"interface", "wg0"}, {"state", "up"}}));
}

TEST(SystemProfile, StorageIsTheFirstMountOfEachLocalDiskWithItsDrive)
{
    fixture_root root;
    // Seven lines leave three volumes. proc is a pseudo file system; the nfs4 share is refused for
    // its type even though its source looks like a device; /home sits on sda2, already listed
    // through "/"; the last line doesn't parse. /dev/vda is mounted as a whole disk, without a
    // partition.
    root.write("/proc/self/mountinfo", "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                       "23 22 0:21 / /proc rw - proc proc rw\n"
                                       "24 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
                                       "25 22 0:45 / /mnt/share rw - nfs4 /dev/fake rw\n"
                                       "27 22 8:2 /home /home rw - ext4 /dev/sda2 rw\n"
                                       "28 22 253:0 / /data rw - xfs /dev/vda rw\n"
                                       "garbage\n");
    // As in the kernel's own tree, the real folders lie under /sys/devices and the links made
    // below lead to them. No file here names the bus; the expected protocols go with the "ata1"
    // and "virtio1" parts of the paths.
    const std::string ata = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
    // The trailing blanks are part of the fixture, because the expected device_name has none.
    root.write(ata + "/model", "Samsung SSD 860  \n");
    // A `partition` file marks sda1 and sda2 as parts of a disk, so the drive has to be looked up
    // one folder above them. vda has no such file and is its own drive.
    root.write(ata + "/block/sda/sda1/partition", "1\n");
    root.write(ata + "/block/sda/sda2/partition", "2\n");
    root.write("/sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda/size", "100\n");
    // The folders that hold the links must exist first, since creating a symlink does not create
    // its parents.
    fs::create_directories(root.path("/sys/class/block"));
    fs::create_directories(root.path("/sys/block"));
    // `device` leads from the disk back up to the folder with the model, so the tree contains a
    // loop. The link targets include the root's path, since an absolute target without it would
    // lead out of the fixture to the real /sys.
    fs::create_directory_symlink(root.path(ata), root.path(ata + "/block/sda/device"));
    fs::create_directory_symlink(root.path(ata + "/block/sda/sda1"), root.path("/sys/class/block/sda1"));
    fs::create_directory_symlink(root.path(ata + "/block/sda/sda2"), root.path("/sys/class/block/sda2"));
    fs::create_directory_symlink(root.path(ata + "/block/sda"), root.path("/sys/block/sda"));
    const std::string vda = "/sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda";
    fs::create_directory_symlink(root.path(vda), root.path("/sys/class/block/vda"));
    fs::create_directory_symlink(root.path(vda), root.path("/sys/block/vda"));
    // statvfs needs a folder to measure. /boot/efi gets one, while /data gets none on purpose and
    // therefore has no size.
    fs::create_directories(root.path("/boot/efi"));

    const sp::data_type storage = sp::storage();
    ASSERT_EQ(storage.items.size(), 3u);
    EXPECT_EQ(storage.items[0].key, "Root");
    EXPECT_EQ(storage.items[1].key, "efi");
    EXPECT_EQ(storage.items[2].key, "data");
    // Kept as a copy that isn't const, because operator[] may insert; a missing field then reads
    // as an empty string.
    auto root_values = values(storage.items[0]);
    EXPECT_EQ(root_values["mount_point"], "/");
    EXPECT_EQ(root_values["file_system"], "ext4");
    EXPECT_EQ(root_values["bsd_name"], "sda2");
    EXPECT_FALSE(root_values["size_in_bytes"].empty()) << "the root folder exists under the system root";
    // The drive is a nested item, so its fields are not among those of the volume and are read
    // from its own children.
    EXPECT_EQ(values(*find_item(storage.items[0].children, "physical_drive")),
              (std::map<std::string, std::string>{{"device_name", "Samsung SSD 860"}, {"protocol", "SATA"}}));
    EXPECT_EQ(values(storage.items[2]).count("size_in_bytes"), 0u) << "/data is not there to measure";
    EXPECT_EQ(values(*find_item(storage.items[2].children, "physical_drive")),
              (std::map<std::string, std::string>{{"device_name", "vda"}, {"protocol", "Virtual Interface"}}))
        << "a disk without a model goes by its kernel name";
}

TEST(SystemProfile, DisplaysAreTheServersOutputs)
{
    fixture_root root;
    platform::display::display_info panel, external;
    panel.output = "eDP-1";
    // The bounds are x, y, width and height: the second display starts at x = 1920, directly right
    // of the first.
    panel.bounds = {0, 0, 1920, 1080};
    panel.main = panel.builtin = true;
    panel.has_refresh = true;
    panel.refresh_rate = 59.97;
    external.output = "HDMI-1";
    // The bounds are those after the rotation, so 1080 by 1920 is reported as it stands and must
    // not be swapped again for the 90 degrees. No refresh rate is set here, hence no "@" part in
    // the resolution.
    external.bounds = {1920, 0, 1080, 1920};
    external.rotation = 90;
    const sp::data_type displays = sp::displays(fixed_sources({}, {panel, external}));
    // All outputs hang below one single item, so a second display adds a child and not another
    // item.
    ASSERT_EQ(displays.items.size(), 1u);
    ASSERT_EQ(displays.items[0].children.size(), 2u);
    EXPECT_EQ(values(displays.items[0].children[0]),
              (std::map<std::string, std::string>{{"_spdisplays_resolution", "1920 x 1080 @ 59.97Hz"},
                                                  {"spdisplays_main", "spdisplays_yes"},
                                                  {"spdisplays_display_type", "spdisplays_built-in"}}));
    EXPECT_EQ(values(displays.items[0].children[1]),
              (std::map<std::string, std::string>{{"_spdisplays_resolution", "1080 x 1920"},
                                                  {"spdisplays_main", "spdisplays_no"},
                                                  {"spdisplays_rotation", "90"}}));
    // Without outputs that outer item is missing too, instead of being there with no children.
    EXPECT_TRUE(sp::displays(fixed_sources({}, {})).items.empty());
}

TEST(SystemProfile, USBDevicesSitUnderTheirHubsAndBuses)
{
    fixture_root root;
    // Writes one device folder. A null `product` leaves that file out, so the device has to be
    // named by its folder.
    const auto device = [&](const std::string &name, const char *product, const char *vendor) {
        const std::string dir = "/sys/bus/usb/devices/" + name + "/";
        if (product)
            root.write(dir + "product", std::string(product) + "\n");
        root.write(dir + "idVendor", std::string(vendor) + "\n");
        root.write(dir + "speed", "480\n");
    };
    // The folder names carry the tree: usb1 is the root of bus 1, 1-1 the device at its port 1,
    // and 1-1.2 the one at port 2 of that hub.
    device("usb1", "xHCI Host Controller", "1d6b");
    device("1-1", "USB2.0 Hub", "05e3");
    device("1-1.2", "Keyboard", "046d");
    // Written after 1-1.2 but expected before it, so the order below a hub can't be the order of
    // creation.
    device("1-1.1", nullptr, "0781");
    // A colon in the name marks an interface of a device and not a device, so this folder must not
    // appear in the report.
    device("1-1:1.0", "an interface", "0000");
    // There is no usb3, so this device has no parent to hang under and is expected at the top
    // level instead of being lost.
    device("3-4", "Orphan", "1234");
    const sp::data_type usb = sp::usb();
    ASSERT_EQ(usb.items.size(), 2u);
    EXPECT_EQ(usb.items[0].key, "Orphan") << "its bus is not listed";
    const sp::node &bus = usb.items[1];
    // The bus is named by its number, although its folder has a product name as well.
    EXPECT_EQ(bus.key, "USB Bus 1");
    EXPECT_EQ(values(bus)["vendor_id"], "0x1d6b");
    const sp::node *hub = find_item(bus.children, "USB2.0 Hub");
    ASSERT_NE(hub, nullptr);
    std::vector<std::string> below;
    // A hub's children mix its own fields, such as the speed, with the devices plugged into it;
    // is_item tells the two apart.
    for (const sp::node &child : hub->children)
        if (child.is_item)
            below.push_back(child.key);
    EXPECT_EQ(below, (std::vector<std::string>{"1-1.1", "Keyboard"})) << "a device without a product goes by its place";
    EXPECT_EQ(values(*find_item(hub->children, "Keyboard"))["device_speed"], "480 Mb/s");
}

TEST(SystemProfile, ApplicationsAreTheDesktopEntriesWithTheirPackagesVersions)
{
    fixture_root root;
    const char *old = std::getenv("XDG_DATA_DIRS");
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_DIRS", "/opt/share/:relative:/usr/share", 1);
    // The first folder in XDG_DATA_DIRS wins for a file name that occurs twice, so "Shadowed" must
    // not appear. Name=X belongs to another group and must not replace "Editor". In Exec the
    // quotes keep the blank inside the program's path, and the %F after it is dropped.
    root.write("/opt/share/applications/editor.desktop",
               "[Desktop Entry]\nType=Application\nName=Editor\nExec=\"/opt/my editor\" %F\n[Desktop Action x]\nName=X\n");
    root.write("/usr/share/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=Shadowed\nExec=old\n");
    // This entry lies in a subfolder, has CR LF line ends and blanks around one "=". It must still
    // be read like a plain one, with no CR left in the name, and the path keeps the program
    // without its argument.
    root.write("/usr/share/applications/kde/konsole.desktop", "[Desktop Entry]\r\nType = Application\r\nName=Konsole\r\n"
                                                              "Exec=konsole --new-tab\r\n");
    // Neither a hidden entry nor a link is an application, so this file and the next add nothing.
    root.write("/usr/share/applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
    root.write("/usr/share/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Site\n");
    // The length is given because of the NUL in the second byte; without it the file would hold a
    // single byte.
    root.write("/usr/share/applications/garbage.desktop", std::string("\x7f\0=\n[\n", 6));
    // The version is found in two steps: the package's .list names the desktop file, which gives
    // "konsole", and the status file gives that package's version. The ":amd64" in the list's name
    // is not part of the package name.
    root.write("/var/lib/dpkg/status", "Package: konsole\nStatus: install ok installed\nVersion: 4:22.12.3-1\n\n"
                                       "garbage\n");
    root.write("/var/lib/dpkg/info/konsole:amd64.list", "/usr/share/applications/kde/konsole.desktop\n");
    // The variable is put back right after the call and before the ASSERT, which would leave the
    // test early on failure; fixture_root looks after its own variable but not this one.
    const sp::data_type applications = sp::applications();
    if (old)
        ::setenv("XDG_DATA_DIRS", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_DIRS");
    ASSERT_EQ(applications.items.size(), 2u);
    EXPECT_EQ(applications.items[0].key, "Editor");
    // No package list names the editor's file, so it has neither a version nor an origin.
    EXPECT_EQ(values(applications.items[0]), (std::map<std::string, std::string>{{"path", "/opt/my editor"}}));
    EXPECT_EQ(applications.items[1].key, "Konsole");
    EXPECT_EQ(values(applications.items[1]),
              (std::map<std::string, std::string>{
                  {"version", "4:22.12.3-1"}, {"obtained_from", "Package konsole"}, {"path", "konsole"}}));
}

TEST(SystemProfile, BothRenderingsOfAReport)
{
    sp::node item;
    item.key = item.label = "A <&> B";
    item.is_item = true;
    // The value holds a control character and markup. XML 1.0 doesn't allow the character, so that
    // form drops it and escapes the brackets, while the text form prints the value unchanged.
    item.children.push_back({"k", "Label", std::string("v\x01<1>", 5), {}, false});
    sp::node sub;
    sub.key = sub.label = "Sub";
    sub.is_item = true;
    sub.children.push_back({"s", "Size", "2 GB", {}, false});
    // push_back copies `sub`, so it has to be complete by now; a later change to it would not
    // reach `item`.
    item.children.push_back(sub);
    // The empty type shows where the two forms part: the XML keeps it with an empty array, the
    // text leaves it out. The XML also uses the keys and gathers nested items under "_items",
    // where the text uses the labels and indents by level.
    const std::vector<sp::data_type> report{{"SPTestDataType", "Test", {item}}, {"SPEmptyDataType", "Empty", {}}};
    EXPECT_EQ(sp::to_xml(report),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<array>\n"
              "<dict><key>_dataType</key><string>SPTestDataType</string><key>_items</key><array>"
              "<dict><key>_name</key><string>A &lt;&amp;&gt; B</string><key>k</key><string>v&lt;1&gt;</string>"
              "<key>_items</key><array><dict><key>_name</key><string>Sub</string><key>s</key><string>2 GB</string>"
              "</dict></array></dict></array></dict>\n"
              "<dict><key>_dataType</key><string>SPEmptyDataType</string><key>_items</key><array></array></dict>\n"
              "</array>\n</plist>\n");
    EXPECT_EQ(sp::to_text(report), std::string("Test:\n\n    A <&> B:\n\n      Label: v\x01<1>\n\n"
                                               "      Sub:\n\n        Size: 2 GB\n\n"));
}

TEST(SystemProfile, ThisMachinesReportInBothFormsOfTheDetailedReport)
{
    const char *old = std::getenv("QEL_SYSTEM_ROOT");
    const std::string saved = old ? old : "";
    ::unsetenv("QEL_SYSTEM_ROOT");
    // All three reports are made while the variable is unset, so they describe the same real
    // machine. It is put back before the assertions, which may end the test early.
    const std::vector<sp::data_type> report = sp::mini_report(sp::machine_sources());
    const std::string xml = qel_system_report::get_system_report("mac")->generate().to_string();
    const std::string text = qel_system_report::get_system_report("linux")->generate().to_string();
    if (old)
        ::setenv("QEL_SYSTEM_ROOT", saved.c_str(), 1);

    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model;
    // Stops at the first model name; the 2 skips the colon and the blank after it. A processor
    // table without such a line leaves `model` empty, and the checks on it are then skipped.
    while (model.empty() && std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0)
            model = line.substr(line.find(':') + 2);
    // The checks go by position: hardware is expected first and the network interfaces at index 3,
    // so a change in the order of the report has to be made here too.
    ASSERT_EQ(report[0].name, "SPHardwareDataType");
    if (!model.empty()) {
        ASSERT_EQ(report[0].items.size(), 1u);
        EXPECT_EQ(values(report[0].items[0])["cpu_type"], model);
        EXPECT_NE(xml.find("<key>cpu_type</key><string>" + model + "</string>"), std::string::npos);
        EXPECT_NE(text.find("Processor Name: " + model + "\r\n"), std::string::npos);
    }
    // Counts the interfaces independently of the report, leaving out the loopback (772) and
    // entries whose type can't be read as a number.
    size_t interfaces = 0;
    for (const auto &entry : fs::directory_iterator("/sys/class/net")) {
        std::ifstream type(entry.path() / "type");
        int value = 0;
        if (type >> value && value != 772)
            ++interfaces;
    }
    EXPECT_EQ(report[3].items.size(), interfaces);
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    // The first "\n" must be the one right after the first "\r". If the text had no line end at
    // all, the left side would be npos and the right side would wrap round to 0, so that case
    // fails too.
    EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1) << "CR LF line ends for a non-Mac asker";
}
