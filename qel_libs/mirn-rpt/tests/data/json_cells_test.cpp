#include <mirn-rpt/data/json_cells.h>
#include <mirn-rpt/data/json_element.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace cells = qeljson::cells;

constexpr std::size_t odd_size = 232;

TEST(JsonCellsTest, AnEndedThreadsCellsServeTheNextThread)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "cells come from operator new under AddressSanitizer";
#endif
    auto take_and_give_back = [] {
        std::vector<void *> taken;
        for (int i = 0; i < 1000; ++i)
            taken.push_back(cells::allocate(odd_size));
        for (void *cell : taken)
            cells::release(cell, odd_size);
    };
    std::thread first(take_and_give_back);
    first.join();
    const std::size_t reserved = cells::reserved_bytes();
    EXPECT_GE(reserved, 1000 * odd_size);

    std::thread second(take_and_give_back);
    second.join();
    EXPECT_EQ(cells::reserved_bytes(), reserved) << "the first thread's cells were not passed on";
}

TEST(JsonCellsTest, TreesMadeOnOneThreadAreDestroyedOnAnother)
{
    const std::string text = R"({"a":[1,2,{"b":"some longer text than fits inline","c":[]}],"d":{"e":"f"}})";
    std::vector<qeljson::element> made(200);
    std::thread maker([&] {
        for (qeljson::element &e : made)
            qeljson::element::parse_json(e, text.data(), text.size());
    });
    maker.join();
    std::thread destroyer([&] {
        std::vector<qeljson::element> taken = std::move(made);
        EXPECT_EQ(taken.back().to_javascript(), text);
    });
    destroyer.join();
    // Both threads have ended: their cells went on to whoever parses next.
    qeljson::element e;
    qeljson::element::parse_json(e, text.data(), text.size());
    EXPECT_EQ(e.to_javascript(), text);
}

} // namespace
