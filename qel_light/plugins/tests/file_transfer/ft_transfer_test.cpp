// Whole transfers: the sending side facing a peer message by message (flow
// control, skips, MD5 replies, the bandwidth limit), and two sessions back
// to back (trees, synchronisation, resume, conflicts, cancel).
#include "ft_fixture.h"

#include <qel_light/plugins/file_transfer/ft_sync_store.h>
#include <qel_light/plugins/file_transfer/ft_transfer.h>

#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/crypto_hash.h>

#include <qel_light/tests/support.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace {

using namespace ft_test;

// --- the sending side -------------------------------------------------------

class FileTransferSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.path.empty());
        src = folder.path + "/src";
        ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
        peer = std::make_unique<fake_peer>(unique_node("ft_send"), folder.path, true);
    }
    void TearDown() override
    {
        peer.reset();
        ft::set_sleep_function(nullptr);
        EXPECT_TRUE(builtin_test::eventually([] { return ft::transfer_impl_cntr.load() == 0; }));
    }
    // Starts a transfer of the paths; its identifier once the start came.
    std::string send(const std::vector<std::string> &p, bool sync = false)
    {
        const size_t before = peer->sent().size();
        peer->node().state_callback_invoke(sync ? "sync" : "send", paths(p)).sync(10000, false);
        auto start = peer->wait([](const message &m) { return m.type == 0; }, before);
        return start ? start->id : std::string();
    }
    // The data blocks of the identifier (plain layout): their block sizes.
    std::vector<int> blocks(const std::string &id)
    {
        std::vector<int> out;
        for (auto &m : peer->sent())
            if (m.type == 2 && m.id == id) {
                netbuf r = m.rest;
                bool ack = false;
                netbuf block;
                mirn_packet<bool>::pop(r, ack);
                mirn_packet<netbuf>::pop(r, block);
                out.push_back(block.size());
            }
        return out;
    }

    qel_light_test::temp_folder folder{"ft-send"};
    std::string src;
    std::unique_ptr<fake_peer> peer;
};

TEST_F(FileTransferSend, FirstAcknowledgementSetsTheSmallestWindow)
{
    peer->link(); // no "zip_on" from this peer: the plain layout
    write_file(src + "/f.bin", random_bytes(5000, 1));
    const std::string id = send({src + "/f.bin"});
    ASSERT_TRUE(ft_impl::valid_identifier(id)) << id;
    // A slow round trip for the small start message alone: below 10 bytes
    // per millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    peer->send(ack_msg(id, 0));
    auto file = peer->wait([&](const message &m) { return m.type == 1 && m.id == id; });
    ASSERT_TRUE(file);
    std::string path;
    bool is_file = false;
    unsigned long long size = 0;
    netbuf r = file->rest;
    mirn_packet<std::string>::pop(r, path);
    mirn_packet<bool>::pop(r, is_file);
    mirn_packet<unsigned long long>::pop(r, size);
    EXPECT_EQ(path, "f.bin");
    EXPECT_TRUE(is_file);
    EXPECT_EQ(size, 5000u);
    // Base 10 bytes per millisecond: window 16640, threshold 8320, reads of 332.
    ASSERT_TRUE(builtin_test::eventually([&] { return blocks(id).size() == 16; }))
        << ::testing::PrintToString(blocks(id));
    const std::vector<int> b = blocks(id);
    for (size_t i = 0; i + 1 < b.size(); ++i)
        EXPECT_EQ(b[i], 332) << i;
    EXPECT_EQ(b.back(), 5000 - 15 * 332);
    // The last block is followed by the end at once; the file start's
    // acknowledgement may come later.
    EXPECT_TRUE(peer->wait_ack(id, 3));
}

// Compressed blocks at the smallest window (reads of 332 bytes): one zlib
// stream across the blocks, each ending in a sync flush; a block ends after
// 2048 reads or once its output reaches one read's size. Zero bytes give
// next to no output, so only the read count cuts them; random bytes are cut
// by their output long before.
TEST_F(FileTransferSend, CompressedBlocksAreOneStreamCutByReadsOrOutput)
{
    peer->link();
    peer->command("zip_on");
    const int bs = 332;
    struct case_t {
        const char *name;
        std::string bytes;
        bool cut_by_reads;
    };
    const case_t cases[] = {
        {"zeros.bin", std::string(1048676, '\0'), true},
        {"random.bin", random_bytes(100000, 7), false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(src + "/" + c.name, c.bytes);
        const std::string id = send({src + "/" + c.name});
        ASSERT_FALSE(id.empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(60)); // a slow first round trip: base 10
        peer->send(ack_msg(id, 0));
        struct block_t {
            int length;
            netbuf wire;
            unsigned long long seq;
            unsigned int crc;
        };
        std::vector<block_t> blocks;
        auto data_blocks = [&] {
            blocks.clear();
            size_t total = 0;
            for (auto &m : peer->sent()) {
                if (m.type != 2 || m.id != id)
                    continue;
                netbuf r = m.rest;
                bool ack = false;
                std::string marker;
                block_t b{};
                mirn_packet<bool>::pop(r, ack);
                mirn_packet<std::string>::pop(r, marker);
                mirn_packet<int>::pop(r, b.length);
                mirn_packet<netbuf>::pop(r, b.wire);
                mirn_packet<unsigned long long>::pop(r, b.seq);
                mirn_packet<unsigned int>::pop(r, b.crc);
                EXPECT_EQ(marker, "z");
                EXPECT_TRUE(r.empty());
                total += size_t(b.length);
                blocks.push_back(b);
            }
            return total;
        };
        if (c.cut_by_reads) {
            // Both blocks fit in the first window.
            ASSERT_TRUE(builtin_test::eventually([&] { return data_blocks() == c.bytes.size(); }));
            std::vector<int> lengths;
            for (const block_t &b : blocks)
                lengths.push_back(b.length);
            EXPECT_EQ(lengths, (std::vector<int>{2048 * bs, int(c.bytes.size()) - 2048 * bs}));
        } else {
            // The first block alone fills the first window.
            ASSERT_TRUE(builtin_test::eventually([&] { return data_blocks() > 0; }));
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0].length % bs, 0);
            EXPECT_LT(blocks[0].length, 2048 * bs);
            EXPECT_GE(blocks[0].wire.size(), bs);
        }
        mirn::zlib_decompress inflate(false);
        uint32_t crc = 0;
        size_t at = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const std::string wire = blocks[i].wire.to_string();
            ASSERT_GE(wire.size(), 4u);
            EXPECT_EQ(wire.substr(wire.size() - 4), std::string("\0\0\xff\xff", 4)) << "a sync flush ends block " << i;
            netbuf plain;
            inflate.push(plain, blocks[i].wire);
            ASSERT_EQ(plain.size(), blocks[i].length) << i;
            EXPECT_TRUE(plain.to_string() == c.bytes.substr(at, size_t(blocks[i].length))) << i;
            mirn::update_crc_32(crc, plain);
            EXPECT_EQ(blocks[i].crc, crc) << i;
            EXPECT_EQ(blocks[i].seq, i);
            at += size_t(blocks[i].length);
        }
    }
}

TEST_F(FileTransferSend, NothingMatchedStillStartsAndEnds)
{
    peer->link();
    // The pattern's "*" is a plain character: it matches nothing, and the
    // transfer still starts and ends.
    write_file(src + "/none1", "x");
    const std::string id = send({src + "/none*"});
    ASSERT_FALSE(id.empty());
    peer->send(ack_msg(id, 0));
    EXPECT_TRUE(peer->wait_ack(id, 3));
    EXPECT_FALSE(peer->wait([&](const message &m) { return m.type == 1 && m.id == id; }, 0, 1));
    write_file(src + "/report[1].pdf", "the one");
    write_file(src + "/report1.pdf", "not this one");
    const std::string id2 = send({src + "/report[1].pdf"});
    ASSERT_FALSE(id2.empty());
    peer->send(ack_msg(id2, 0));
    auto file = peer->wait([&](const message &m) { return m.type == 1 && m.id == id2; });
    ASSERT_TRUE(file);
    netbuf r = file->rest;
    std::string path;
    mirn_packet<std::string>::pop(r, path);
    EXPECT_EQ(path, "report[1].pdf");
}

TEST_F(FileTransferSend, SkipsMd5AndSynchronisingWaits)
{
    peer->link();
    const std::string content = random_bytes(3000, 2);
    write_file(src + "/a.bin", content);
    write_file(src + "/file.sync.dat", "never sent");
    const std::string id = send({src + "/a.bin", src + "/file.sync.dat"}, true);
    ASSERT_FALSE(id.empty());
    peer->send(ack_msg(id, 0));
    auto file = peer->wait([&](const message &m) { return m.type == 1 && m.id == id; });
    ASSERT_TRUE(file);
    // A synchronising sender waits for the decision: no data yet.
    EXPECT_FALSE(peer->wait([&](const message &m) { return m.type == 2; }, 0, 200));
    peer->send(ack_msg(id, 21, 1000));
    auto md5 = peer->wait([&](const message &m) { return m.type == 5 && m.id == id; });
    ASSERT_TRUE(md5);
    netbuf r = md5->rest;
    std::string digest;
    unsigned long long asked = 0;
    mirn_packet<std::string>::pop(r, digest);
    mirn_packet<unsigned long long>::pop(r, asked);
    EXPECT_EQ(asked, 1000u);
    EXPECT_EQ(digest, xstd::get_md5(content.substr(0, 1000)));
    // Resume at 1000: the blocks carry the rest only.
    peer->send(ack_msg(id, 20, 1000));
    ASSERT_TRUE(builtin_test::eventually([&] {
        int total = 0;
        for (int n : blocks(id))
            total += n;
        return total == 2000;
    }));
    peer->send(ack_msg(id, 0));
    EXPECT_TRUE(peer->wait_ack(id, 3));
    for (auto &m : peer->sent())
        if (m.type == 1) {
            netbuf x = m.rest;
            std::string p;
            mirn_packet<std::string>::pop(x, p);
            EXPECT_NE(p, "file.sync.dat");
        }
}

// MD5 replies read the file in pieces: asked sizes on both sides of a
// piece's end give the digest of exactly that prefix, and each request
// starts again from the read position.
TEST_F(FileTransferSend, Md5RepliesCoverTheAskedPrefixAcrossReadPieces)
{
    peer->link();
    const unsigned long long piece = 262144;
    const std::string content = random_bytes(size_t(2 * piece + 1000), 4);
    write_file(src + "/big.bin", content);
    const std::string id = send({src + "/big.bin"}, true);
    ASSERT_FALSE(id.empty());
    peer->send(ack_msg(id, 0));
    ASSERT_TRUE(peer->wait([&](const message &m) { return m.type == 1 && m.id == id; }));
    const std::optional<unsigned long long> sizes[] = {piece - 1, piece, piece + 1, 2 * piece + 1, std::nullopt};
    for (const auto &size : sizes) {
        const std::string label = size ? std::to_string(*size) : "the whole file";
        const size_t before = peer->sent().size();
        peer->send(ack_msg(id, 21, size));
        auto md5 = peer->wait([&](const message &m) { return m.type == 5 && m.id == id; }, before);
        ASSERT_TRUE(md5) << label;
        netbuf r = md5->rest;
        std::string digest;
        unsigned long long asked = 0;
        mirn_packet<std::string>::pop(r, digest);
        mirn_packet<unsigned long long>::pop(r, asked);
        EXPECT_EQ(asked, size ? *size : ~0ULL) << label;
        EXPECT_EQ(digest, xstd::get_md5(size ? content.substr(0, size_t(*size)) : content)) << label;
    }
    // Skipping the whole file ends the transfer.
    peer->send(ack_msg(id, 20));
    EXPECT_TRUE(peer->wait_ack(id, 3));
}

std::vector<int64_t> g_sleeps;
std::mutex g_sleep_lock;
void record_sleep(int64_t ms)
{
    std::lock_guard<std::mutex> l(g_sleep_lock);
    g_sleeps.push_back(ms);
}

TEST_F(FileTransferSend, BandwidthLimitSleepsAtMost900PerPacket)
{
    peer->link();
    ft::set_sleep_function(&record_sleep);
    write_file(src + "/big.bin", random_bytes(150000, 4));
    const std::string id = send({src + "/big.bin"});
    ASSERT_FALSE(id.empty());
    const int local = ft_impl::transfer_impl::staticID.load();
    plugin::state run(peer->node().get_state_ifc("run.id_" + std::to_string(local)).raw());
    element one;
    one.make_number() = 1;
    run.state_callback_invoke("limit_bps", one).sync(10000, false);
    peer->send(ack_msg(id, 0));
    // Every acknowledgement asked for is given, so the sender keeps going.
    size_t seen = 0;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < end) {
        const auto all = peer->out.sent();
        if (seen == all.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (; seen < all.size(); ++seen) {
            const message m = decode(all[seen]);
            if (m.id != id)
                continue;
            ended |= m.type == 3 && m.code == 3;
            if (m.type != 1 && m.type != 2)
                continue;
            netbuf r = m.rest;
            bool ack = m.type == 1;
            if (m.type == 2)
                mirn_packet<bool>::pop(r, ack);
            if (ack)
                peer->send(ack_msg(id, 0));
        }
    }
    ASSERT_TRUE(ended);
    std::lock_guard<std::mutex> l(g_sleep_lock);
    ASSERT_FALSE(g_sleeps.empty());
    for (int64_t ms : g_sleeps)
        EXPECT_LE(ms, 900);
    EXPECT_EQ(*std::max_element(g_sleeps.begin(), g_sleeps.end()), 900);
}

TEST_F(FileTransferSend, FileNamesInTheChatLineAreEscaped)
{
    peer->link();
    write_file(src + "/<b>bold&.txt", "x");
    ASSERT_FALSE(send({src + "/<b>bold&.txt"}).empty());
    const auto lines = peer->prog.invoked("chat.append");
    ASSERT_EQ(lines.size(), 1u);
    netbuf b = netbuf::from_string(lines[0].second);
    string_map line;
    mirn_packet<string_map>::pop(b, line);
    EXPECT_EQ(line["text"], "[output=html]starting File Transfer:<_arg _T=\"file_list\">%1</_arg>");
    EXPECT_EQ(line["%1"], " &lt;b&gt;bold&amp;.txt");
    EXPECT_EQ(line["translate"], "true");
}

TEST_F(FileTransferSend, CommandLineTransferAndSync)
{
    write_file(src + "/a.txt", "a");
    write_file(src + "/b.txt", "b");
    peer->node().state_set("app_on.connect.file_tranfer",
                           object({{"transfer", src + "/a.txt;" + src + "/b.txt"}, {"sync", "true"}}));
    peer->link();
    auto start = peer->wait([](const message &m) { return m.type == 0; });
    ASSERT_TRUE(start);
    netbuf r = start->rest;
    unsigned long long total = 0;
    bool syncing = false;
    mirn_packet<unsigned long long>::pop(r, total);
    mirn_packet<bool>::pop(r, syncing);
    EXPECT_EQ(total, 2u);
    EXPECT_TRUE(syncing);
    const auto announced = peer->sent();
    ASSERT_GE(announced.size(), 4u);
    const char *order[] = {"zip_on", "use_options", "can_show_send_dialog", "pre_shutdown"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(announced[size_t(i)].command, order[i]);
}

TEST_F(FileTransferSend, SyncAloneStartsNothing)
{
    peer->node().state_set("app_on.connect.file_tranfer", object({{"sync", "true"}}));
    peer->link();
    EXPECT_FALSE(peer->wait([](const message &m) { return m.type == 0; }, 0, 300));
}

// --- back to back -----------------------------------------------------------

class FileTransferBackToBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        builtin_test::start_layer();
        ASSERT_FALSE(folder.path.empty());
        src = folder.path + "/src";
        dest = folder.path + "/dest";
        ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
        b = std::make_unique<builtin_test::back_to_back>(&plugin_file_transfer::make_session, unique_node("ft_b2b"),
                                                          folder.path);
        desk_node().state_set("drop_location_utf8", dest);
        gui = mirn::refc_obj<answers>(new answers);
        gui->attach(desk_node(),
                    {"change_destination_sync", "retry_file_move", "transfer_done", "transfer_completed_notify"});
        gui->reply("change_destination_sync", text(dest));
        ASSERT_TRUE(b->negotiate());
    }
    void TearDown() override
    {
        b.reset();
        gui->state_callback_clear();
        EXPECT_TRUE(builtin_test::eventually([] { return ft::transfer_impl_cntr.load() == 0; }));
    }
    plugin::state node(builtin_test::program &p) { return plugin::state(p.state().get_state_ifc("file_transfer").raw()); }
    plugin::state desk_node() { return node(b->desk); }
    // Sends from the client and waits until the desk's transfer is done.
    void transfer(const std::vector<std::string> &p, bool sync = false)
    {
        const size_t before = receive_ends();
        node(b->client).state_callback_invoke(sync ? "sync" : "send", paths(p)).sync(10000, false);
        ASSERT_TRUE(builtin_test::eventually([&] { return receive_ends() > before; }, std::chrono::seconds(30)));
    }
    // Acknowledgements the desk sent with the code.
    size_t desk_acks(long code)
    {
        size_t n = 0;
        for (const auto &s : b->desk_out.sent()) {
            const message m = decode(s);
            n += m.type == 3 && m.code == code;
        }
        return n;
    }
    // The desk's transfers that have run their end step (its last question).
    size_t receive_ends() { return gui->asked("transfer_completed_notify"); }

    qel_light_test::temp_folder folder{"ft-b2b"};
    std::string src, dest;
    std::unique_ptr<builtin_test::back_to_back> b;
    mirn::refc_obj<answers> gui;
};

TEST_F(FileTransferBackToBack, TreeLandsByteIdentical)
{
    const std::string top = src + "/tree [1] \xc3\xa9t\xc3\xa9";
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((top + "/many").c_str(), 0700), 0);
    std::map<std::string, std::string> files;
    const size_t sizes[] = {0, 1, 1023, 1024, 16385, 700000};
    for (size_t s : sizes)
        files["f" + std::to_string(s) + ".bin"] = random_bytes(s, unsigned(s));
    files["zeros.bin"] = std::string(300000, '\0');
    files["with blank.txt"] = "blank";
    for (int i = 0; i < 40; ++i)
        files["many/" + std::to_string(i) + ".txt"] = "small " + std::to_string(i);
    for (const auto &[name, bytes] : files)
        write_file(top + "/" + name, bytes);
    transfer({top});
    const std::string landed = dest + "/tree [1] \xc3\xa9t\xc3\xa9";
    for (const auto &[name, bytes] : files)
        EXPECT_TRUE(builtin_test::read_all(landed + "/" + name) == bytes) << name;
    for (const std::string &p : tree(dest)) {
        EXPECT_EQ(p.find(".file_part"), std::string::npos) << p;
    }
    EXPECT_EQ(tree(dest).size(), files.size() + 2);
}

TEST_F(FileTransferBackToBack, CompressionOffGivesTheSameFiles)
{
    // The desk tells the client it takes no compressed blocks.
    netbuf off = ft_impl::command_message("zip_off");
    b->desk_out.send(xapi_in<netbuf>::from(&off));
    b->client_out.send(xapi_in<netbuf>::from(&off));
    ASSERT_TRUE(b->drained());
    const std::string content = random_bytes(200000, 9);
    write_file(src + "/plain.bin", content);
    transfer({src + "/plain.bin"});
    EXPECT_TRUE(builtin_test::read_all(dest + "/plain.bin") == content);
    for (const auto &s : b->client_out.sent()) {
        const message m = decode(s);
        if (m.type != 2)
            continue;
        netbuf r = m.rest;
        bool ack = false;
        netbuf block;
        mirn_packet<bool>::pop(r, ack);
        mirn_packet<netbuf>::pop(r, block);
        unsigned long long seq = 0;
        mirn_packet<unsigned long long>::pop(r, seq);
        unsigned int crc = 0;
        mirn_packet<unsigned int>::pop(r, crc);
        EXPECT_TRUE(r.empty()) << "a plain block has no length and marker";
    }
}

TEST_F(FileTransferBackToBack, SynchronisingTwiceSkipsAndChangedFilesAreKeptAside)
{
    write_file(src + "/one.txt", "first one");
    write_file(src + "/two.txt", "first two");
    transfer({src + "/one.txt", src + "/two.txt"}, true);
    EXPECT_EQ(builtin_test::read_all(dest + "/one.txt"), "first one");
    struct stat s1{}, d1{};
    ASSERT_EQ(::stat((src + "/one.txt").c_str(), &s1), 0);
    ASSERT_EQ(::stat((dest + "/one.txt").c_str(), &d1), 0);
    EXPECT_EQ(d1.st_mtime, s1.st_mtime);
    // The store holds the sender's record of each file.
    const ft::sync_map store = ft::parse_sync_store(builtin_test::read_all(dest + "/.file.sync.dat"));
    ASSERT_EQ(store.size(), 2u);
    const ft::sync_record r = ft::parse_record(store.at("one.txt"));
    EXPECT_EQ(r.size, 9u);
    EXPECT_EQ(r.mtime, (long long)s1.st_mtime);
    EXPECT_EQ(r.ctime, (long long)s1.st_ctime);

    const size_t skips = desk_acks(20);
    transfer({src + "/one.txt", src + "/two.txt"}, true);
    EXPECT_EQ(desk_acks(20), skips + 2);

    write_file(src + "/two.txt", "second two, longer");
    struct utimbuf later{s1.st_atime, s1.st_mtime + 100};
    ASSERT_EQ(::utime((src + "/two.txt").c_str(), &later), 0);
    transfer({src + "/one.txt", src + "/two.txt"}, true);
    EXPECT_EQ(builtin_test::read_all(dest + "/two.txt"), "second two, longer");
    EXPECT_EQ(builtin_test::read_all(dest + "/two(1).txt"), "first two");
    struct stat d2{};
    ASSERT_EQ(::stat((dest + "/two.txt").c_str(), &d2), 0);
    EXPECT_EQ(d2.st_mtime, s1.st_mtime + 100);
}

TEST_F(FileTransferBackToBack, InterruptedSynchronisationResumesFromThePartFile)
{
    const std::string content = random_bytes(300000, 11);
    write_file(src + "/big.bin", content);
    write_file(dest + "/big.bin.file_part", content.substr(0, 123456));
    transfer({src + "/big.bin"}, true);
    EXPECT_TRUE(builtin_test::read_all(dest + "/big.bin") == content);
    EXPECT_FALSE(std::filesystem::exists(dest + "/big.bin.file_part"));
    bool asked = false, resumed = false;
    for (const auto &s : b->desk_out.sent()) {
        const message m = decode(s);
        asked |= m.type == 3 && m.code == 21 && m.payload == 123456u;
        resumed |= m.type == 3 && m.code == 20 && m.payload == 123456u;
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(resumed);
}

TEST_F(FileTransferBackToBack, ConflictsTakeReplaceSaveAndForAll)
{
    struct row {
        string_map answer;
        std::map<std::string, std::string> expected;
        size_t questions;
    };
    const row table[] = {
        {{{"action", "replace"}}, {{"a.txt", "new a"}, {"b.txt", "new b"}}, 2},
        {{{"action", "save"}}, {{"a.txt", "old a"}, {"a(1).txt", "new a"}, {"b.txt", "old b"}, {"b(1).txt", "new b"}}, 2},
        {{{"action", "save"}, {"checkbox", "true"}},
         {{"a.txt", "old a"}, {"a(1).txt", "new a"}, {"b.txt", "old b"}, {"b(1).txt", "new b"}},
         1},
    };
    write_file(src + "/a.txt", "new a");
    write_file(src + "/b.txt", "new b");
    for (const row &r : table) {
        std::filesystem::remove_all(dest);
        ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
        write_file(dest + "/a.txt", "old a");
        write_file(dest + "/b.txt", "old b");
        gui->reply("retry_file_move", object(r.answer));
        const size_t asked = gui->asked("retry_file_move");
        transfer({src + "/a.txt", src + "/b.txt"});
        EXPECT_EQ(gui->asked("retry_file_move") - asked, r.questions);
        std::vector<std::string> names;
        for (const auto &[name, bytes] : r.expected) {
            EXPECT_EQ(builtin_test::read_all(dest + "/" + name), bytes) << name;
            names.push_back(name);
        }
        EXPECT_EQ(tree(dest), names);
    }
}

TEST_F(FileTransferBackToBack, CancelAtTheEndLeavesNothing)
{
    write_file(dest + "/mine.txt", "mine");
    ASSERT_EQ(::mkdir((src + "/d").c_str(), 0700), 0);
    write_file(src + "/d/x.txt", "x");
    write_file(src + "/y.txt", "y");
    gui->reply("transfer_done", object({{"action", "cancel"}}));
    transfer({src + "/d", src + "/y.txt"});
    EXPECT_EQ(tree(dest), std::vector<std::string>{"mine.txt"});
}

} // namespace
