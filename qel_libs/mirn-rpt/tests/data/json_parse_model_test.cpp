// parse_json against a model that follows the reading rules one character
// at a time, as they are written: on random and mutated texts both must
// agree on success or failure and on the element built (also the part
// built before an error).
#include <mirn-rpt/data/json_element.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using qeljson::element;

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

void model_decode(std::string &text)
{
    std::string out;
    std::size_t i = 0;
    for (;;) {
        std::size_t at = text.find("\\u", i);
        if (at == std::string::npos || at + 6 > text.size())
            break;
        out.append(text, i, at - i);
        unsigned unit = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k)
            unit = unit * 16 + unsigned(hex_digit(text[k]));
        if (unit < 0x80) {
            out += char(unit);
        } else if (unit < 0x800) {
            out += char(0xC0 | (unit >> 6));
            out += char(0x80 | (unit & 0x3F));
        } else if (unit < 0xD800 || unit > 0xDBFF) {
            out += char(0xE0 | (unit >> 12));
            out += char(0x80 | ((unit >> 6) & 0x3F));
            out += char(0x80 | (unit & 0x3F));
        }
        i = at + 6;
    }
    out.append(text, i, std::string::npos);
    text.swap(out);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The reading rules step by step: a stack of elements being built, the top
// deciding what the current character means. False on an error.
bool model_parse(element &target, const std::string &text)
{
    enum what_t { value, dq, sq, number, array, object };
    struct frame {
        what_t what;
        element *e;
        bool negative = false;
        unsigned long long digits = 0;
    };
    target = element();
    std::vector<frame> stack{{value, &target}};
    element pending;
    bool null_seen = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto finish_number = [&] {
        frame &f = stack.back();
        f.e->make_number() = static_cast<long long>(f.negative ? 0ULL - f.digits : f.digits);
        stack.pop_back();
    };
    while (i < n && !stack.empty()) {
        frame &top = stack.back();
        const char c = text[i];
        switch (top.what) {
        case dq:
        case sq:
            if (c == (top.what == dq ? '"' : '\'')) {
                model_decode(top.e->make_string());
                stack.pop_back();
            } else {
                top.e->make_string() += c;
            }
            ++i;
            break;
        case number:
            if (c >= '0' && c <= '9') {
                top.digits = top.digits * 10 + unsigned(c - '0');
                ++i;
                if (i == n)
                    finish_number();
            } else if (c == '.' || c == 'e' || c == 'E') {
                return false;
            } else {
                finish_number();
            }
            break;
        case object:
            if (!pending.is_null()) {
                if (c != ':')
                    return false;
                element &member = top.e->make_object()[*pending.string_value()];
                member = element();
                pending = element();
                ++i;
                stack.push_back({value, &member});
            } else if (c == '}') {
                stack.pop_back();
                ++i;
            } else if (blank(c) || c == ',') {
                ++i;
            } else if (c == '"' || c == '\'') {
                pending.make_string();
                stack.push_back({c == '"' ? dq : sq, &pending});
                ++i;
            } else {
                return false;
            }
            break;
        case array:
            if (c == ']') {
                stack.pop_back();
                ++i;
            } else if (blank(c) || c == ',') {
                ++i;
            } else {
                element &item = top.e->make_array().emplace_back();
                stack.push_back({value, &item});
            }
            break;
        case value:
            if (blank(c)) {
                ++i;
            } else if (c == '"' || c == '\'') {
                top.e->make_string();
                top.what = c == '"' ? dq : sq;
                ++i;
            } else if (c == '[' || c == '{') {
                if (stack.size() > std::size_t(element::max_depth))
                    return false;
                top.what = c == '[' ? array : object;
                if (c == '[')
                    top.e->make_array();
                else
                    top.e->make_object();
                ++i;
            } else if (c == 'n') {
                if (n - i < 4 || text.compare(i, 4, "null") != 0)
                    return false;
                i += 4;
                stack.pop_back();
                null_seen = true;
            } else if (c == '-') {
                top.e->make_number();
                top.what = number;
                top.negative = true;
                ++i;
            } else if (c >= '0' && c <= '9') {
                top.e->make_number();
                top.what = number;
            } else {
                return false;
            }
            break;
        }
    }
    return stack.empty() && (!target.is_null() || null_seen);
}

bool library_parse(element &target, const std::string &text)
{
    try {
        element::parse_json(target, text.data(), text.size());
        return true;
    } catch (const mirn::exception &) {
        return false;
    }
}

std::string random_text(std::mt19937 &rng)
{
    static const char alphabet[] = "{}[]:,\"' \t\n-0123456789nul.eEx\\ab";
    std::string t;
    const int len = int(rng() % 40);
    for (int i = 0; i < len; ++i)
        t += alphabet[rng() % (sizeof alphabet - 1)];
    return t;
}

// A well-formed text of the dialect, then sometimes damaged.
std::string mutated_document(std::mt19937 &rng)
{
    static const std::vector<std::string> pieces = {
        "{\"id\":12,\"n\":\"ab\",\"xy\":[1,-2,3]}", "{'a':1,,\"b\":'x\"y'}", "[1 2 3]", "[1,,2]",
        "\"a\\u00e9b\"", "\"\\u00\"", "-12", "null", "[null,{}]", "{\"b\":1,\"a\":2,\"b\":3}",
        "{\"k\":{\"k\":{\"k\":[[]]}}}", "9223372036854775807123", "'sq'", "{\"\":0}",
    };
    std::string t = "[";
    const int n = int(rng() % 6);
    for (int i = 0; i < n; ++i)
        t += (i ? "," : "") + pieces[rng() % pieces.size()];
    t += "]";
    if (rng() % 3 == 0)
        t = pieces[rng() % pieces.size()];
    const int damage = int(rng() % 3);
    for (int d = 0; d < damage && !t.empty(); ++d) {
        const std::size_t at = rng() % t.size();
        switch (rng() % 3) {
        case 0:
            t.erase(at, 1);
            break;
        case 1:
            t.insert(at, 1, "{}[]:,\"' -5n."[rng() % 13]);
            break;
        default:
            t.resize(at);
        }
    }
    return t;
}

} // namespace

TEST(JsonParseModelTest, AgreesWithTheStepByStepRulesOnRandomTexts)
{
    std::mt19937 rng(2155);
    for (int i = 0; i < 20000; ++i) {
        const std::string text = i % 2 ? random_text(rng) : mutated_document(rng);
        element expected, got;
        const bool expected_ok = model_parse(expected, text);
        const bool got_ok = library_parse(got, text);
        ASSERT_EQ(got_ok, expected_ok) << text;
        ASSERT_TRUE(got.equal(expected)) << text;
        ASSERT_EQ(got.kind(), expected.kind()) << text;
    }
}

TEST(JsonParseModelTest, AgreesOnTheNestingLimitAndEveryPrefix)
{
    std::string deep;
    for (int i = 0; i < element::max_depth; ++i)
        deep += i % 2 ? "{'k':" : "[";
    deep += "1";
    for (int i = element::max_depth - 1; i >= 0; --i)
        deep += i % 2 ? "}" : "]";
    for (const std::string &text : {deep, "[" + deep + "]", std::string("{\"a\":[1,{\"b\":'c'},-3],\"d\":null}")}) {
        for (std::size_t cut = 0; cut <= text.size(); cut += 1 + cut / 64) {
            const std::string prefix = text.substr(0, cut);
            element expected, got;
            ASSERT_EQ(library_parse(got, prefix), model_parse(expected, prefix)) << prefix;
            ASSERT_TRUE(got.equal(expected)) << prefix;
        }
    }
}
