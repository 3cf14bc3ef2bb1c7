#include <mirn-rpt/core/view_list.h>

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace {

using list = netbuf_imp::view_list<int, 4>;

void expect_same(const list &l, const std::deque<int> &d, int step)
{
    ASSERT_EQ(l.size(), d.size()) << "step " << step;
    size_t i = 0;
    for (const int v : l)
        ASSERT_EQ(v, d[i++]) << "step " << step;
    for (size_t k = 0; k < d.size(); ++k)
        ASSERT_EQ(l[k], d[k]) << "step " << step;
    if (!d.empty()) {
        EXPECT_EQ(l.front(), d.front()) << "step " << step;
        EXPECT_EQ(l.back(), d.back()) << "step " << step;
    }
}

// Every operation, in a long seeded mix that crosses the inline size and
// the regrowth points at both ends, keeps the same entries in the same order
// as a deque doing the same.
TEST(ViewListTest, KeepsDequeOrderAcrossEveryOperation)
{
    std::mt19937 random(56);
    list l;
    std::deque<int> d;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        const int op = int(random() % 9);
        if (op == 0 || op == 1) {
            l.push_back(next);
            d.push_back(next++);
        } else if (op == 2 || op == 3) {
            l.push_front(next);
            d.push_front(next++);
        } else if (op == 4 && !d.empty()) {
            l.pop_back();
            d.pop_back();
        } else if (op == 5 && !d.empty()) {
            l.pop_front();
            d.pop_front();
        } else if (op == 6 && !d.empty()) {
            const size_t first = random() % d.size();
            const size_t count = random() % (d.size() - first + 1);
            l.erase(l.begin() + first, l.begin() + first + count);
            d.erase(d.begin() + long(first), d.begin() + long(first + count));
        } else if (op == 7) {
            const size_t at = d.empty() ? 0 : random() % (d.size() + 1);
            std::vector<int> more(random() % 6);
            for (int &v : more)
                v = next++;
            l.insert(l.begin() + at, more.data(), more.data() + more.size());
            d.insert(d.begin() + long(at), more.begin(), more.end());
        } else if (op == 8 && step % 50 == 25 && !d.empty()) {
            // An entry of the list itself, added while the list must grow.
            while (l.size() % 4 != 0) {
                l.push_back(next);
                d.push_back(next++);
            }
            l.push_back(l.front());
            d.push_back(d.front());
            l.push_front(l.back());
            d.push_front(d.back());
        } else if (op == 8 && step % 50 == 0) {
            // Copies, swaps and clears, with inline and grown storage.
            list copy(l);
            expect_same(copy, d, step);
            list other;
            other.push_back(-1);
            other.swap(copy);
            expect_same(other, d, step);
            ASSERT_EQ(copy.size(), 1u);
            EXPECT_EQ(copy.front(), -1);
            l = other;
            if (random() % 4 == 0) {
                l.clear();
                d.clear();
            }
        }
        expect_same(l, d, step);
    }
}

} // namespace
