/*
 * Writes a tr_engine into packets and reads it back, once through a std::string and once through a
 * netbuf, then reads packets put together by hand to pin the field order. One sample engine feeds
 * the tests, and expect_same compares what a packet carries, which leaves out the substitutions.
 * The last test cuts a packet short and sends markup that must not reach the reader's tables.
 */
#include <mirn-rpt/data/tr_engine_packet.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

namespace {

mirn::tr_engine sample()
{
    mirn::tr_engine e;
    e.sequence = "2026-12-15.1";
    e.tables["gui"]["ctx"]["E<s/>xit"]["de"] = "&Beenden";
    e.tables["html"][""]["a<br/>b"]["fr"] = "a<br/><b>b</b>";
    e.aliases["old"] = {"one", "two", "three"};
    e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "10"}};
    e.languages["ar"] = {{"LAYOUT", "RTL"}};
    return e;
}

void expect_same(const mirn::tr_engine& a, const mirn::tr_engine& b)
{
    EXPECT_EQ(a.sequence, b.sequence);
    EXPECT_EQ(a.tables, b.tables);
    EXPECT_EQ(a.languages, b.languages);
    // The sizes must match before the loop: it looks up the keys of a in b, so a surplus key in b
    // would otherwise go unseen.
    ASSERT_EQ(a.aliases.size(), b.aliases.size());
    for (const auto& [k, v] : a.aliases) {
        const auto& w = b.aliases.at(k);
        EXPECT_EQ(std::tie(v.first, v.second, v.third), std::tie(w.first, w.second, w.third));
    }
}

TEST(TrEnginePacket, RoundTripsOnStringsAndBuffersKeepingSubstitutions)
{
    const auto e = sample();
    std::string s;
    mirn_packet<mirn::tr_engine>::push(s, e);
    mirn::tr_engine from_string;
    // Set before the read, to show that pop fills the other fields without clearing this one.
    from_string.substitutions["x"] = "y";
    mirn_packet<mirn::tr_engine>::pop(s, from_string);
    expect_same(from_string, e);
    EXPECT_EQ(from_string.substitutions.at("x"), "y");
    EXPECT_TRUE(s.empty());

    mirn::netbuf b;
    mirn_packet<mirn::tr_engine>::push(b, e);
    mirn::tr_engine from_buffer;
    mirn_packet<mirn::tr_engine>::pop(b, from_buffer);
    expect_same(from_buffer, e);
}

// The reading order: aliases, tables, sequence, then the extension with the
// language properties and a further extension whose maps are skipped.
TEST(TrEnginePacket, ReadsFieldsInTheDocumentedOrder)
{
    // A value pushed last is popped first, so the fields go in here in the reverse of their
    // reading order. The bytes in front, "prefix", must still be there afterwards.
    const auto e = sample();
    mirn::netbuf third = mirn::netbuf::from_string("future");
    std::map<std::string, std::map<std::string, mirn::netbuf>> skipped;
    skipped["k"]["l"] = mirn::netbuf::from_string("blob");
    mirn::netbuf second;
    mirn_packet<mirn::netbuf>::push(second, third);
    mirn_packet<decltype(skipped)>::push(second, skipped);
    mirn::netbuf extension;
    mirn_packet<mirn::netbuf>::push(extension, second);
    mirn_packet<decltype(e.languages)>::push(extension, e.languages);

    std::string p = "prefix";
    mirn_packet<mirn::netbuf>::push(p, extension);
    mirn_packet<std::string>::push(p, e.sequence);
    mirn_packet<mirn::tr_engine::tables_t>::push(p, e.tables);
    mirn_packet<decltype(e.aliases)>::push(p, e.aliases);

    mirn::tr_engine read;
    mirn_packet<mirn::tr_engine>::pop(p, read);
    expect_same(read, e);
    EXPECT_EQ(p, "prefix");

    // Data without any extension still loads.
    std::string old;
    // With no extension pushed, the data ends after the sequence and the languages stay empty
    // instead of the read failing.
    mirn_packet<std::string>::push(old, std::string("7"));
    mirn_packet<mirn::tr_engine::tables_t>::push(old, e.tables);
    mirn_packet<decltype(e.aliases)>::push(old, e.aliases);
    mirn::tr_engine plain;
    mirn_packet<mirn::tr_engine>::pop(old, plain);
    EXPECT_EQ(plain.sequence, "7");
    EXPECT_EQ(plain.tables, e.tables);
    EXPECT_TRUE(plain.languages.empty());
}

TEST(TrEnginePacket, MalformedDataThrowsAndUnsafeEntriesAreDropped)
{
    std::string s;
    mirn_packet<mirn::tr_engine>::push(s, sample());
    // Reading starts at the end, so this second half begins well and runs out of data partway.
    std::string cut = s.substr(s.size() / 2);
    mirn::tr_engine e;
    EXPECT_THROW(mirn_packet<mirn::tr_engine>::pop(cut, e), mirn::exception);

    auto bad = sample();
    bad.tables["html"][""]["a<br/>b"]["it"] = "<img src=x onerror=alert(1)>";
    bad.tables["html"][""]["click"]["it"] = "<a href=\"javascript:evil()\">here</a>";
    std::string p;
    mirn_packet<mirn::tr_engine>::push(p, bad);
    mirn::tr_engine read;
    mirn_packet<mirn::tr_engine>::pop(p, read);
    EXPECT_EQ(read.tables["html"][""]["a<br/>b"].count("it"), 0u);
    EXPECT_EQ(read.tables["html"][""]["a<br/>b"].count("fr"), 1u);
    // "click" had no other text, so the key goes along with its one bad entry.
    EXPECT_EQ(read.tables["html"][""].count("click"), 0u);
}

} // namespace
