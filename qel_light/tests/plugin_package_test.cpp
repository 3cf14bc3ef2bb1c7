// Definition files: reading, the signature rule with its key choice, the
// refusals, extraction into the instance directory and the record of
// extracted builds.
#include "support.h"

#include <qel_light/session/plugin_def.h>
#include <qel_light/session/plugin_extracted.h>

#include <mirn_pack_tool/pack_writer.h>

#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/kv_keys.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

using qel_light::plugin_def;
using qel_light::plugin_extracted;
using def_ref = mirn::refc_obj<plugin_def>;

namespace {

std::string package_of(const mirn_pack::file_list &files, const std::string &root = "pkg")
{
    return mirn_pack::lzma_alone(mirn_pack::minitar(root, files));
}

plugin_def::string_map echo_entries(const std::string &version = "1.0")
{
    return {{"name", "echo2"}, {"version", version}, {"platform", "linux"}, {"signature_key", "development"},
            {"lib", ".so"}};
}

std::string signed_def(const plugin_def::string_map &entries, const std::string &package)
{
    return mirn_pack::signed_file(entries, &package);
}

std::vector<std::string> entries_in(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

using qel_light_test::mode_of;

class PluginPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(instance.path.c_str(), 0700);
        plugin_def::set_loc_instance(instance.path);
        plugin_def::set_test_keys({mirn_pack::public_key_blob()});
    }
    void TearDown() override
    {
        plugin_extracted::clear_all();
        plugin_def::set_test_keys({});
        plugin_def::set_loc_instance("");
    }
    qel_light_test::temp_folder instance{"qel-pkg"};
};

TEST_F(PluginPackage, ReadsPropertiesAndPackageAfterTheFirstNul)
{
    const std::string pkg = std::string("a\0b", 3);
    plugin_def d(signed_def(echo_entries(), pkg), false);
    EXPECT_EQ(d.get_name(), "echo2");
    EXPECT_EQ(d.get_full_name(), "echo2_1_0");
    EXPECT_EQ(d.package, pkg);
    EXPECT_FALSE(d.value("signature").empty());

    const std::string path = instance.path + "/d.plugin";
    mirn::put_file(path, signed_def(echo_entries(), pkg));
    EXPECT_EQ(plugin_def(path, true).package, pkg);

    for (const std::string &bad : {std::string("name=x\n"), std::string("name=x\nnovalue\n\0p", 17),
                                  std::string("=x\n\0p", 5)})
        EXPECT_THROW(plugin_def(bad, false), mirn::exception) << bad;
    EXPECT_THROW(plugin_def(instance.path + "/missing", true), mirn::exception);
}

TEST_F(PluginPackage, KeyChoiceFollowsSignatureKeyAndTheSeam)
{
    const std::string pkg = package_of({{"libecho2.so", "ELF"}});
    struct {
        std::string signature_key;
        bool test_key_set;
        bool verifies;
    } cases[] = {
        {"development", true, true},
        // A product build trusts the test key nowhere: without the seam the
        // same definition is refused.
        {"development", false, false},
        // Anything but exactly "development" asks for the release key.
        {"Development", true, false},
        {"", true, false},
    };
    // A build with the development keys trusts the test key by itself.
    const bool built_in = !mirn::kv_development_keys().empty();
    for (const auto &c : cases) {
        if (built_in && !c.test_key_set)
            continue;
        plugin_def::string_map e = echo_entries();
        if (c.signature_key.empty())
            e.erase("signature_key");
        else
            e["signature_key"] = c.signature_key;
        plugin_def::set_test_keys(c.test_key_set ? std::vector<std::string>{mirn_pack::public_key_blob()}
                                                 : std::vector<std::string>{});
        EXPECT_EQ(plugin_def(signed_def(e, pkg), false).verify_sig(), c.verifies)
            << c.signature_key << " " << c.test_key_set;
    }
    // An empty package still verifies: the signed data ends with the NUL.
    EXPECT_TRUE(plugin_def(signed_def(echo_entries(), ""), false).verify_sig());
}

TEST_F(PluginPackage, RefusalsAppendTheirTextAndWriteNothing)
{
    const std::string pkg = package_of({{"libecho2.so", "ELF"}});
    const std::string good = signed_def(echo_entries(), pkg);
    const std::string listed = plugin_def(good, false).value("signature");
    std::string flipped = good;
    flipped.back() = char(flipped.back() ^ 1);
    plugin_def::string_map unsigned_entries = echo_entries();
    const std::string no_signature = [&] {
        std::string text;
        for (const auto &[k, v] : unsigned_entries)
            text += k + "=" + v + "\n";
        return text + std::string(1, '\0') + pkg;
    }();
    const std::string invalid = "Plugin \"echo2_1_0\" not used due to invalid signature.\r\n";
    const std::string mismatch = "Plugin \"echo2_1_0\" not used due to mismatch in signature.\r\n";
    struct {
        const char *what;
        std::string bytes;
        std::string listed_signature;
        std::string error;
        bool trusted_test_key;
    } cases[] = {
        {"flipped byte", flipped, listed, invalid, true},
        {"listing one byte longer", good, listed + "=", mismatch, true},
        {"no signature", no_signature, "", invalid, true},
        {"key nobody trusts", good, listed, invalid, false},
        {"unreadable", "name=x\n", "", "", true},
    };
    const bool built_in = !mirn::kv_development_keys().empty();
    for (const auto &c : cases) {
        if (built_in && !c.trusted_test_key)
            continue;
        plugin_def::set_test_keys(c.trusted_test_key ? std::vector<std::string>{mirn_pack::public_key_blob()}
                                                     : std::vector<std::string>{});
        std::string error;
        plugin_def::string_map entry = {{"signature", c.listed_signature}};
        EXPECT_FALSE(plugin_def::prepare_plugin(c.bytes, false, entry, error, true)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_TRUE(plugin_extracted::library_file("echo2_1_0").empty()) << c.what;
        EXPECT_TRUE(entries_in(instance.path + "/plugins").empty()) << c.what;
    }
}

TEST_F(PluginPackage, ExtractsIntoAPrivateFolderOncePerFullName)
{
    const std::string pkg = package_of({{"readme.txt", "hi"}, {"libecho2.so", "ELF"}, {"sub/libx.dylib", "x"}});
    std::string error;
    def_ref first = plugin_def::prepare_plugin(signed_def(echo_entries(), pkg), false, {}, error, true);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->state, plugin_def::plg_extracted);
    const std::string library = plugin_extracted::library_file("echo2_1_0");
    ASSERT_FALSE(library.empty());
    EXPECT_EQ(mirn::basename(library), "libecho2.so");
    EXPECT_EQ(library.rfind(instance.path + "/plugins/", 0), 0u) << library;
    EXPECT_EQ(mode_of(instance.path + "/plugins"), 0700u);
    EXPECT_EQ(mode_of(mirn::dirname(library)), 0700u);
    EXPECT_TRUE(mirn::file_exists(library));

    // The same build again answers from the record and asks for no save.
    def_ref again(new plugin_def(signed_def(echo_entries(), pkg), false));
    bool save = true;
    EXPECT_TRUE(again->extract_plugin(save));
    EXPECT_FALSE(save);
    EXPECT_EQ(again->state, plugin_def::plg_extracted);
    EXPECT_EQ(entries_in(instance.path + "/plugins").size(), 1u);
    EXPECT_EQ(plugin_extracted::library_file("echo2_1_0"), library);
}

TEST_F(PluginPackage, LibraryEndingChoosesTheBinary)
{
    struct {
        const char *lib;
        std::set<std::string> files;
        std::string binary;
    } cases[] = {
        {nullptr, {"/d/a.txt", "/d/z.dylib", "/d/b.dylib"}, "/d/b.dylib"},
        {"", {"/d/a.txt", "/d/x.dylib"}, "/d/x.dylib"},
        {".so", {"/d/x.dylib", "/d/p.so"}, "/d/p.so"},
        {".so", {"/d/x.dylib"}, ""},
    };
    for (const auto &c : cases) {
        plugin_def::string_map e = {{"name", "n"}};
        if (c.lib)
            e["lib"] = c.lib;
        EXPECT_EQ(plugin_def(e).get_binary_file(c.files), c.binary) << (c.lib ? c.lib : "unset");
    }
    // A package without a library of that ending leaves no record.
    plugin_def::string_map e = echo_entries();
    e["lib"] = ".bundle";
    def_ref d(new plugin_def(signed_def(e, package_of({{"libecho2.so", "ELF"}})), false));
    bool save = true;
    EXPECT_FALSE(d->extract_plugin(save));
    EXPECT_EQ(d->state, plugin_def::plg_invalid);
    EXPECT_TRUE(plugin_extracted::library_file("echo2_1_0").empty());
}

TEST_F(PluginPackage, NamesLeavingTheFolderAreRefused)
{
    std::string error;
    for (const mirn_pack::file_list &files :
         {mirn_pack::file_list{{"../../escape.so", "x"}}, mirn_pack::file_list{{"a/../../../escape.so", "x"}}}) {
        def_ref d = plugin_def::prepare_plugin(signed_def(echo_entries(), package_of(files)), false, {}, error, true);
        EXPECT_FALSE(d);
        EXPECT_FALSE(mirn::file_exists(instance.path + "/escape.so"));
        EXPECT_FALSE(mirn::file_exists(instance.path + "/plugins/escape.so"));
    }
    // A link in place of the packages' folder is never followed.
    qel_light_test::temp_folder elsewhere("qel-pkg-away");
    mirn::delete_recursive(instance.path + "/plugins");
    ASSERT_EQ(::symlink(elsewhere.path.c_str(), (instance.path + "/plugins").c_str()), 0);
    EXPECT_FALSE(plugin_def::prepare_plugin(signed_def(echo_entries("3"), package_of({{"l.so", "x"}})), false, {},
                                            error, true));
    EXPECT_TRUE(entries_in(elsewhere.path).empty());
    // Without an instance directory nothing is unpacked at all.
    plugin_def::set_loc_instance("");
    bool save = false;
    EXPECT_FALSE(plugin_def(signed_def(echo_entries("2"), package_of({{"l.so", "x"}})), false).extract_plugin(save));
}

TEST_F(PluginPackage, RecordRemovesFilesInOrderUntilOneFails)
{
    const std::string d = instance.path;
    for (const char *f : {"/a", "/c"})
        mirn::put_file(d + f, "x");
    // A folder with content cannot be removed like a file.
    ::mkdir((d + "/b").c_str(), 0700);
    mirn::put_file(d + "/b/inner", "x");
    plugin_extracted::add_extracted("rm_1", d + "/c", {d + "/c", d + "/a", d + "/b"}, nullptr);
    auto kept = plugin_extracted::find("rm_1");
    plugin_extracted::add_extracted("rm_1", "", {}, nullptr);
    EXPECT_TRUE(mirn::file_exists(d + "/a")) << "a replaced record lives while held";
    kept.reset();
    EXPECT_FALSE(mirn::file_exists(d + "/a"));
    EXPECT_TRUE(mirn::file_exists(d + "/b"));
    EXPECT_TRUE(mirn::file_exists(d + "/c"));
}

TEST(PluginDownloadLimits, DefinitionsThatCannotBeFetchedAreNamed)
{
    struct {
        plugin_def::string_map entry;
        bool ok;
    } cases[] = {
        {{{"download_ticket", "t"}, {"size", "1000"}}, true},
        {{{"size", "1000"}}, false},
        {{{"download_ticket", ""}, {"size", "1000"}}, false},
        {{{"download_ticket", "t"}}, false},
        {{{"download_ticket", "t"}, {"size", "abc"}}, false},
        {{{"download_ticket", "t"}, {"size", "12x"}}, false},
        {{{"download_ticket", "t"}, {"size", "0"}}, false},
        {{{"download_ticket", "t"}, {"size", "-5"}}, false},
        {{{"download_ticket", "t"}, {"size", "268435456"}}, true},
        {{{"download_ticket", "t"}, {"size", "268435457"}}, false},
        {{{"download_ticket", "t"}, {"size", "99999999999999999999"}}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plugin_def(c.entry).download_problem().empty(), c.ok)
            << plugin_def(c.entry).value("size") << " " << plugin_def(c.entry).value("download_ticket");
    plugin_def::set_download_cap(100);
    EXPECT_FALSE(plugin_def({{"download_ticket", "t"}, {"size", "101"}}).download_problem().empty());
    plugin_def::set_download_cap(256ll * 1024 * 1024);
}

} // namespace
