#include "app_root.h"

#include <mirn-rpt/app/rpcfile.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using mirn::rpcfile;

std::string record_hex(const rpcfile &r)
{
    mirn::netbuf out;
    r.push(out);
    return xstd::hexcode(out.to_string());
}

rpcfile entry(const std::string &name, rpcfile::entry_type type, uint64_t size, uint64_t mtime, int32_t e1 = 0,
              int32_t e2 = 0)
{
    rpcfile r;
    r.name = name;
    r.type = type;
    r.size = size;
    r.mtime = mtime;
    r.extra1 = e1;
    r.extra2 = e2;
    return r;
}

// Bytes: the body's length, then the fields pushed in order extra2, extra1,
// type, mtime, size, name; each packed value carries its length at its end.
TEST(RpcfileRecord, BytesOfTheOptionalFields)
{
    struct row {
        int32_t e1, e2;
        const char *hex;
    };
    const row rows[] = {
        {0, 0, "09" "0101" "0201" "0301" "620101"},
        {5, 0, "0b" "0501" "0101" "0201" "0301" "620101"},
        {0, 5, "09" "0101" "0201" "0301" "620101"},
        {5, 6, "0d" "0601" "0501" "0101" "0201" "0301" "620101"},
    };
    for (const auto &r : rows) {
        const rpcfile e = entry("b", rpcfile::entry_file, 3, 2, r.e1, r.e2);
        EXPECT_EQ(record_hex(e), r.hex) << r.e1 << "," << r.e2;
        mirn::netbuf in;
        e.push(in);
        rpcfile back;
        back.pop(in);
        EXPECT_EQ(back.extra1, r.e1);
        EXPECT_EQ(back.extra2, r.e1 ? r.e2 : 0);
        EXPECT_EQ(back.size, 3u);
        EXPECT_EQ(back.mtime, 2u);
        EXPECT_EQ(back.name, "b");
        EXPECT_TRUE(in.empty());
    }
    mirn::netbuf empty;
    rpcfile r;
    EXPECT_EQ(mirn_test::what_of([&] { r.pop(empty); }), ":Error in 'pop'");
}

TEST(RpcfileTree, PackUnpackRebuildsPathsAndRootSeparators)
{
    rpcfile root = entry("share\\docs\\", rpcfile::entry_root, 0, 0);
    rpcfile dir = entry("sub", rpcfile::entry_dir, 4096, 7);
    dir.children["back\\slash"] = entry("back\\slash", rpcfile::entry_file, 1, 1);
    root.children["sub"] = dir;
    root.children["a.txt"] = entry("a.txt", rpcfile::entry_file, 10, 99, 3, 4);
    root.children["closed"] = entry("closed", rpcfile::entry_dir_closed, 0, 0);
    mirn::netbuf packed;
    rpcfile::pack_data(packed, root);
    rpcfile out;
    out.path = "/base/";
    rpcfile::unpack_data(packed, out);
    EXPECT_TRUE(packed.empty());
    EXPECT_EQ(out.name, "share/docs/");
    EXPECT_EQ(out.path, "/base/share/docs/");
    ASSERT_EQ(out.children.size(), 3u);
    EXPECT_EQ(out.children["a.txt"].path, "/base/share/docs//a.txt");
    EXPECT_EQ(out.children["a.txt"].extra1, 3);
    EXPECT_EQ(out.children["a.txt"].extra2, 4);
    const rpcfile &sub = out.children["sub"];
    EXPECT_EQ(sub.type, rpcfile::entry_dir);
    ASSERT_EQ(sub.children.count("back\\slash"), 1u); // a child's backslash stays
    EXPECT_EQ(sub.children.at("back\\slash").path, "/base/share/docs//sub/back\\slash");
    EXPECT_EQ(out.children["closed"].type, rpcfile::entry_dir_closed);
}

struct mapper : mirn::rpcfile_reparse {
    std::vector<std::string> asked;
    std::string local_path(const std::string &path) override
    {
        asked.push_back(path);
        return "/mapped" + path + "/";
    }
};

TEST(RpcfileTree, ReparseMapsEveryFolderPath)
{
    rpcfile root = entry("s", rpcfile::entry_root, 0, 0);
    rpcfile dir = entry("d", rpcfile::entry_dir, 0, 0);
    dir.children["f"] = entry("f", rpcfile::entry_file, 0, 0);
    root.children["d"] = dir;
    mirn::netbuf packed;
    rpcfile::pack_data(packed, root);
    rpcfile out;
    out.path = "";
    mapper m;
    rpcfile::unpack_data(packed, out, &m);
    EXPECT_EQ(m.asked, (std::vector<std::string>{"/s", "/mapped/s/d"}));
    EXPECT_EQ(out.children["d"].children["f"].path, "/mapped/mapped/s/d/f");
}

mirn::netbuf tree_with_child(const std::string &name, rpcfile::entry_type type)
{
    rpcfile root = entry("", rpcfile::entry_root, 0, 0);
    root.children[name] = entry(name, type, 0, 0);
    mirn::netbuf packed;
    rpcfile::pack_data(packed, root);
    return packed;
}

TEST(RpcfileTree, MalformedTreesFailBeforeAllocating)
{
    std::vector<std::pair<std::string, mirn::netbuf>> bad;
    for (const std::string &name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("a\0b", 3)})
        bad.push_back({"child " + name, tree_with_child(name, rpcfile::entry_file)});
    bad.push_back({"child root", tree_with_child("r", rpcfile::entry_root)});
    bad.push_back({"child type 9", tree_with_child("r", static_cast<rpcfile::entry_type>(9))});
    {
        mirn::netbuf p;
        entry("x", rpcfile::entry_file, 0, 0).push(p);
        bad.push_back({"first record not a root", p});
    }
    {
        mirn::netbuf p;
        entry("a/../etc", rpcfile::entry_root, 0, 0).push(p);
        mirn::vint_push(p, 0, true);
        bad.push_back({"root with ..", p});
    }
    {
        mirn::netbuf p;
        entry("", rpcfile::entry_root, 0, 0).push(p);
        mirn::vint_push(p, 1000000000ull, true);
        bad.push_back({"count above the bytes left", p});
    }
    {
        mirn::netbuf p;
        entry("", rpcfile::entry_root, 0, 0).push(p);
        bad.push_back({"no count", p});
    }
    {
        // 300 nested folders.
        mirn::netbuf p;
        entry("", rpcfile::entry_root, 0, 0).push(p);
        mirn::vint_push(p, 1, true);
        for (int i = 0; i < 300; ++i) {
            entry("d", rpcfile::entry_dir, 0, 0).push(p);
            mirn::vint_push(p, i + 1 < 300 ? 1 : 0, true);
        }
        bad.push_back({"too deep", p});
    }
    for (auto &b : bad) {
        rpcfile out;
        out.path = "/base";
        EXPECT_EQ(mirn_test::what_of([&] { rpcfile::unpack_data(b.second, out); }), ":Error in 'unpack_data'")
            << b.first;
    }
    // 256 levels are still fine.
    mirn::netbuf p;
    entry("", rpcfile::entry_root, 0, 0).push(p);
    mirn::vint_push(p, 1, true);
    for (int i = 0; i < 256; ++i) {
        entry("d", rpcfile::entry_dir, 0, 0).push(p);
        mirn::vint_push(p, i + 1 < 256 ? 1 : 0, true);
    }
    rpcfile out;
    EXPECT_NO_THROW(rpcfile::unpack_data(p, out));
}

class RpcfileListing : public app_test::root_test {
protected:
    void SetUp() override
    {
        app_test::root_test::SetUp();
        top = root + "/top";
        for (const char *d : {"/top", "/top/a", "/top/a/deep", "/top/b", "/outside"})
            ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
        app_test::write_file(top + "/f.txt", "12345");
        app_test::write_file(top + "/.hidden", "");
        app_test::write_file(top + "/a/inner", "xy");
        app_test::write_file(root + "/outside/secret", "s");
        ASSERT_EQ(::symlink((root + "/outside").c_str(), (top + "/link").c_str()), 0);
        ASSERT_EQ(::symlink(top.c_str(), (top + "/b/loop").c_str()), 0);
    }
    std::string top;
};

TEST_F(RpcfileListing, DepthZeroAndOneWithLinksFollowed)
{
    rpcfile r;
    r.list_children("\\sub\\", top, 0);
    EXPECT_EQ(r.name, "sub");
    ASSERT_EQ(r.children.size(), 5u);
    EXPECT_EQ(r.children["f.txt"].type, rpcfile::entry_file);
    EXPECT_EQ(r.children["f.txt"].size, 5u);
    EXPECT_EQ(r.children["f.txt"].path, top + "/f.txt");
    EXPECT_EQ(r.children[".hidden"].type, rpcfile::entry_file);
    EXPECT_EQ(r.children["a"].type, rpcfile::entry_dir_closed);
    EXPECT_EQ(r.children["link"].type, rpcfile::entry_dir_closed); // a link counts as its folder

    rpcfile deeper;
    deeper.list_children("", top, 1);
    EXPECT_EQ(deeper.children["a"].type, rpcfile::entry_dir);
    EXPECT_EQ(deeper.children["a"].children["deep"].type, rpcfile::entry_dir_closed);
    EXPECT_EQ(deeper.children["a"].children["inner"].size, 2u);
    EXPECT_EQ(deeper.children["link"].children.count("secret"), 1u);
    // A link back to a folder on the path is not descended.
    rpcfile all;
    all.list_children("", top, 1000);
    EXPECT_EQ(all.children["b"].children["loop"].type, rpcfile::entry_dir_closed);
    EXPECT_TRUE(all.children["b"].children["loop"].children.empty());

    rpcfile file_node(top + "/f.txt", rpcfile::entry_file);
    EXPECT_EQ(file_node.name, "f.txt");
    EXPECT_EQ(file_node.size, 5u);
    EXPECT_EQ(mirn_test::what_of([&] { rpcfile missing(top + "/none", rpcfile::entry_file); }),
              ":Error in 'filesize'");
    rpcfile not_root = entry("x", rpcfile::entry_dir, 0, 0);
    EXPECT_EQ(mirn_test::what_of([&] { not_root.list_children("", top, 0); }), ":Error in 'list_children'");
}

TEST_F(RpcfileListing, BeneathABaseLinksAreListedNotDescended)
{
    rpcfile r;
    r.list_children("", top, 5, &top);
    EXPECT_EQ(r.children["link"].type, rpcfile::entry_file);
    EXPECT_TRUE(r.children["link"].children.empty());
    EXPECT_EQ(r.children["b"].children["loop"].type, rpcfile::entry_file);
    EXPECT_EQ(r.children["a"].children["inner"].size, 2u);
    // A folder reached through a link, or outside the base, lists as empty.
    rpcfile through;
    through.list_children("link", top + "/link", 1, &top);
    EXPECT_TRUE(through.children.empty());
    rpcfile outside;
    outside.list_children("", root + "/outside", 1, &top);
    EXPECT_TRUE(outside.children.empty());
    rpcfile up;
    up.list_children("", top + "/a/..", 1, &top);
    EXPECT_TRUE(up.children.empty());
    EXPECT_LT(mirn::open_beneath(top, top + "/link/secret", O_RDONLY), 0);
    const int fd = mirn::open_beneath(top, top + "/a/inner", O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
}

TEST_F(RpcfileListing, ParentLevelsAndDisks)
{
    rpcfile r;
    r.list_children("a/deep", top + "/a/deep", 0);
    r.list_parent(top + "/a/deep", 20, "");
    // Two levels up: the listing of top with a expanded down to deep.
    ASSERT_EQ(r.children.count("a"), 1u);
    EXPECT_EQ(r.children["f.txt"].type, rpcfile::entry_file);
    EXPECT_EQ(r.children["b"].type, rpcfile::entry_dir_closed);
    const rpcfile &a = r.children["a"];
    EXPECT_EQ(a.type, rpcfile::entry_dir);
    ASSERT_EQ(a.children.count("deep"), 1u);
    EXPECT_EQ(a.children.at("deep").type, rpcfile::entry_dir);
    EXPECT_EQ(a.children.count("inner"), 1u);

    rpcfile none;
    none.list_children("", top, 0);
    const size_t before = none.children.size();
    none.list_parent(top, 20, "disk");
    EXPECT_EQ(none.children.size(), before);
    rpcfile off;
    off.list_children("a", top + "/a", 0);
    off.list_parent(top + "/a", 0, "");
    EXPECT_EQ(off.children.count("inner"), 1u);

    rpcfile disks;
    EXPECT_EQ(mirn_test::what_of([&] { disks.list_disks("x"); }), ":Error in 'list_disks'");
    rpcfile top_reached;
    top_reached.list_children("x", "/", 0);
    EXPECT_EQ(mirn_test::what_of([&] { top_reached.list_parent("/", 20, "disk"); }), ":Error in 'list_disks'");
}

} // namespace
