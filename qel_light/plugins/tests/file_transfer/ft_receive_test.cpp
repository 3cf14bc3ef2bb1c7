// The receiving side facing a peer that sends message by message: hostile
// paths, the block checks, unknown identifiers and the bounds of our own.
#include "ft_fixture.h"

#include <qel_light/plugins/file_transfer/ft_fs.h>
#include <qel_light/plugins/file_transfer/ft_transfer.h>

#include <qel_light/plugins/file_transfer/ft_session.h>

#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/config_store.h>

#include <qel_light/tests/support.h>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <regex>

namespace {

using namespace ft_test;

// Each test gets its own temporary folder, with dest as the drop location and outside as a place
// that must stay untouched. The peer is built but not linked, so a test can still change node
// state before the session starts.
class FileTransferReceive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.path.empty());
        dest = folder.path + "/dest";
        outside = folder.path + "/outside";
        ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
        peer = std::make_unique<fake_peer>(unique_node("ft_recv"), folder.path);
        peer->node().state_set("drop_location_utf8", dest);
        gui = mirn::refc_obj<answers>(new answers);
        gui->attach(peer->node(), {"change_destination_sync", "retry_file_create", "transfer_done"});
        // Only this question gets a scripted reply; the other two registered names are answered
        // with a default element.
        gui->reply("change_destination_sync", text(dest));
    }
    void TearDown() override
    {
        // The peer goes first: its close() waits for tasks that may still ask questions, and only
        // then are the callbacks cleared.
        peer.reset();
        gui->state_callback_clear();
        EXPECT_TRUE(builtin_test::eventually([] { return ft::transfer_impl_cntr.load() == 0; }));
        // The bounds live in a store that outlasts the fixture, so they are put back here; a limit
        // of 2 left behind would break the next test that expects the default of 64.
        limit(ft::transfer_session::receive_max_key, "");
        limit(ft::transfer_session::held_max_key, "");
    }
    // An administrator's bound in the system store ("": the default).
    static void limit(const char *key, const std::string &value)
    {
        xstd::init_storage();
        xstd::set_config_string_ex(xstd::system, key, value, xstd::memory);
    }
    // A started transfer of the identifier, its start acknowledged.
    void start(const std::string &id, bool syncing = false)
    {
        // wait_ack() searches from the first message, so an identifier has to be new to this peer
        // for the acknowledgement to be that of this start.
        peer->send(start_msg(id, 100, syncing));
        ASSERT_TRUE(peer->wait_ack(id, 0)) << id;
    }

    qel_light_test::temp_folder folder{"ft-recv"};
    std::string dest, outside;
    std::unique_ptr<fake_peer> peer;
    mirn::refc_obj<answers> gui;
};

TEST_F(FileTransferReceive, HostilePathsEndTheirTransferAndNothingLandsOutside)
{
    using namespace std::string_literals;
    peer->link();
    ASSERT_EQ(::mkdir((outside + "/target").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((outside + "/target").c_str(), (dest + "/linked").c_str()), 0);
    struct row {
        std::string path;
        bool is_file;
        long code;
    };
    // Code 1 refuses the path text itself. The "linked" rows have acceptable text but lead through
    // a symbolic link, so they fail later, when the file (4) or the directory (6) is to be
    // created.
    const row table[] = {
        {"..\\..\\x", true, 1},   {"\\etc\\x", true, 1},   {"a\\..\\..\\b", true, 1},
        {"a\0b"s, true, 1},       {"", true, 1},           {"linked\\x", true, 4},
        {"linked\\sub", false, 6},
    };
    int n = 0;
    for (const row &r : table) {
        // Synchronising transfers write into the chosen folder itself, where
        // the link is.
        const std::string id = std::to_string(100 + n++);
        start(id, true);
        peer->send(file_msg(id, r.path, r.is_file, 5, std::make_pair(1L, 2L)));
        EXPECT_EQ(peer->ending_code(id), r.code) << r.path;
    }
    // tree() doesn't enter links, so listing dest shows only "linked"; the link's target needs
    // this check of its own.
    EXPECT_TRUE(tree(outside + "/target").empty());
    EXPECT_EQ(tree(outside), std::vector<std::string>{"target"});
    EXPECT_EQ(tree(dest), std::vector<std::string>{"linked"});
    EXPECT_FALSE(std::filesystem::exists(folder.path + "/x"));
}

TEST_F(FileTransferReceive, BadBlocksEndTheTransferWithTheirCode)
{
    peer->link();
    // Sent before the blocks because the rows below carry a length and a marker; the tests without
    // this command pass nullopt for them.
    peer->command("zip_on");
    const std::string payload = random_bytes(1000, 3);
    uint32_t good_crc = 0;
    mirn::update_crc_32(good_crc, payload.data(), int(payload.size()));
    // 100 MiB of zeros compressed, announced as 1 KiB.
    netbuf bomb;
    {
        mirn::zlib_compress z(false);
        const std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 100; ++i)
            z.push(bomb, zeros.data(), zeros.size());
        // The compressor may hold back output until it is synced; without this the block could
        // lack its last part.
        z.sync(bomb);
    }
    struct row {
        const char *what;
        uint32_t crc;
        unsigned long long seq;
        netbuf block;
        int length;
        std::string marker;
        long code;
    };
    // The first row is the valid block, and those expecting 11 each change one field of it. The
    // bound is 2048 * 16384 = 33554432, so the length sent is 33554433. The bomb inflates to
    // 104857600 bytes against an announced 1024 and must end with 10, as does plain data marked
    // "z".
    const row table[] = {
        {"good", good_crc, 0, netbuf::from_string(payload), 1000, "", 0},
        {"wrong sequence", good_crc, 1, netbuf::from_string(payload), 1000, "", 11},
        {"wrong crc", good_crc ^ 1, 0, netbuf::from_string(payload), 1000, "", 11},
        {"length lies", good_crc, 0, netbuf::from_string(payload), 999, "", 11},
        {"length over the bound", good_crc, 0, netbuf::from_string(payload), (2048 * 16384) + 1, "", 11},
        {"inflates past the bound", good_crc, 0, bomb, 1024, "z", 10},
        {"not zlib", good_crc, 0, netbuf::from_string(payload), 1000, "z", 10},
    };
    int n = 0;
    for (const row &r : table) {
        const std::string id = std::to_string(200 + n++);
        start(id);
        peer->send(file_msg(id, "f.bin", true, 1000));
        // The two code 0 answers are those to the start and to the file. The search below begins
        // after them, since the good row also expects 0 and would otherwise match an older one.
        const size_t before = peer->wait_acks(id, 0, 2);
        ASSERT_GT(before, 0u) << r.what;
        peer->send(data_msg(id, r.crc, r.seq, r.block, std::make_pair(r.length, r.marker), true));
        auto answer = peer->wait([&](const message &m) { return m.type == 3 && m.id == id; }, before);
        ASSERT_TRUE(answer) << r.what;
        EXPECT_EQ(answer->code, r.code) << r.what;
    }
}

TEST_F(FileTransferReceive, UnknownIdentifiersGetCodeOneOnceAndBoundsHold)
{
    peer->link();
    // Messages for identifiers nobody knows.
    peer->send(data_msg("999", 0, 0, netbuf(), std::nullopt, true));
    EXPECT_EQ(peer->ending_code("999"), 1);
    // An acknowledgement for an unknown identifier gets no answer, so that two sides can't keep
    // answering each other. The absence is checked below, after the replies to two later messages
    // have come, which is why 200 ms will do.
    peer->send(ack_msg("998", 1));
    peer->send(start_msg("abc", 1));
    EXPECT_EQ(peer->ending_code("abc"), 1);
    // Neither "abc" nor 65 digits is a valid identifier, yet the refusal carries it back as it was
    // sent, which is how ending_code() finds it.
    peer->send(start_msg(std::string(65, '1'), 1));
    EXPECT_EQ(peer->ending_code(std::string(65, '1')), 1);
    EXPECT_FALSE(peer->wait_ack("998", std::nullopt, 200));

    EXPECT_EQ(ft::transfer_session::receive_limit(), 64u);
    // Set after link() and still effective on the starts that follow. 301 and 302 have not ended,
    // so they fill both places and the third start gets 9.
    limit(ft::transfer_session::receive_max_key, "2");
    start("301");
    start("302");
    peer->send(start_msg("303", 1));
    EXPECT_EQ(peer->ending_code("303"), 9);
}

TEST_F(FileTransferReceive, HeldDataIsBounded)
{
    peer->link();
    EXPECT_EQ(ft::transfer_session::held_limit(), uint64_t(256) << 20);
    // The trailing newline is deliberate: the value must still be read as 4096.
    limit(ft::transfer_session::held_max_key, "4096\n");
    // A part file with data: the MD5 is asked for and blocks are held.
    write_file(dest + "/big.bin.file_part", std::string(100, 'p'));
    start("401", true);
    peer->send(file_msg("401", "big.bin", true, 100000, std::make_pair(1L, 2L)));
    auto md5 = peer->wait_ack("401", 21);
    ASSERT_TRUE(md5);
    // The request carries the size of the part file already there, 100 bytes.
    EXPECT_EQ(md5->payload, 100u);
    // The MD5 request is never answered, so the blocks pile up: 2000 and 4000 bytes fit under
    // 4096, the third makes 6000 and ends the transfer with 10.
    for (unsigned long long seq = 0; seq < 3; ++seq)
        peer->send(data_msg("401", 0, seq, netbuf::from_string(std::string(2000, 'd')), std::nullopt, false));
    EXPECT_EQ(peer->ending_code("401"), 10);
}

TEST_F(FileTransferReceive, PartFilesAreOwnerOnlyUntilCompleteAndTheTempFolderGoes)
{
    peer->link();
    start("501");
    peer->send(file_msg("501", "sub", false, 100));
    ASSERT_TRUE(peer->wait_ack("501", 0));
    peer->send(file_msg("501", "sub\\f.txt", true, 3));
    ASSERT_TRUE(builtin_test::eventually([&] { return peer->sent().size() >= 7; }));
    struct stat part{}, temp{}, sub{};
    // Until the transfer ends its entries sit in the folder "0.file_part" under dest, and a file
    // also has the suffix on its own name. The mode checks must come before the closing code 3,
    // while these names still exist.
    ASSERT_TRUE(builtin_test::eventually(
        [&] { return ::stat((dest + "/0.file_part/sub/f.txt.file_part").c_str(), &part) == 0; }));
    EXPECT_EQ(part.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dest + "/0.file_part").c_str(), &temp), 0);
    EXPECT_EQ(temp.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dest + "/0.file_part/sub").c_str(), &sub), 0);
    // umask() can be read only by setting it, so it is changed and put back at once. With a mask
    // of 022 the subfolder is 0755 and the finished file 0644, with 077 they are 0700 and 0600.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(sub.st_mode & 0777, 0755u & ~mask);
    peer->send(data_msg("501", 0, 0, netbuf::from_string("abc"), std::nullopt, true));
    // Index 7 skips the messages awaited above, among which an earlier code 0 would match as well.
    ASSERT_TRUE(peer->wait([](const message &m) { return m.type == 3 && m.id == "501" && m.code == 0; }, 7));
    peer->send(ack_msg("501", 3));
    // The exact list also shows that the temporary folder and the part suffix are gone.
    ASSERT_TRUE(builtin_test::eventually([&] { return tree(dest) == std::vector<std::string>{"sub", "sub/f.txt"}; }))
        << ::testing::PrintToString(tree(dest));
    EXPECT_EQ(builtin_test::read_all(dest + "/sub/f.txt"), "abc");
    struct stat done{};
    ASSERT_EQ(::stat((dest + "/sub/f.txt").c_str(), &done), 0);
    EXPECT_EQ(done.st_mode & 0777, 0666u & ~mask);
}

TEST_F(FileTransferReceive, ReceivingDisabledAnswersSeven)
{
    // Set before link(), so the session finds it when it starts. The key has to be spelled exactly
    // as it is here.
    peer->node().state_set("app_on.connect.file_tranfer", object({{"limit", "both"}}));
    peer->link();
    peer->send(start_msg("601", 1));
    EXPECT_EQ(peer->ending_code("601"), 7);
    EXPECT_TRUE(tree(dest).empty());
}

// The destination check creates and removes a file of a new random name
// each time: a user's file of any name, "tmp.txt" among them, is never
// opened.
TEST(FileTransferFolderProbe, EachProbeIsANewRandomNameAndUsersFilesAreNeverOpened)
{
    qel_light_test::temp_folder folder{"ft-probe"};
    ASSERT_FALSE(folder.path.empty());
    write_file(folder.path + "/tmp.txt", "the user's");
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The watch begins after tmp.txt was written, so the test's own creation of that file isn't
    // among the events.
    ASSERT_GE(::inotify_add_watch(in, folder.path.c_str(), IN_CREATE | IN_OPEN | IN_DELETE), 0);
    for (int i = 0; i < 2; ++i) {
        std::string error;
        ASSERT_TRUE(ft::probe_folder(folder.path, error)) << error;
    }
    // The events of our own calls are queued before each call returns.
    std::vector<std::string> created, deleted, opened;
    // Events are read in place through a cast, so the buffer needs their alignment. The descriptor
    // is non-blocking, so read() fails once the queue is empty and ends the loop.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            // An event on the folder itself has no name and a len of 0. Otherwise the name may be
            // padded with zero bytes, which len includes: the string stops at the first, while the
            // step to the next event uses the whole len.
            const std::string name = e->len ? std::string(e->name) : std::string();
            if (e->mask & IN_CREATE)
                created.push_back(name);
            if (e->mask & IN_DELETE)
                deleted.push_back(name);
            if ((e->mask & IN_OPEN) && !name.empty())
                opened.push_back(name);
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    ::close(in);
    ASSERT_EQ(created.size(), 2u) << ::testing::PrintToString(created);
    EXPECT_NE(created[0], created[1]);
    for (const std::string &name : created)
        EXPECT_TRUE(std::regex_match(name, std::regex("\\.ft_probe_[0-9a-f]{16}\\.tmp"))) << name;
    EXPECT_EQ(deleted, created);
    // Each probe file was opened exactly once and nothing else was, tmp.txt included. The events
    // were drained before read_all() opens that file below.
    EXPECT_EQ(opened, created);
    EXPECT_EQ(tree(folder.path), std::vector<std::string>{"tmp.txt"});
    EXPECT_EQ(builtin_test::read_all(folder.path + "/tmp.txt"), "the user's");
    std::string error;
    EXPECT_FALSE(ft::probe_folder(folder.path + "/missing", error));
    EXPECT_FALSE(error.empty());
}

} // namespace
