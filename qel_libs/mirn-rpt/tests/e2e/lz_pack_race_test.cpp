// Two processes unpack the same package into the same instance folder at
// the same time: each must end up with a complete folder of its own.
#include "e2e_support.h"

#include <mirn-rpt/data/process.h>
#include <mirn_pack_tool/pack_writer.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

class LzPackRace : public e2e::root_test {};

// Everything the tool prints up to its "." line: the folder it holds, then
// the files it wrote.
std::vector<std::string> report(mirn::process &p)
{
    std::string out;
    while (out.find("\n.\n") == std::string::npos && out.find("failed\n") == std::string::npos) {
        if (!p.read(&mirn::process::string_reader, &out, 20))
            break;
    }
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line) && line != ".";)
        lines.push_back(line);
    return lines;
}

TEST_F(LzPackRace, TwoProcessesGetSeparateCompleteFolders)
{
    mirn_pack::file_list files;
    for (int i = 0; i < 50; ++i)
        files.emplace_back("lib/part" + std::to_string(i), std::string(20000 + i, static_cast<char>('a' + i % 26)));
    std::string package_path = root + "/package.lz";
    {
        std::ofstream out(package_path, std::ios::binary);
        out << mirn_pack::lzma_alone(mirn_pack::minitar("plugin", files), 1);
    }
    std::string instance = root + "/instance";
    ASSERT_EQ(::mkdir(instance.c_str(), 0755), 0);

    // Both are started before either is read, so they race for "plugin".
    auto first = std::make_unique<mirn::process>(MIRN_PACK_TOOL, std::vector<std::string>{"extract", instance, package_path});
    auto second = std::make_unique<mirn::process>(MIRN_PACK_TOOL, std::vector<std::string>{"extract", instance, package_path});
    std::vector<std::string> a = report(*first), b = report(*second);
    ASSERT_EQ(a.size(), files.size() + 1) << (a.empty() ? "" : a[0]);
    ASSERT_EQ(b.size(), files.size() + 1) << (b.empty() ? "" : b[0]);
    EXPECT_NE(a[0], b[0]);
    EXPECT_EQ(std::set<std::string>({a[0], b[0]}).count(instance + "/plugin"), 1u);

    for (const auto *lines : {&a, &b}) {
        const std::string &folder = (*lines)[0];
        for (size_t i = 1; i < lines->size(); ++i)
            EXPECT_EQ((*lines)[i].rfind(folder + "/", 0), 0u) << (*lines)[i];
        for (const auto &[name, data] : files)
            EXPECT_EQ(e2e::read_all(folder + "/" + name), data) << folder << "/" << name;
        EXPECT_TRUE(e2e::exists(folder + "/writeacc.dat"));
    }

    long long code = -1;
    for (auto *p : {first.get(), second.get()}) {
        p->close_write();
        EXPECT_TRUE(p->wait(10, &code));
        EXPECT_EQ(code, 0);
    }
}

} // namespace
