// Recorded runs of a real screen: the file format both ways, its checks on
// malformed records, and replay through the synthetic screen.
#include <kvsc/synthetic/recorded_run.h>
#include <kvsc/synthetic/synthetic_screen.h>

#include <gtest/gtest.h>

#include <memory>

namespace kvsc::synthetic {
namespace {

recorded_frame frame_of(std::vector<Rect> rects, uint32_t colour)
{
    recorded_frame f;
    f.rects = std::move(rects);
    for (const Rect &r : f.rects)
        for (int32_t i = 0; i < r.width * r.height; ++i)
            f.pixels.push_back(colour + uint32_t(i));
    return f;
}

recorded_run sample()
{
    recorded_run run;
    run.name = "text scroll";
    run.width = 8;
    run.height = 4;
    run.frames.push_back(frame_of({{0, 0, 8, 4}}, 0x100));
    run.frames.push_back(frame_of({{0, 0, 2, 2}, {4, 2, 4, 2}}, 0x200));
    run.frames.push_back(frame_of({{7, 3, 1, 1}}, 0x300));
    return run;
}

std::vector<Rect> rects_of(const Region &r)
{
    std::vector<Rect> out;
    r.get_rects(out);
    return out;
}

TEST(RecordedRun, ReadsBackWhatItWroteAndReplaysFrameByFrame)
{
    const recorded_run run = sample();
    recorded_run back;
    std::string error;
    ASSERT_TRUE(recorded_run::parse(run.serialize(), back, error)) << error;
    EXPECT_EQ(back.name, "text scroll");
    ASSERT_EQ(back.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.frames[i].pixels, run.frames[i].pixels);
        ASSERT_EQ(back.frames[i].rects.size(), run.frames[i].rects.size());
    }

    screen_config config;
    config.kind = scene::recorded;
    config.run = std::make_shared<const recorded_run>(back);
    screen_driver screen(config);
    screen.open();
    EXPECT_EQ(screen.width(), 8);
    EXPECT_EQ(screen.height(), 4);
    std::vector<uint32_t> expect;
    run.apply(0, expect);
    EXPECT_EQ(screen.pixels(), expect);
    frame_ref f = screen.grab(10, Rect{0, 0, 8, 4});
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->changed == Region(Rect{0, 0, 8, 4}));
    // Frames 1, 2, then 1 again: the first frame is the start, not a step.
    for (size_t index : {1u, 2u, 1u}) {
        screen.step();
        run.apply(index, expect);
        f = screen.grab(10, Rect{0, 0, 8, 4});
        ASSERT_TRUE(f);
        EXPECT_EQ(screen.pixels(), expect) << index;
        Region want;
        for (const Rect &r : run.frames[index].rects)
            want.add_rect(r);
        EXPECT_TRUE(f->changed == want) << index << ": " << rects_of(f->changed).size();
        EXPECT_TRUE(f->copied.empty());
    }
}

TEST(RecordedRun, MalformedRecordsAreRefused)
{
    std::string error;
    recorded_run out;
    const std::string good = sample().serialize();
    // Every cut is refused, never read past.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(recorded_run::parse(good.substr(0, n), out, error)) << n;

    struct row {
        const char *what;
        std::function<void(recorded_run &)> change;
        const char *error;
    };
    const row rows[] = {
        {"no frames", [](recorded_run &r) { r.frames.clear(); }, "screen size or frame count out of range"},
        {"no width", [](recorded_run &r) { r.width = 0; }, "screen size or frame count out of range"},
        {"too high", [](recorded_run &r) { r.height = recorded_run::max_side + 1; },
         "screen size or frame count out of range"},
        {"outside", [](recorded_run &r) { r.frames[2] = frame_of({{7, 3, 2, 1}}, 0); },
         "rectangle outside the screen"},
        {"negative", [](recorded_run &r) { r.frames[2] = frame_of({{-1, 0, 1, 1}}, 0); },
         "rectangle outside the screen"},
        {"empty", [](recorded_run &r) { r.frames[2].rects = {{1, 1, 0, 1}}; }, "rectangle outside the screen"},
        {"overlap", [](recorded_run &r) { r.frames[1] = frame_of({{0, 0, 2, 2}, {1, 1, 2, 2}}, 0); },
         "overlapping rectangles"},
        {"first frame short", [](recorded_run &r) { r.frames[0] = frame_of({{0, 0, 8, 3}}, 0); },
         "the first frame does not cover the screen"},
        {"pixels short", [](recorded_run &r) { r.frames[1].pixels.pop_back(); },
         "pixels do not match the rectangles"},
        {"pixels long", [](recorded_run &r) { r.frames[1].pixels.push_back(0); },
         "pixels do not match the rectangles"},
    };
    for (const row &r : rows) {
        recorded_run bad = sample();
        r.change(bad);
        EXPECT_FALSE(recorded_run::parse(bad.serialize(), out, error)) << r.what;
        EXPECT_EQ(error, r.error) << r.what;
    }
    EXPECT_FALSE(recorded_run::parse(good + "x", out, error));
    EXPECT_EQ(error, "bytes after the last frame");
    std::string magic = good;
    magic[7] = '2';
    EXPECT_FALSE(recorded_run::parse(magic, out, error));
    EXPECT_EQ(error, "not a recorded run");
    // A huge screen claimed by a few packed bytes is refused before memory
    // is taken for it.
    recorded_run big;
    big.width = big.height = recorded_run::max_side;
    big.frames.push_back(frame_of({{0, 0, 1, 1}}, 0));
    big.frames[0].rects = {{0, 0, big.width, big.height}};
    EXPECT_FALSE(recorded_run::parse(big.serialize(), out, error));
    EXPECT_EQ(error, "pixels do not match the rectangles");
}

} // namespace
} // namespace kvsc::synthetic
