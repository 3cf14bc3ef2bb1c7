#include <mirn-rpt/data/process.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct lines : mirn::process::capture_output {
    explicit lines(std::vector<std::string> *out) : out(out) {}
    void output(const char *d, int n) override { out->emplace_back(d, static_cast<size_t>(n)); }
    void pid(int) override {}
    std::vector<std::string> *out;
};

TEST(CaptureLines, SplitsBlocksIntoLinesAndPassesTheRestAtTheEnd)
{
    struct row {
        std::vector<std::string> blocks;
        std::vector<std::string> expected;
    };
    const row rows[] = {
        {{"ab\r\ncd", "e\n"}, {"ab", "cde"}},
        {{"x"}, {"x"}},
        {{"\n\n"}, {"", ""}},
        {{"\r"}, {}},
        {{"one\r"}, {"one"}},
    };
    for (const auto &r : rows) {
        std::vector<std::string> got;
        {
            mirn::process::capture_output_lines c(new lines(&got));
            for (const auto &b : r.blocks)
                c.output(b.data(), static_cast<int>(b.size()));
        }
        EXPECT_EQ(got, r.expected) << r.blocks[0];
    }
}

TEST(Environment, SplitsAtTheFirstEqualsSign)
{
    setenv("MIRN_ENV_A", "b=c", 1);
    const auto env = mirn::get_environment();
    EXPECT_EQ(env.at("MIRN_ENV_A"), "b=c");
    EXPECT_EQ(mirn::os_flavor(), "");
}

} // namespace
