#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace {

TEST(Exception, FactoriesUseTheirFixedWording)
{
    EXPECT_STREQ(mirn::exception().what(), ":");
    EXPECT_EQ(mirn::exception("plain text").description(), "plain text");
    EXPECT_EQ(mirn::exception::function("get").description(), ":Error in 'get'");
    EXPECT_EQ(mirn::exception::fileline("C:\\src\\pkg/mirn-lz-pack.cpp", 42, "extract_lz_buffer").description(),
              ":Error in mirn-lz-pack.cpp:42:extract_lz_buffer");
    EXPECT_EQ(mirn::exception::fileline("a/b\\c.cpp", 1, "x").description(), ":Error in c.cpp:1:x");

    errno = EMFILE;
    const std::string text = std::to_string(EMFILE) + ", " + std::strerror(EMFILE);
    errno = EMFILE;
    EXPECT_EQ(mirn::exception::system_error("create", "socket").description(),
              ":Error from 'socket' (called in 'create'): " + text);
    errno = EMFILE;
    EXPECT_EQ(mirn::exception::system_error(nullptr, "socket").description(), ":Error from 'socket': " + text);
    errno = EMFILE;
    EXPECT_EQ(mirn::exception::system_error("", "socket").description(), ":Error from 'socket': " + text);
    EXPECT_EQ(mirn::exception::system_error("op", "call", "given").description(),
              ":Error from 'call' (called in 'op'): given");
    errno = EMFILE;
    EXPECT_EQ(mirn::exception::system_error_context("op", "open", "/a").description(),
              ":Error from 'open' (called in 'op'): [/a] " + text);
}

TEST(Exception, StreamedTextJoinsTheDescriptionOnce)
{
    auto e = mirn::exception::function("get");
    e.stream() << ": more " << 7;
    EXPECT_EQ(e.description(), ":Error in 'get': more 7");
    EXPECT_EQ(e.description(), ":Error in 'get': more 7");
    e.stream() << "!";
    const mirn::exception copy(e);
    EXPECT_STREQ(copy.what(), ":Error in 'get': more 7!");
    mirn::exception assigned("old");
    assigned.stream() << "dropped";
    assigned = copy;
    EXPECT_EQ(assigned.description(), copy.description());
    try {
        throw mirn::exception::function("detach");
    } catch (const std::exception &caught) {
        EXPECT_STREQ(caught.what(), ":Error in 'detach'");
    }
}

TEST(Exception, SafeStrerrorFromManyThreads)
{
    const std::string expected = std::strerror(ENOENT);
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (mirn::safe_strerror(ENOENT) != expected)
                    ++bad[t];
        });
    for (auto &t : threads)
        t.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
    errno = ENOENT;
    EXPECT_EQ(mirn::system_error_string(), expected);
}

struct FmtCase {
    const char *templ;
    std::vector<std::string> args;
    const char *expected;
};

TEST(Fmt, TemplatesAndArguments)
{
    const FmtCase cases[] = {
        {"a%1%b", {"X"}, "aXb"},
        {"%1%-%1%", {"v"}, "v-v"},
        {"100%", {}, "100%"},
        {"ends %1", {"x"}, "ends %1"},
        {"%%1%%", {"x"}, "%1%"},
        {"%0%|%1%", {"a"}, "|a"},
        {"%2% and %1%", {"one", "two"}, "two and one"},
        {"only %2%", {"one"}, "only "},
        {"%1%%2%", {"a", "b", "ignored"}, "ab"},
        {"%x %1x%", {"a"}, "%x %1x%"},
        {"%12%", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, "12"},
        {"", {"a"}, ""},
        {"%", {}, "%"},
    };
    for (const auto &c : cases) {
        mirn::fmt f(c.templ);
        for (const auto &a : c.args)
            f.add(a);
        EXPECT_EQ(f.str(), c.expected) << c.templ;
    }
}

enum class color { red = 2, blue = 7 };

TEST(Fmt, ArgumentTypesPrintAsAStreamDoes)
{
    const char *null_text = nullptr;
    std::string s = "str";
    volatile bool vb = true;
    EXPECT_EQ(mirn::format("%1% %2% %3% %4% %5%", -5, 7u, 123456789012345LL, (unsigned short)65535, 18446744073709551615ULL),
              "-5 7 123456789012345 65535 18446744073709551615");
    EXPECT_EQ(mirn::format("%1%%2%%3%", true, false, vb), "101");
    EXPECT_EQ(mirn::format("%1%|%2%|%3%", null_text, s, "lit"), "(null)|str|lit");
    EXPECT_EQ(mirn::format("%1%", color::blue), "7");
    EXPECT_EQ((mirn::fmt("%1%/%2%") % null_text % 3).str(), "(null)/3");
    std::ostringstream address;
    address << static_cast<const void *>(&s);
    EXPECT_EQ(mirn::format("%1%", &s), address.str());
    EXPECT_EQ(mirn::fmt("[%1%]")._add_arg(5, '0', 3).str(), "[005]");
}

struct tagged_a {};
struct tagged_b {};

} // namespace

template <>
const char *mirn::fmt_dbg_class_name<tagged_a>() { return "MUXV"; }
template <>
const char *mirn::fmt_dbg_class_name<tagged_b>() { return "AT"; }

namespace {

TEST(FmtDbg, ObjectTagsAreNumberedPerClass)
{
    EXPECT_EQ(mirn::fmt_dbg_obj::tag("QEL.0 ", "MUXV", 3), "QEL.0.MUXV.3 ");
    EXPECT_EQ(mirn::fmt_dbg_obj::tag("", "MUXV", 3), "MUXV.3 ");
    mirn::fmt_dbg_class_seq<tagged_a> a0, a1("QEL.4 ");
    mirn::fmt_dbg_class_seq<tagged_b> b0;
    mirn::fmt_dbg_class_seq<tagged_a> a2;
    EXPECT_EQ(a0.tag(), "MUXV.0 ");
    EXPECT_EQ(a1.tag(), "QEL.4.MUXV.1 ");
    EXPECT_EQ(a2.tag(), "MUXV.2 ");
    EXPECT_EQ(b0.tag(), "AT.0 ");
}

} // namespace

#include <mirn-rpt/core/fmt_dbg.h>

#include "../support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

TEST(FmtDbg, VerboseLinesCarryTheObjectTagAndTheFormattedText)
{
    const std::string dir = mirn_test::make_temp_dir("mirn-fmt-dbg");
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/log.txt";
    mirn::errlog::set_log_file(file);
    const mirn::fmt_dbg_class_seq<tagged_a> object("QEL.0 ");
    mirn::fmt_dbg dbg("mux", true, &object.tag());
    dbg.fmt_verbose("sent %1% bytes to %2% (100%%)", 42, std::string("peer"));
    dbg.fmt_verbose("plain 50%%");
    mirn::errlog::wait_for_flush();
    std::ifstream in(file);
    std::string first, second, third;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_FALSE(std::getline(in, third)) << third;
    const std::string tag = object.tag() + "mux: ";
    EXPECT_NE(first.find(tag + "sent 42 bytes to peer (100%)"), std::string::npos) << first;
    EXPECT_NE(second.find(tag + "plain 50%"), std::string::npos) << second;
    mirn::errlog::set_log_file("");
    mirn_test::remove_temp_dir(dir);
}

} // namespace
