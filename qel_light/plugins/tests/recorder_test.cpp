// The recorder's file format as bytes, its pre-buffer and its bounds, and
// the order of its posted work.
#include "back_to_back.h"

#include <qel_light/plugins/recording/recorder.h>
#include <qel_light/plugins/recording/recording_files.h>
#include <qel_light/tests/support.h>

#include <mirn-rpt/core/timebase.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

namespace {

using qel_recording::rec_file;

using builtin_test::read_all;

mirn::netbuf packet(const std::string &payload, const std::string &stream = "client",
                    const std::string &source = "chat", const std::string &module = "QelLight")
{
    mirn::netbuf b = mirn::netbuf::from_string(payload);
    mirn_packet<std::string>::push(b, stream);
    mirn_packet<std::string>::push(b, source);
    mirn_packet<std::string>::push(b, module);
    return b;
}

std::unique_ptr<rec_file> new_file(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd < 0 ? nullptr : std::make_unique<rec_file>(fd, path);
}

uint32_t u32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | (unsigned char)s[at + size_t(i)];
    return v;
}

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// One record of a file, read strictly.
struct record {
    char type;
    uint32_t id;
    int32_t time;
    std::string source, module, stream, payload;
};

std::vector<record> records_after(const std::string &file, size_t at)
{
    std::vector<record> out;
    while (at < file.size()) {
        record r{};
        r.type = file[at];
        if (r.type == 'C') {
            EXPECT_LE(at + 108, file.size());
            r.id = u32_at(file, at + 4);
            r.source = file.substr(at + 8, 33).c_str();
            r.module = file.substr(at + 41, 33).c_str();
            r.stream = file.substr(at + 74, 33).c_str();
            EXPECT_EQ(file[at + 40], '\0');
            at += 108;
        } else if (r.type == 'D') {
            r.id = (unsigned char)file[at + 2] | ((unsigned char)file[at + 3] << 8);
            r.time = int32_t(u32_at(file, at + 4));
            const uint32_t n = u32_at(file, at + 8);
            r.payload = file.substr(at + 12, n);
            at += 12 + n;
        } else {
            ADD_FAILURE() << "bad record type at " << at;
            break;
        }
        out.push_back(r);
    }
    return out;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        builtin_test::start_layer();
        ASSERT_FALSE(folder.path.empty());
    }
    void TearDown() override { qel_recording::set_limits(5242880, uint64_t(64) << 20); }
    qel_light_test::temp_folder folder{"recorder"};
};

TEST_F(RecorderTest, FileIsMagicHeaderThenChannelAndDataRecordsAsGoldenBytes)
{
    auto r = qel_recording::get_recorder();
    r->add_packet(packet("hello"));
    const std::string path = folder.path + "/a.tvq";
    r->start_file(new_file(path), {{"ZED", "last"}, {"A", "one\ntwo"}, {"MODULE", "other"}, {"NUL", std::string("x\0y", 3)}},
                  false);
    r->last_cut_time(); // every earlier operation has run
    const std::string file = read_all(path);

    const std::string head = std::string("QEL_SR") + "A=one two\nMAJOR_VERSION=1\nMINOR_VERSION=1\nMODULE=QelLight\n"
                                                     "NUL=x y\nZED=last\n" +
                             std::string(1, '\0');
    ASSERT_GE(file.size(), head.size() + 108 + 12 + 5);
    EXPECT_EQ(file.substr(0, head.size()), head);
    const uint32_t id = u32_at(file, head.size() + 4);
    EXPECT_GE(id, 1u);
    std::string id4(4, '\0'), id2(2, '\0');
    for (int i = 0; i < 4; ++i)
        id4[size_t(i)] = char((id >> (8 * i)) & 0xff);
    id2 = id4.substr(0, 2);
    auto name33 = [](const std::string &n) { return n + std::string(33 - n.size(), '\0'); };
    const std::string channel = "C" + std::string(3, '\0') + id4 + name33("chat") + name33("QelLight") +
                                name33("client") + std::string(1, '\0');
    ASSERT_EQ(channel.size(), 108u);
    const std::string data = "D" + std::string(1, '\0') + id2 + std::string(4, '\0') +
                             std::string("\x05\x00\x00\x00", 4) + "hello";
    EXPECT_EQ(hex(file.substr(head.size())), hex(channel + data));
    EXPECT_NE(r->time_base(), 0u);
}

TEST_F(RecorderTest, PreBufferKeepsTheNewestAndMovesTheLastCutTime)
{
    qel_recording::set_limits(1000, uint64_t(64) << 20);
    auto r = qel_recording::get_recorder();
    const int64_t before = mirn::relative_time();
    for (int i = 0; i < 30; ++i)
        r->add_packet(packet(std::string(90, char('a' + i % 26)) + std::to_string(i)));
    const int64_t cut = r->last_cut_time();
    EXPECT_GE(cut, before);
    EXPECT_LE(cut, mirn::relative_time());
    const std::string path = folder.path + "/b.tvq";
    r->start_file(new_file(path), {}, false);
    r->last_cut_time();
    const std::string file = read_all(path);
    const auto records = records_after(file, file.find('\0', 6) + 1);
    std::vector<std::string> payloads;
    for (const record &rec : records)
        if (rec.type == 'D')
            payloads.push_back(rec.payload);
    ASSERT_FALSE(payloads.empty());
    EXPECT_LT(payloads.size(), 30u);
    EXPECT_EQ(payloads.back(), std::string(90, char('a' + 29 % 26)) + "29");
    // Times are relative to the first written packet, in arrival order.
    EXPECT_EQ(records[1].time, 0);
    for (size_t i = 2; i < records.size(); ++i)
        EXPECT_GE(records[i].time, records[i - 1].time);
}

TEST_F(RecorderTest, ResetDiscardsAndAnEmptyNameStallsTheFlush)
{
    auto r = qel_recording::get_recorder();
    r->add_packet(packet("before"));
    const std::string path = folder.path + "/c.tvq";
    r->start_file(new_file(path), {}, true);
    r->close_file();
    r->add_packet(packet("A"));
    r->add_packet(packet("B", "client", "chat", ""));
    r->add_packet(packet("C"));
    const std::string second = folder.path + "/d.tvq";
    r->start_file(new_file(second), {}, false);
    r->last_cut_time();
    auto payloads = [&](const std::string &p) {
        const std::string file = read_all(p);
        std::string out;
        for (const record &rec : records_after(file, file.find('\0', 6) + 1))
            if (rec.type == 'D')
                out += rec.payload + ",";
        return out;
    };
    EXPECT_EQ(payloads(path), "");
    EXPECT_EQ(payloads(second), "A,");
    r->add_packet(packet("D"));
    r->last_cut_time();
    EXPECT_EQ(payloads(second), "A,C,D,");
}

TEST_F(RecorderTest, ChannelIdsRiseAcrossRecordersAndNamesAreCut)
{
    const std::string long_source(40, 's');
    std::vector<uint32_t> ids;
    for (int k = 0; k < 2; ++k) {
        auto r = qel_recording::get_recorder();
        const std::string path = folder.path + "/ids" + std::to_string(k) + ".tvq";
        r->start_file(new_file(path), {}, false);
        r->add_packet(packet("x", "client", long_source));
        r->add_packet(packet("y", "desk", long_source));
        r->last_cut_time();
        const std::string file = read_all(path);
        for (const record &rec : records_after(file, file.find('\0', 6) + 1))
            if (rec.type == 'C') {
                ids.push_back(rec.id);
                EXPECT_EQ(rec.source, std::string(32, 's'));
            }
    }
    ASSERT_EQ(ids.size(), 4u);
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_GT(ids[i], ids[i - 1]);
}

TEST_F(RecorderTest, DataRecordsNameTheirChannelPastSixteenBitsOfChannelIds)
{
    // More channels than a data record's 16-bit id tells apart: each data
    // record still names the channel last announced under its id.
    auto r = qel_recording::get_recorder();
    const std::string path = folder.path + "/many.tvq";
    r->start_file(new_file(path), {}, false);
    const int channels = 65536 + 2;
    for (int i = 0; i < channels; ++i)
        r->add_packet(packet(std::to_string(i), "s" + std::to_string(i)));
    // The first channel's id went to a later one: it sends again.
    r->add_packet(packet("0", "s0"));
    r->last_cut_time();
    const std::string file = read_all(path);
    std::map<uint32_t, std::string> announced;
    int data = 0, wrong = 0;
    for (const record &rec : records_after(file, file.find('\0', 6) + 1)) {
        if (rec.type == 'C') {
            announced[rec.id] = rec.stream;
            continue;
        }
        ++data;
        const auto it = announced.find(rec.id);
        wrong += it == announced.end() || it->second != "s" + rec.payload;
    }
    EXPECT_EQ(data, channels + 1);
    EXPECT_EQ(wrong, 0);
}

TEST_F(RecorderTest, ResumeAppendsFreshChannelsWithoutASecondHeader)
{
    const std::string path = folder.path + "/r.tvq";
    uint32_t base = 0;
    size_t first_size = 0;
    {
        auto r = qel_recording::get_recorder();
        r->start_file(new_file(path), {{"K", "v"}}, false);
        r->add_packet(packet("one"));
        r->last_cut_time();
        base = r->time_base();
        r->close_file();
        r->last_cut_time();
        first_size = read_all(path).size();
    }
    auto r = qel_recording::get_recorder();
    r->resume_file(qel_recording::open_for_resume(path), base);
    r->add_packet(packet("two"));
    r->last_cut_time();
    const std::string file = read_all(path);
    EXPECT_EQ(file.find("QEL_SR", 1), std::string::npos);
    const auto appended = records_after(file, first_size);
    ASSERT_EQ(appended.size(), 2u);
    EXPECT_EQ(appended[0].type, 'C');
    EXPECT_EQ(appended[1].type, 'D');
    EXPECT_EQ(appended[1].payload, "two");
    EXPECT_GE(appended[1].time, 0);
    EXPECT_EQ(r->time_base(), base);
}

// A disk that takes nothing: the feeding thread never waits, and what the
// writer cannot take in time is capped and drops, moving the cut time.
TEST_F(RecorderTest, PostedBytesAreCappedAndTheCallerNeverWaits)
{
    qel_recording::set_limits(5242880, 1 << 20);
    const std::string fifo = folder.path + "/slow";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto r = qel_recording::get_recorder();
    r->start_file(std::make_unique<rec_file>(writer, fifo), {}, false);
    const int64_t before = mirn::relative_time();
    const std::string payload(64 << 10, 'p');
    auto feeding = std::async(std::launch::async, [&] {
        for (int i = 0; i < 64; ++i)
            r->add_packet(packet(payload));
    });
    const bool returned = feeding.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Drain the pipe so the writer finishes.
    std::atomic<bool> done{false};
    std::thread drain([&] {
        char buf[65536];
        while (!done) {
            pollfd p{reader, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                (void)!::read(reader, buf, sizeof buf);
        }
    });
    feeding.get();
    const int64_t cut = r->last_cut_time();
    done = true;
    drain.join();
    ::close(reader);
    ASSERT_TRUE(returned) << "add_packet waited for the disk";
    EXPECT_GE(cut, before);
}

} // namespace
