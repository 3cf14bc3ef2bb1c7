// Plug-in definitions built from the server's listing entries.
#include <qel_light/session/plugin_def.h>

#include <gtest/gtest.h>

using qel_light::plugin_def;

namespace {

TEST(PluginDef, ListingEntryProperties)
{
    const struct {
        plugin_def::string_map entry;
        std::string full_name;
        std::set<std::string> channels;
        bool auto_start, auto_dl;
    } cases[] = {
        {{{"name", "desktop"}, {"version", "1.2.3"}}, "desktop_1_2_3", {"desktop"}, false, false},
        {{{"name", "desk"}, {"channels", "desktop,screen"}, {"auto_start", "true"}, {"auto_dl", "false"}},
         "desk_", {"desktop", "screen"}, true, true},
        {{{"version", "2.0"}, {"channels", ","}, {"auto_start", "TRUE"}}, "_2_0", {""}, false, false},
        {{{"name", "x.y"}, {"auto_dl", "true"}}, "x_y_", {"x.y"}, false, true},
    };
    for (const auto &c : cases) {
        plugin_def d(c.entry);
        EXPECT_EQ(d.get_full_name(), c.full_name);
        EXPECT_EQ(d.channels(), c.channels) << c.full_name;
        EXPECT_EQ(d.auto_start(), c.auto_start) << c.full_name;
        EXPECT_EQ(d.auto_dl(), c.auto_dl) << c.full_name;
        EXPECT_EQ(d.state, plugin_def::plg_none);
        EXPECT_TRUE(d.content.empty());
    }
}

TEST(PluginDef, InstalledOnlyWhenExtractedBefore)
{
    plugin_def d({{"name", "desktop"}, {"version", "1"}});
    EXPECT_FALSE(d.is_installed());
    plugin_def::set_library_lookup(
        [](const std::string &full) { return full == "desktop_1" ? std::string("/x/Pavona.so") : std::string(); });
    EXPECT_TRUE(d.is_installed());
    EXPECT_FALSE(plugin_def(plugin_def::string_map{{"name", "other"}}).is_installed());
    plugin_def::set_library_lookup(nullptr);
}

TEST(PluginDef, UpdateMergesMissingKeysAutoStartPackageAndState)
{
    mirn::refc_obj<plugin_def> a(new plugin_def({{"name", "p"}, {"version", "1"}}));
    plugin_def b({{"name", "other"}, {"size", "10"}, {"auto_start", "true"}});
    b.package = "bytes";
    b.state = plugin_def::plg_downloaded;
    a->update_def(b);
    EXPECT_EQ(a->get_name(), "p");
    EXPECT_EQ(a->value("size"), "10");
    EXPECT_TRUE(a->auto_start());
    EXPECT_EQ(a->package, "bytes");
    EXPECT_EQ(a->state, plugin_def::plg_downloaded);
    a->update_def(*a);
    EXPECT_EQ(a->get_name(), "p");
}

} // namespace
