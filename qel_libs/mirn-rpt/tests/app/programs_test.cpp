// The download channels' packets as bytes, both directions, and the decoder's
// handling of short, unknown and damaged packets.
#include <mirn-rpt/app/programs.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace programs_test {

using mirn::netbuf;

// Every call as one line ("start id name size extra-hex extra_number").
struct recording_sink : mirn::programsSink {
    std::vector<std::string> calls;
    void error(std::string id, std::string message) override { calls.push_back("error " + id + " " + message); }
    void done(std::string id) override { calls.push_back("done " + id); }
    void start(std::string id, std::string name, uint64_t size, std::string extra, uint64_t extra_number) override
    {
        calls.push_back("start " + id + " " + name + " " + std::to_string(size) + " " + xstd::hexcode(extra) + " " +
                        std::to_string(extra_number));
    }
    void data(std::string id, const netbuf &payload) override { calls.push_back("data " + id + " " + payload.to_string()); }
    void cancelled(std::string id) override { calls.push_back("cancelled " + id); }
};

// A literal with its NUL bytes.
template <size_t N>
std::string S(const char (&s)[N])
{
    return std::string(s, N - 1);
}

netbuf bytes(const std::string &s) { return netbuf::from_buffer(s.data(), int(s.size())); }

// A string is its bytes then its length as a number: the magnitude's bytes,
// lowest first, then their count.
TEST(ProgramsChannel, ServerPacketsDecodeToOneCallEach)
{
    const struct {
        std::string wire;
        std::string call;
    } rows[] = {
        {S("boom\x04\x01" "7\x01\x01" "error\x05\x01"), "error 7 boom"},
        {S("7\x01\x01" "done\x04\x01"), "done 7"},
        {S("7\x01\x01" "cancelled\x09\x01"), "cancelled 7"},
        {S("xyz\x03\x01" "7\x01\x01" "data\x04\x01"), "data 7 xyz"},
        // extra_number 9, extra 0xab, size 300, name "p", id "7"
        {S("\x09\x01" "\xab\x01\x01" "\x2c\x01\x02" "p\x01\x01" "7\x01\x01" "start\x05\x01"),
         "start 7 p 300 ab 9"},
        // an older server: the packet ends after size
        {S("\x2c\x01\x02" "p\x01\x01" "7\x01\x01" "start\x05\x01"), "start 7 p 300  0"},
        // extra without extra_number
        {S("\xab\x01\x01" "\x2c\x01\x02" "p\x01\x01" "7\x01\x01" "start\x05\x01"),
         "start 7 p 300 ab 0"},
        // an empty size: the number 0 is a single count byte
        {S("\x00" "p\x01\x01" "7\x01\x01" "start\x05\x01"), "start 7 p 0  0"},
    };
    for (const auto &r : rows) {
        recording_sink sink;
        netbuf p = bytes(r.wire);
        mirn::programs::received(p, &sink);
        EXPECT_EQ(sink.calls, std::vector<std::string>{r.call}) << xstd::hexcode(r.wire);
    }
}

TEST(ProgramsChannel, UnknownCommandsAreIgnored)
{
    for (const std::string command : {"pkt", "complete", ""}) {
        recording_sink sink;
        std::string wire = S("7\x01\x01") + command;
        wire += command.empty() ? S("\x00") : std::string(1, char(command.size())) + "\x01";
        netbuf p = bytes(wire);
        EXPECT_NO_THROW(mirn::programs::received(p, &sink)) << command;
        EXPECT_TRUE(sink.calls.empty()) << command;
    }
}

TEST(ProgramsChannel, ShortPacketsRaiseTheParseErrorWithoutACall)
{
    const std::string rows[] = {
        "",                                                    // no command
        S("done\x04\x01"),                        // no id
        S("7\x01\x01" "error\x05\x01"),          // no message
        S("7\x01\x01" "start\x05\x01"),          // no name
        S("p\x01\x01" "7\x01\x01" "start\x05\x01"), // no size
        S("7\x01\x01" "data\x04\x01"),            // no payload
        S("x\x09\x01" "done\x04\x01"),            // id longer than the packet
    };
    for (const std::string &wire : rows) {
        recording_sink sink;
        netbuf p = bytes(wire);
        try {
            mirn::programs::received(p, &sink);
            ADD_FAILURE() << "no error for " << xstd::hexcode(wire);
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), mirn::packet_parse_e) << xstd::hexcode(wire);
        }
        EXPECT_TRUE(sink.calls.empty()) << xstd::hexcode(wire);
    }
}

TEST(ProgramsChannel, SinkExceptionsPassThrough)
{
    struct throwing : recording_sink {
        void done(std::string) override { throw std::runtime_error("consumer"); }
    } sink;
    netbuf p = bytes(S("7\x01\x01" "done\x04\x01"));
    EXPECT_THROW(mirn::programs::received(p, &sink), std::runtime_error);
}

TEST(ProgramsChannel, ServicePacketsAreBuiltAsBytes)
{
    EXPECT_EQ(mirn::programs::proto(), "PROGRAMS");
    EXPECT_EQ(mirn::actions::proto(), "ACTIONS");
    EXPECT_EQ(mirn::programs::cancel("7").to_string(), S("7\x01\x01" "cancel\x06\x01"));
    EXPECT_EQ(mirn::actions::start_download("a.pkg", 0).to_string(),
              S("\x00" "a.pkg\x05\x01" "download\x08\x01"));
    EXPECT_EQ(mirn::actions::start_download("a", 258).to_string(),
              S("\x02\x01\x02" "a\x01\x01" "download\x08\x01"));
}

} // namespace programs_test
