// The system-information messages as bytes: each builder against the bytes
// the wire wants (a string is its bytes, its length and a count byte; a
// number its little-endian bytes and a count byte, 0x80 set when negative),
// and the readers' bounds on what a peer sends.
#include <qel_light/plugins/sysinfo/sysinfo_messages.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

namespace {

using namespace plugin_sysinfo;
using mirn::netbuf;
using qeljson::element;

std::string B(const char *s, size_t n) { return std::string(s, n); }
#define BYTES(lit) B(lit, sizeof(lit) - 1)

element small_object()
{
    element e;
    e["a"].make_number() = 1;
    return e;
}

std::string packed(const element &e)
{
    netbuf b;
    e.push(b);
    return b.to_string();
}

TEST(SysinfoMessages, BuildersWriteTheWireBytes)
{
    const netbuf gz = netbuf::from_string("GZ");
    const std::string obj = packed(small_object());
    struct row {
        const char *name;
        netbuf message;
        std::string bytes;
    } rows[] = {
        {"summary", msg::summary(small_object()), obj + BYTES("simple\x06\x01" "report\x06\x01")},
        {"report request", msg::report_request(5, "mac"), BYTES("\x05\x01" "mac\x03\x01" "report\x06\x01" "request\x07\x01")},
        {"report cancel", msg::report_cancel(-3), BYTES("\x03\x81" "stop\x04\x01" "report\x06\x01")},
        {"report status", msg::report_status(2, "start", 0, ""),
         BYTES("\x00" "\x00" "start\x05\x01" "\x02\x01" "status\x06\x01" "report\x06\x01")},
        {"report", msg::report(1, gz, "mac"), BYTES("\x01\x01" "GZ\x02\x01" "mac\x03\x01" "detail\x06\x01" "report\x06\x01")},
        {"log request", msg::log_request(), BYTES("log\x03\x01" "request\x07\x01")},
        {"log file", msg::log_file(gz), BYTES("GZ\x02\x01" "log_file\x08\x01")},
        // A set: its members from the last to the first, then the count.
        {"items request", msg::items_request({"AC", "network"}, "medium"),
         BYTES("network\x07\x01" "AC\x02\x01" "\x02\x01" "medium\x06\x01" "info\x04\x01" "request\x07\x01")},
        {"items reply", msg::items_reply(small_object(), "low"), obj + BYTES("low\x03\x01" "info\x04\x01")},
        {"tracking switch", msg::tracking_switch("stop"), BYTES("stop\x04\x01" "tracking\x08\x01")},
        {"tracking switch, empty word", msg::tracking_switch(""), BYTES("\x00" "tracking\x08\x01")},
        {"tracking data", msg::tracking_data(1, small_object()),
         BYTES("\x01\x01") + obj + BYTES("data\x04\x01" "tracking\x08\x01")},
        {"legacy get", msg::legacy_get(7), BYTES("\x07\x01" "get\x03\x01")},
        {"legacy stop", msg::legacy_stop(7), BYTES("\x07\x01" "stop\x04\x01")},
        {"legacy status", msg::legacy_status(3, "done", 0, ""),
         BYTES("\x00" "\x00" "done\x04\x01" "\x03\x01" "status\x06\x01")},
        {"legacy report", msg::legacy_report(4, gz), BYTES("\x04\x01" "GZ\x02\x01" "\x04\x01" "msinfo32\x08\x01")},
        {"legacy log get", msg::legacy_log_get(), BYTES("log_get\x07\x01")},
        {"legacy log file", msg::legacy_log_file(gz), BYTES("GZ\x02\x01" "log_file\x08\x01")},
    };
    for (auto &r : rows)
        EXPECT_EQ(r.message.to_string(), r.bytes) << r.name;
}

TEST(SysinfoMessages, InitTextIsTheQueryStringOfThePlatformInfo)
{
    EXPECT_EQ(msg::init_text({{"a", "1"}, {"b", "x y"}, {"", "skipped"}}), "remote_info : a=1&b=x+y");
    EXPECT_EQ(msg::init_text({}), "remote_info : ");
}

TEST(SysinfoMessages, InitTextIsReadAfterItsLastSpace)
{
    struct row {
        std::string text;
        bool read;
        std::map<std::string, std::string> object;
    } rows[] = {
        {"remote_info : a=1&b=x%20y", true, {{"a", "1"}, {"b", "x y"}}},
        {"remote_inf_ x a=2", true, {{"a", "2"}}},
        {"remote_info : ", true, {}},
        {"remote_info", false, {}},
        {"other : a=1", false, {}},
    };
    for (const auto &r : rows) {
        std::map<std::string, std::string> out;
        EXPECT_EQ(msg::parse_init_text(r.text, out), r.read) << r.text;
        EXPECT_EQ(out, r.object) << r.text;
    }
}

TEST(SysinfoMessages, StatusFieldsPopTextOnlyForShort)
{
    netbuf s = msg::report_status(9, "short", 40, "a\nb");
    ASSERT_EQ(msg::pop_word(s), "report");
    ASSERT_EQ(msg::pop_word(s), "status");
    const msg::status_fields f = msg::pop_status(s);
    EXPECT_EQ(f.id, 9u);
    EXPECT_EQ(f.status, "short");
    EXPECT_EQ(f.progress, 40);
    EXPECT_EQ(f.text, "a\nb");

    netbuf d = msg::legacy_status(9, "done", 0, "");
    ASSERT_EQ(msg::pop_word(d), "status");
    const msg::status_fields g = msg::pop_status(d);
    EXPECT_EQ(g.status, "done");
    EXPECT_EQ(g.text, "");
}

TEST(SysinfoMessages, MissingIdReadsAsZero)
{
    netbuf none;
    EXPECT_EQ(msg::pop_optional_id(none), 0u);
    netbuf one;
    mirn_packet<unsigned long long>::push(one, 12ull);
    EXPECT_EQ(msg::pop_optional_id(one), 12u);
}

element nested(int levels)
{
    element e;
    e.make_string() = "x";
    for (int i = 1; i < levels; ++i) {
        element outer;
        outer["n"] = e;
        e = outer;
    }
    return e;
}

TEST(SysinfoMessages, PeerObjectsAreBoundedInSizeAndDepth)
{
    element big;
    big["blob"].make_string() = std::string(msg::max_object_bytes, 'x');
    struct row {
        const char *name;
        element value;
        bool accepted;
    } rows[] = {
        {"16 levels", nested(16), true},
        {"17 levels", nested(17), false},
        {"100 levels", nested(100), false},
        {"small", small_object(), true},
        {"above 1 MiB", big, false},
    };
    for (auto &r : rows) {
        netbuf b;
        r.value.push(b);
        if (r.accepted) {
            EXPECT_TRUE(msg::pop_object(b).equal(r.value)) << r.name;
        } else {
            EXPECT_THROW(msg::pop_object(b), mirn::exception) << r.name;
        }
    }
}

TEST(SysinfoMessages, MalformedPacketsThrow)
{
    for (const std::string &bytes : {std::string("\x05\x01", 2), std::string("ab\x09\x01", 4), std::string()}) {
        netbuf b = netbuf::from_string(bytes);
        EXPECT_THROW(msg::pop_word(b), mirn::exception);
    }
}

} // namespace
