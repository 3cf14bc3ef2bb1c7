// The members block of an object against std::map on random operations: the
// same members in the same order after every step, and the same answers.
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/json_members.h>

#include <gtest/gtest.h>

#include "../support/json_helpers.h"

#include <map>
#include <random>
#include <stdexcept>
#include <string>

using qeljson::element;

namespace {

using members = element::object_t;
using model = std::map<std::string, long long>;

long long number_of(const element &e) { return e.number_value() ? *e.number_value() : -1; }

using mirn_test::number;

void expect_same(const members &got, const model &expected, int step)
{
    ASSERT_EQ(got.size(), expected.size()) << "step " << step;
    auto j = expected.begin();
    for (const auto &[name, value] : got) {
        ASSERT_EQ(name, j->first) << "step " << step;
        ASSERT_EQ(number_of(value), j->second) << "step " << step << " name " << name;
        ++j;
    }
}

} // namespace

TEST(JsonMembersTest, BehavesAsAMapOnRandomOperations)
{
    std::mt19937 rng(17);
    // Few distinct names, long and short, with shared prefixes and bytes
    // above 0x7f, so that repeats, order and byte-wise comparison all matter.
    const std::string names[] = {"", "a", "ab", "b", "ba", "\xc3\xbc", "a\xc3\xbc", "abc", "long name past the short form",
                                 "long name past the short form 2", "Z", "0"};
    const int name_count = int(sizeof names / sizeof names[0]);
    members got;
    model expected;
    for (int step = 0; step < 20000; ++step) {
        const std::string &name = names[rng() % name_count];
        const long long value = rng() % 1000;
        switch (rng() % 8) {
        case 0:
            got[name] = number(value);
            expected[name] = value;
            break;
        case 1: {
            auto placed = got.try_emplace(name, number(value));
            auto model_placed = expected.try_emplace(name, value);
            ASSERT_EQ(placed.second, model_placed.second);
            ASSERT_EQ(placed.first->first, name);
            break;
        }
        case 2: {
            // Hints right, wrong and at either end all place the member alike.
            const int which = int(rng() % 4);
            members::const_iterator hint = got.cbegin() + (got.empty() ? 0 : rng() % got.size());
            if (which == 0)
                hint = got.cbegin();
            else if (which == 1)
                hint = got.cend();
            else if (which == 2)
                hint = got.lower_bound(name);
            auto at = got.emplace_hint(hint, name, number(value));
            expected.try_emplace(name, value);
            ASSERT_EQ(at->first, name);
            break;
        }
        case 3:
            ASSERT_EQ(got.erase(name), expected.erase(name));
            break;
        case 4: {
            auto found = got.find(name);
            ASSERT_EQ(found != got.end(), expected.count(name) == 1);
            if (found != got.end()) {
                auto next = got.erase(found);
                auto model_next = expected.erase(expected.find(name));
                ASSERT_EQ(next == got.end(), model_next == expected.end());
                if (next != got.end()) {
                    ASSERT_EQ(next->first, model_next->first);
                }
            }
            break;
        }
        case 5:
            got.insert_or_assign(name, number(value));
            expected.insert_or_assign(name, value);
            break;
        case 6: {
            ASSERT_EQ(got.count(name), expected.count(name));
            if (expected.count(name)) {
                ASSERT_EQ(number_of(got.at(name)), expected.at(name));
            } else {
                ASSERT_THROW(got.at(name), std::out_of_range);
            }
            auto lower = got.lower_bound(name);
            auto model_lower = expected.lower_bound(name);
            ASSERT_EQ(lower == got.end(), model_lower == expected.end());
            if (lower != got.end()) {
                ASSERT_EQ(lower->first, model_lower->first);
            }
            break;
        }
        default:
            if (rng() % 50 == 0) {
                got.clear();
                expected.clear();
            }
        }
        expect_same(got, expected, step);
    }
}

TEST(JsonMembersTest, OwnedPayloadsStayWhereTheyAreWhenSiblingsMove)
{
    element doc;
    std::string &text = doc["m"].make_string();
    element::array_t &items = doc["n"].make_array();
    text = "kept";
    for (int i = 0; i < 64; ++i)
        doc[std::string(1, char('a' + i % 12)) + std::to_string(i)].make_number() = i;
    items.emplace_back().make_number() = 7;
    EXPECT_EQ(doc.c_get("m")->string_value(), &text);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(doc.c_get("n")->array_value(), &items);
}
