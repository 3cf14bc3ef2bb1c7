// The upgrade round on test connections: the version order, the answers of
// several servers, the choice of one package per revision with the
// protocol check and its notes, the time-out, and translations.
#include "ctrl_connection_support.h"

#include <qel_ondurix/connection/jox_download.h>
#include <qel_ondurix/connection/jox_upgrade.h>
#include <qel_ondurix/shell/jox_version.h>

#include <mirn_pack_tool/pack_writer.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/tr_engine_packet.h>

#include <QPointer>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace upgrade_tests {

using namespace ondurix_test;
using qel_jox::upgrade_checker;
using qel_jox::upgrade_control;
using string_map = std::map<std::string, std::string>;
using map_list = std::vector<string_map>;

TEST(UpgradeVersionOrder, DatesFirstThenVersionsAndWhatDoesNotParseIsNotNewer)
{
    struct row {
        const char *version, *date, *own_version, *own_date;
        int later; // 1 newer, 0 not newer, -1 throws
    } rows[] = {
        {"4.4.1823.32", "2019-01-23", "4.4.1823.32", "2019-01-22", 1},
        {"1.0.0", "2019-01-23", "4.4.1823.32", "2019-01-22", 1},
        {"9.9.9", "2019-01-21", "4.4.1823.32", "2019-01-22", 0},
        {"4.4.1823.4", "2019-01-22", "4.4.1823.32", "2019-01-22", 1},
        {"4.4.1823.32", "2019-01-22", "4.4.1823.4", "2019-01-22", 0},
        {"4.4.1824", "2019-01-22", "4.4.1823.32", "2019-01-22", 1},
        {"4.4.1823.32", "2019-01-22", "4.4.1823.32", "2019-01-22", 0},
        {"4.5", "2019-01-22", "4.4.1823.32", "2019-01-22", -1},
        {"4.5.-1", "2019-01-22", "4.4.1823.32", "2019-01-22", -1},
        {"4.4.99999999999", "2019-01-22", "4.4.1823.32", "2019-01-22", -1},
        {"9.9.9", "2019-13-22", "4.4.1823.32", "2019-01-22", -1},
        {"9.9.9", "1899-12-31", "4.4.1823.32", "2019-01-22", -1},
        {"9.9.9", "2019-01-32", "4.4.1823.32", "2019-01-22", -1},
        {"9.9.9", "2019-01", "4.4.1823.32", "2019-01-22", -1},
        {"9.9.9", "99999999999-01-01", "4.4.1823.32", "2019-01-22", -1},
        {"9.9.9", "-2019-01-01", "4.4.1823.32", "2019-01-22", -1},
        {"9.9.9", " 2020-1-1 trailing", "4.4.1823.32", "2019-01-22", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.version) + " " + r.date);
        if (r.later < 0) {
            EXPECT_THROW(upgrade_control::later_than_less(r.version, r.date, r.own_version, r.own_date),
                         mirn::exception);
        } else {
            EXPECT_EQ(upgrade_control::later_than_less(r.version, r.date, r.own_version, r.own_date), r.later == 1);
        }
    }
    EXPECT_FALSE(upgrade_control::version_less("x", "x")) << "equal texts need no parse";
}

class UpgradeRound : public qt_connection_test {
protected:
    void SetUp() override
    {
        qt_connection_test::SetUp();
        timeout_flag = mirn_flag_init_system()->find("2018-11-15 increase upgrade timeout");
        ASSERT_NE(timeout_flag, nullptr);
        ASSERT_FALSE(timeout_flag->enabled());
    }
    void TearDown() override
    {
        if (checker)
            delete checker.data();
        run_until([] { return false; }, 20);
        timeout_flag->set(true, false);
        qt_connection_test::TearDown();
    }
    // A system-store server with a granted user, so the round lists it.
    static void server(const std::string &name, const std::string &gid, const char *cp = nullptr,
                       const map_list &computers = {})
    {
        qel_jox::connection_def def(xstd::system);
        def.init({{"grid_id", gid}, {"grid_conf", name}});
        def.set_grid_setting("Qel Ondurix::address", name + ".example");
        def.save_jox_clients({"op1"}, false);
        if (cp)
            xstd::set_config_string_ex(xstd::user, "Grid\\" + name + "\\cp_protocol", cp, xstd::file);
        if (!computers.empty()) {
            std::string packed;
            mirn_packet<map_list>::push(packed, computers);
            def.set_grid_setting("Qel Ondurix::connections", packed);
        }
    }
    static string_map package(const std::string &revision, const std::string &date = "2030-01-01")
    {
        return {{"type", "zipconf"}, {"name", "Qel Ondurix"}, {"version", "4.5.1"}, {"release_date", date},
                {"branch", ""}, {"revision", revision}, {"cp_protocol", "10-30"}, {"module_protocol", "*"},
                {"client_protocol", "5-9"}, {"file_name", "QelOndurix-" + revision + ".pkg"}};
    }
    mirn::refc_obj<qel_jox::control_rpc_notification> sink(size_t i)
    {
        std::lock_guard<mirn::rec_mutex> l(started.at(i)->mutex);
        return started.at(i)->notify;
    }
    // The server answers the protocol and the upgrade list.
    void answer(size_t i, const map_list &list, const string_map &filter = {})
    {
        auto s = sink(i);
        ASSERT_TRUE(s);
        s->protocol_ok("g", "n", "a");
        ASSERT_TRUE(started[i]->wait_sent("programs_list_2", 1, 5000));
        s->upgrade_list(list, filter);
    }
    void start(bool with_translations = false)
    {
        checker = new upgrade_checker(nullptr, with_translations);
        QObject::connect(checker.data(), &upgrade_checker::upgrade_available,
                         [this](std::map<std::string, std::string> info, QByteArray bytes) {
                             offers.emplace_back(info, bytes.toStdString());
                         });
        QObject::connect(checker.data(), &upgrade_checker::translations_available,
                         [this](std::string path) { translation_paths.push_back(path); });
    }
    static size_t count(test_connection *rpc, const char *command)
    {
        const auto sent = rpc->sent();
        return size_t(std::count(sent.begin(), sent.end(), command));
    }

    flag::item_api *timeout_flag = nullptr;
    QPointer<upgrade_checker> checker;
    std::vector<std::pair<string_map, std::string>> offers;
    std::vector<std::string> translation_paths;
};

TEST_F(UpgradeRound, TimeOutIsTenSecondsOrFortyMillisecondsMorePerServer)
{
    start();
    EXPECT_TRUE(checker->round_timer().isActive());
    EXPECT_EQ(checker->round_timer().interval(), 10000);
    EXPECT_TRUE(started.empty());
    checker->upgrades_check_end();
    EXPECT_TRUE(run_until([&] { return checker.isNull(); }, 5000)) << "no package: the checker goes";

    server("a", "g1");
    server("b", "g2");
    server("c", "g3");
    timeout_flag->set(false, true);
    start();
    EXPECT_EQ(checker->round_timer().interval(), 10000 + 3 * 2 * 20);
    EXPECT_EQ(started.size(), 3u);
}

TEST_F(UpgradeRound, NewestPackageThatKeepsEveryServerIsDownloaded)
{
    server("a", "g1");
    server("b", "g2");
    server("c", "g3", "1-5"); // revision 30 needs 10-30: it would lose c
    server("d", "g4");
    start();
    ASSERT_EQ(started.size(), 4u);
    string_map r30 = package("30"), r20 = package("20"), r20b = package("20");
    r20["cp_protocol"] = "*";
    r20b["cp_protocol"] = "*";
    r20b["name"] = "second offer";
    answer(0, {r30});
    answer(1, {r20}, {{"f", "1"}});
    answer(2, {r20b});
    answer(3, {package("40", "2000-01-01"), package("50")}); // only the first entry counts: not newer
    ASSERT_TRUE(run_until([&] { return !checker->upgrading_from().empty(); }, 5000));
    EXPECT_EQ(checker->offered_packages().size(), 2u);
    EXPECT_EQ(checker->offered_packages().at(20).at("grid_conf"), "b") << "the first offer of a revision stays";
    EXPECT_EQ(checker->upgrading_from(), "b");
    EXPECT_EQ(checker->offer(), (string_map{{"package", "Qel Ondurix(4.5.1) released 2030-01-01 revision 20"}}));
    const qel_jox::download *d = qel_jox::download::get("Qel Ondurix", "");
    ASSERT_NE(d, nullptr) << "the chosen server downloads";
    EXPECT_EQ(d->parent(), checker->control_map().at("b").data());
    EXPECT_EQ(d->prefix_key, "cmdline");
    EXPECT_EQ(d->prefix_value, "skip_check_start /SILENT /VERYSILENT quit");
    for (size_t i : {0u, 2u, 3u})
        EXPECT_GE(count(started[i], "stop_connection"), 1u) << "the other servers are let go: " << i;
}

TEST_F(UpgradeRound, NewestIsTakenWithNotesWhenEveryPackageCutsSomethingOff)
{
    server("a", "g1", "1-5");
    server("b", "g2", nullptr,
           {{{"description", "Desk <1>"}, {"name", "pc1"}, {"client_protocol", "1-3"}},
            {{"description", "pc2"}, {"name", "pc2"}, {"client_protocol", "2"}},
            {{"description", "fits"}, {"name", "pc3"}, {"client_protocol", "6"}}});
    start();
    ASSERT_EQ(started.size(), 2u);
    answer(0, {package("7")});
    answer(1, {package("8")});
    ASSERT_TRUE(run_until([&] { return !checker->upgrading_from().empty(); }, 5000));
    EXPECT_EQ(checker->upgrading_from(), "b");
    const string_map &info = checker->offer();
    EXPECT_EQ(info.at("servers"),
              "[]Note: the update will disable connections following servers: <_arg _T=\"servers\">a</_arg>.");
    EXPECT_EQ(info.at("computers"), "[]Note: the update will disable connections following remote computers: "
                                    "<_arg _T=\"computers\">b.example::Desk <1>(pc1), b.example::pc2</_arg>.");
}

TEST_F(UpgradeRound, ProtocolCheckUsesTheComputersBeforeADamagedEntry)
{
    server("a", "g1");
    qel_jox::connection_def def(xstd::system);
    def.grid_conf = "a";
    std::string packed;
    mirn_packet<map_list>::push(packed, map_list{{{"description", "old"}, {"name", "pc"}, {"client_protocol", "1"}},
                                                 {{"description", "cut"}, {"client_protocol", "1"}}});
    packed.erase(0, 3); // the second entry, first in the bytes, is damaged
    def.set_grid_setting("Qel Ondurix::connections", packed);
    start();
    ASSERT_EQ(started.size(), 1u);
    std::set<std::string> computers;
    EXPECT_TRUE(checker->control_map().at("a")->check_for_valid_upgrade(package("1"), computers));
    EXPECT_EQ(computers, std::set<std::string>{"a.example::old(pc)"});
    string_map module = package("1");
    module["module_protocol"] = "40-50";
    EXPECT_FALSE(checker->control_map().at("a")->check_for_valid_upgrade(module, computers)) << "default 1-28";
}

TEST_F(UpgradeRound, DownloadedPackageReachesTheWindowOnce)
{
    server("a", "g1");
    start();
    answer(0, {package("5")});
    ASSERT_TRUE(run_until([&] { return !checker->upgrading_from().empty(); }, 5000));
    QPointer<qel_jox::download> d = qel_jox::download::get("Qel Ondurix", "");
    ASSERT_TRUE(d) << "the chosen server downloads";
    // The server streams the signed package; the download delivers it and
    // goes, and its going delivers nothing more.
    const std::string program = "package bytes";
    const std::vector<mirn_pack::program_part> parts{{true, program, false}};
    auto s = sink(0);
    s->download_status("QelOndurix-5.pkg", "start", "QelOndurix-5.pkg", program.size());
    s->download_status("QelOndurix-5.pkg", "done",
                       mirn_pack::program_package(parts, 1, mirn_pack::program_digest(parts)), 0);
    ASSERT_TRUE(run_until([&] { return d.isNull(); }, 5000));
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].second, program);
    EXPECT_EQ(offers[0].first.at("package"), "Qel Ondurix(4.5.1) released 2030-01-01 revision 5");
}

TEST_F(UpgradeRound, TranslationsAreAskedForAndOfferedWhenNewer)
{
    server("a", "g1");
    start(true);
    answer(0, {});
    ASSERT_TRUE(started[0]->wait_sent("get_translations", 1, 5000));
    mirn::tr_engine e;
    e.sequence = "99";
    e.tables["gui"]["ctx"]["Save"]["de"] = "Sichern";
    std::string data;
    mirn_packet<mirn::tr_engine>::push(data, e);
    sink(0)->get_translations(data);
    ASSERT_TRUE(run_until([&] { return !translation_paths.empty(); }, 5000));
    ASSERT_EQ(translation_paths.size(), 1u);
    EXPECT_EQ(std::filesystem::path(translation_paths[0]).filename(), "qel_jox_tr.dat");
    EXPECT_TRUE(offers.empty());
    EXPECT_TRUE(std::filesystem::exists(translation_paths[0]));
}

} // namespace upgrade_tests
