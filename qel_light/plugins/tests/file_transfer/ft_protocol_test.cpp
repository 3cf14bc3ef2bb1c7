// The file transfer channel's wire forms as byte tables, the checks every
// peer field passes, and the synchronisation store's bytes.
#include <qel_light/plugins/file_transfer/ft_protocol.h>
#include <qel_light/plugins/file_transfer/ft_sync_store.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using mirn::netbuf;

std::string bytes(const netbuf &b) { return b.to_string(); }

TEST(FileTransferProtocol, ReasonCodeTexts)
{
    // 12 and 19 are the ends of the gap between the named codes, where the text is the number
    // itself. 22 and -1 lie just outside the range on either side and give "na".
    const std::pair<long, const char *> table[] = {
        {0, "ok"}, {1, "Invalid message was received."}, {2, "User aborted operation."}, {3, "eot"},
        {4, "Unable to create file."}, {5, "Unable to read file."}, {6, "Unable to create directory."},
        {7, "File Transfer is disabled."}, {8, "notransfer"}, {9, "allfull"}, {10, "Unable to write file."},
        {11, "invalid_md5"}, {12, "12"}, {19, "19"}, {20, "skip_file"}, {21, "get_md5"}, {22, "na"}, {-1, "na"},
    };
    for (const auto &[code, text] : table)
        EXPECT_EQ(ft_impl::reason_code(code), text) << code;
}

TEST(FileTransferProtocol, MessagesAsBytes)
{
    using namespace std::string_literals;
    // A value is its bytes, then their count, and a string's length is itself such a number:
    // "zip_on" is followed by 06 01. Numbers are low byte first, so 300 is 2c 01 02, and zero is a
    // lone 00. The s suffix keeps embedded zero bytes in the expected string, and literals are
    // split after an escape such as \x00 so that the digits of "12" are not read as part of it.
    const std::pair<netbuf, std::string> table[] = {
        // "zip_on" then "ioctl", each its bytes and its length.
        {ft_impl::command_message("zip_on"), "zip_on\x06\x01ioctl\x05\x01"s},
        // code 0 (no bytes, a zero count), id "12", type 3.
        {ft_impl::ack_message("12", 0), "\x00" "12\x02\x01\x03\x01"s},
        // offset 300 (0x012c), code 20, id "7", type 3.
        {ft_impl::ack_message("7", 20, 300), "\x2c\x01\x02\x14\x01" "7\x01\x01\x03\x01"s},
        // an offset of zero is still a payload.
        {ft_impl::ack_message("7", 20, 0), "\x00\x14\x01" "7\x01\x01\x03\x01"s},
    };
    for (const auto &[message, expected] : table)
        EXPECT_EQ(bytes(message), expected);
}

TEST(FileTransferProtocol, FrameIsPoppedTypeFirstAndCommandsNeverReadAsTransfers)
{
    netbuf m;
    mirn_packet<unsigned long long>::push(m, 1234ULL);
    ft_impl::push_frame(m, "42", ft_impl::msg_start);
    const ft_impl::transfer_frame f = ft_impl::pop_frame(m);
    EXPECT_EQ(f.type, 0);
    EXPECT_EQ(f.id, "42");
    unsigned long long total = 0;
    netbuf rest = f.rest;
    mirn_packet<unsigned long long>::pop(rest, total);
    EXPECT_EQ(total, 1234u);

    // The 05 01 that ends a command has the same shape as a type field holding 5. pop_frame has to
    // throw on it, not return a frame, because the fixture's decode() reaches pop_command only
    // through that throw.
    for (const char *name : {"zip_on", "zip_off", "use_options", "can_show_send_dialog", "pre_shutdown",
                             "show_send_dialog", ""}) {
        const netbuf c = ft_impl::command_message(name);
        EXPECT_THROW(ft_impl::pop_frame(c), mirn::exception) << name;
        const ft_impl::command_frame cf = ft_impl::pop_command(c);
        EXPECT_EQ(cf.command, "ioctl");
        EXPECT_EQ(cf.name, name);
    }
    EXPECT_THROW(ft_impl::pop_frame(netbuf()), mirn::exception);
}

TEST(FileTransferProtocol, IdentifiersAreDecimalUpTo64Digits)
{
    // 64 and 65 digits sit on either side of the length bound; a sign, a space or a letter is
    // refused at any length.
    const std::pair<std::string, bool> table[] = {
        {"1", true}, {"123456789", true}, {std::string(64, '9'), true}, {std::string(65, '9'), false},
        {"", false}, {"12a", false}, {"-1", false}, {" 1", false},
    };
    for (const auto &[id, ok] : table)
        EXPECT_EQ(ft_impl::valid_identifier(id), ok) << id;

    // A set drops repeats, so a size of 50 after 50 calls shows that no identifier came twice.
    std::set<std::string> made;
    for (int i = 0; i < 50; ++i) {
        const std::string id = ft_impl::make_identifier(7);
        EXPECT_TRUE(ft_impl::valid_identifier(id)) << id;
        EXPECT_EQ(id[0], '7');
        made.insert(id);
    }
    EXPECT_EQ(made.size(), 50u);
}

TEST(FileTransferProtocol, PeerPathsAreCheckedBeforeUse)
{
    using namespace std::string_literals;
    // nullptr marks a path that must be refused. Accepted paths come back with slashes in place of
    // backslashes. An empty component, "." or ".." refuses the whole path; it is not normalised
    // away. The s suffix keeps the zero byte inside "a\0b".
    const std::pair<std::string, const char *> table[] = {
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"report[1].pdf", "report[1].pdf"},
        {"na\xc3\xafve name.txt", "na\xc3\xafve name.txt"},
        {"..\\..\\x", nullptr},
        {"\\etc\\x", nullptr},
        {"/etc/x", nullptr},
        {"a\\..\\..\\b", nullptr},
        {"a\\.\\b", nullptr},
        {"a\\\\b", nullptr},
        {"a\\", nullptr},
        {"", nullptr},
        {"a\0b"s, nullptr},
        {"a\x1f" "b", nullptr},
        {std::string(256, 'n'), nullptr},
        {std::string(4097, 'a'), nullptr},
    };
    for (const auto &[wire, expected] : table) {
        std::string why;
        const auto got = ft_impl::checked_relative_path(wire, why);
        if (expected) {
            ASSERT_TRUE(got.has_value()) << wire;
            EXPECT_EQ(*got, expected);
        } else {
            EXPECT_FALSE(got.has_value()) << wire;
            EXPECT_FALSE(why.empty());
        }
    }
    std::string why;
    // The 255-byte bound is for each component, not for the path: this one has 257 bytes and
    // passes, while a single name of 256 is refused above.
    EXPECT_TRUE(ft_impl::checked_relative_path("d\\" + std::string(255, 'n'), why).has_value());
}

TEST(FileTransferProtocol, GlobEscapingAndConflictNames)
{
    EXPECT_EQ(ft_impl::glob_escape("/a/report[1].pdf"), "/a/report\\[1\\].pdf");
    EXPECT_EQ(ft_impl::glob_escape("*?\\"), "\\*\\?\\\\");
    // The middle value counts attempts from 1: the first keeps the name, and attempt k puts k - 1
    // in brackets before the last dot, or at the end when there is none.
    const std::tuple<const char *, int, const char *> names[] = {
        {"report.pdf", 1, "report.pdf"}, {"report.pdf", 2, "report(1).pdf"}, {"report.pdf", 3, "report(2).pdf"},
        {"README", 2, "README(1)"},      {"a.tar.gz", 2, "a.tar(1).gz"},
    };
    for (const auto &[name, k, expected] : names)
        EXPECT_EQ(ft_impl::numbered_name(name, k), expected);
}

TEST(FileTransferSyncStore, BytesAreOneMapInNameOrder)
{
    using namespace std::string_literals;
    // The two times differ, so a swap of ctime and mtime would show in the bytes and again after
    // parsing.
    const ft::sync_record r{0, 0x10, 0x20, 5};
    // folder 0, ctime 16, mtime 32, size 5: each its bytes and count.
    EXPECT_EQ(ft::pack_record(r), "\x00\x10\x01\x20\x01\x05\x01"s);
    // "b" is listed first, yet std::map iterates by key, so "a" is written first.
    const ft::sync_map m{{"b", "R2"}, {"a", "R1"}};
    // "a" 1, "R1" 2, "b" 1, "R2" 2, count 2.
    EXPECT_EQ(ft::pack_sync_store(m), "a\x01\x01R1\x02\x01" "b\x01\x01R2\x02\x01\x02\x01"s);
    EXPECT_EQ(ft::parse_sync_store(ft::pack_sync_store(m)), m);
    const ft::sync_record back = ft::parse_record(ft::pack_record(r));
    EXPECT_EQ(back.mtime, 0x20);
    EXPECT_EQ(back.ctime, 0x10);
    EXPECT_EQ(back.size, 5u);
    // A zero count spelled with one explicit byte, 00 01, is read as an empty store.
    EXPECT_EQ(ft::parse_sync_store("\x00\x01"s).size(), 0u);

    // No bytes at all, a count of 4294967295 with no entries behind it, and a count of 2 with one
    // entry: each must throw and not give a partial map.
    const std::string bad[] = {""s, "\xff\xff\xff\xff\x04"s, "a\x01\x01R1\x02\x01\x02\x01"s};
    for (const std::string &b : bad)
        EXPECT_THROW(ft::parse_sync_store(b), mirn::exception);
}

} // namespace
