// The session layer of the plug-in: the command-line options under both
// states of their feature flag, disabled sending and receiving, the peer's
// selection request, the node callbacks and the chat line's bound.
#include "ft_fixture.h"

#include <qel_light/plugins/file_transfer/ft_transfer.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/files.h>

#include <qel_light/tests/support.h>

#include <gtest/gtest.h>

namespace {

using namespace ft_test;

void command_line_flag(bool on)
{
    if (flag::item_api *f =
            mirn_flag_init_system()->find("2017-12-11 fix file transfer command line arguments not working"))
        f->set(false, on);
}

class FileTransferSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.path.empty());
        peer = std::make_unique<fake_peer>(unique_node("ft_session"), folder.path);
        gui = mirn::refc_obj<answers>(new answers);
        gui->attach(peer->node(), {"select_file_multi"});
        root_gui = mirn::refc_obj<answers>(new answers);
        root_gui->attach(peer->prog.state(), {"message.async"});
    }
    void TearDown() override
    {
        peer.reset();
        gui->state_callback_clear();
        EXPECT_TRUE(builtin_test::eventually([] { return ft::transfer_impl_cntr.load() == 0; }));
        root_gui->state_callback_clear();
        command_line_flag(false);
    }
    qel_light_test::temp_folder folder{"ft-session"};
    std::unique_ptr<fake_peer> peer;
    mirn::refc_obj<answers> gui, root_gui;
};

TEST_F(FileTransferSession, CommandLineLocationUnderBothFlagStates)
{
    struct row {
        bool flag;
        std::string read_from; // relative to the session root state
        std::string written;   // relative to the node
    };
    const row table[] = {
        {false, "file_transfer.app_on.connect.file_tranfer", "file_transfer.drop_location_utf8"},
        {true, "app_on.connect.file_transfer", "drop_location_utf8"},
    };
    const std::string home = std::getenv("HOME");
    std::filesystem::create_directories(home + "/Desktop");
    for (const row &r : table) {
        command_line_flag(r.flag);
        fake_peer p(unique_node("ft_location"), folder.path);
        p.prog.state().state_set(r.read_from, object({{"location", "Desktop"}}));
        p.link();
        std::string stored;
        EXPECT_TRUE(p.node().state_get(r.written, stored)) << r.written;
        EXPECT_EQ(stored, mirn::expand_filename(home + "/Desktop"));
    }
}

TEST_F(FileTransferSession, LimitBothRefusesTransfersBothWays)
{
    peer->node().state_set("app_on.connect.file_tranfer", object({{"limit", "both"}}));
    peer->link();
    peer->send(start_msg("11", 1));
    EXPECT_EQ(peer->ending_code("11"), 7);
    write_file(folder.path + "/a.txt", "a");
    peer->node().state_callback_invoke("send", paths({folder.path + "/a.txt"})).sync(10000, false);
    ASSERT_TRUE(builtin_test::eventually([&] { return root_gui->asked("message.async") == 1; }));
    EXPECT_FALSE(peer->wait([](const message &m) { return m.type == 0; }, 0, 100));
}

TEST_F(FileTransferSession, PeerSelectionRequestAsksTheUser)
{
    peer->link();
    write_file(folder.path + "/picked.txt", "picked");
    // Nothing picked: nothing sent.
    peer->command("show_send_dialog");
    ASSERT_TRUE(builtin_test::eventually([&] { return gui->asked("select_file_multi") == 1; }));
    EXPECT_FALSE(peer->wait([](const message &m) { return m.type == 0; }, 0, 100));
    gui->reply("select_file_multi", object({{"_1", folder.path + "/picked.txt"}, {"checkbox", "true"}}));
    peer->command("show_send_dialog");
    auto start = peer->wait([](const message &m) { return m.type == 0; });
    ASSERT_TRUE(start);
    netbuf r = start->rest;
    unsigned long long total = 0;
    bool syncing = false;
    mirn_packet<unsigned long long>::pop(r, total);
    mirn_packet<bool>::pop(r, syncing);
    EXPECT_EQ(total, 6u);
    EXPECT_TRUE(syncing);
}

TEST_F(FileTransferSession, RequestNeedsThePeersAnnouncement)
{
    peer->link();
    auto f = peer->node().state_callback_invoke("request", element());
    EXPECT_THROW(f.sync(10000, true), mirn::exception);
    peer->command("can_show_send_dialog");
    peer->node().state_callback_invoke("request", element()).sync(10000, false);
    EXPECT_TRUE(peer->wait([](const message &m) { return m.command == "show_send_dialog"; }));
}

TEST_F(FileTransferSession, ChatListStopsGrowingPast32767Characters)
{
    peer->link();
    std::vector<std::string> many;
    const std::string dir = folder.path + "/many";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 2000; ++i) {
        many.push_back(dir + "/file_with_a_long_name_" + std::to_string(i) + ".txt");
        write_file(many.back(), "x");
    }
    peer->node().state_callback_invoke("send", paths(many)).sync(10000, false);
    ASSERT_TRUE(peer->wait([](const message &m) { return m.type == 0; }));
    const auto lines = peer->prog.invoked("chat.append");
    ASSERT_EQ(lines.size(), 1u);
    netbuf b = netbuf::from_string(lines[0].second);
    string_map line;
    mirn_packet<string_map>::pop(b, line);
    EXPECT_GT(line["%1"].size(), 32767u);
    EXPECT_LT(line["%1"].size(), 32767u + 40);
}

TEST_F(FileTransferSession, CancelEndsAndClearRemovesOnlyCancelledNodes)
{
    peer->link();
    write_file(folder.path + "/c.txt", "c");
    peer->node().state_callback_invoke("send", paths({folder.path + "/c.txt"})).sync(10000, false);
    auto start = peer->wait([](const message &m) { return m.type == 0; });
    ASSERT_TRUE(start);
    const std::string run = "run.id_" + std::to_string(ft_impl::transfer_impl::staticID.load());
    plugin::state node(peer->node().get_state_ifc(run).raw());
    node.state_callback_invoke("cancel", element()).sync(10000, false);
    EXPECT_EQ(peer->ending_code(start->id), 2);
    ASSERT_TRUE(builtin_test::eventually([&] {
        std::string status;
        return node.state_get("status", status) && status == "done";
    }));
    std::string code;
    node.state_get("code", code);
    EXPECT_EQ(code, "User aborted operation.");
    node.state_callback_invoke("clear", element()).sync(10000, false);
    EXPECT_TRUE(builtin_test::eventually([&] { return !peer->node().state_exists(run); }));

    // A transfer that ended normally keeps its node on "clear".
    write_file(folder.path + "/d.txt", "d");
    peer->node().state_callback_invoke("send", paths({folder.path + "/d.txt"})).sync(10000, false);
    auto second = peer->wait([&](const message &m) { return m.type == 0 && m.id != start->id; });
    ASSERT_TRUE(second);
    const std::string run2 = "run.id_" + std::to_string(ft_impl::transfer_impl::staticID.load());
    peer->send(ack_msg(second->id, 0));
    ASSERT_TRUE(peer->wait_ack(second->id, 3));
    plugin::state node2(peer->node().get_state_ifc(run2).raw());
    ASSERT_TRUE(builtin_test::eventually([&] {
        std::string status;
        return node2.state_get("status", status) && status == "done";
    }));
    node2.state_callback_invoke("clear", element()).sync(10000, false);
    EXPECT_TRUE(peer->node().state_exists(run2));
}

} // namespace
