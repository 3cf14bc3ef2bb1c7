#include "CYNX2ClipboardFilesX.h"
#include "CYNX2ClipboardLogX.h"
#include "CYNX2X11Pasteboard.h"
#include "UserLoggerTestSupport.h"

#include <gtest/gtest.h>

using namespace oplog_test;

namespace {

// One pasteboard content: items of (type, bytes) flavours, the file names.
struct Content
{
    std::vector<std::vector<std::pair<std::string, std::string>>> items;
    std::vector<std::string> fileNames;
    bool readable = true;
};

class FakePasteboards : public CYNX2PasteboardSource
{
public:
    FakePasteboards() { CYNX2ClipboardLogX::setSource(this); }
    ~FakePasteboards() override { CYNX2ClipboardLogX::setSource(nullptr); }

    void put(CYNX2Pasteboard board, Content content)
    {
        boards[slot(board)] = std::move(content);
        ++counts[slot(board)];
    }

    int64_t changeCount(CYNX2Pasteboard board) override { return counts[slot(board)]; }
    bool items(CYNX2Pasteboard board, std::vector<CYNX2PasteboardItem> &items) override
    {
        items.clear();
        const Content &content = boards[slot(board)];
        for (const auto &item : content.items) {
            CYNX2PasteboardItem flavors;
            for (const auto &[type, data] : item) {
                const bool text = type == "public.utf8-plain-text" || type == "public.plain-text";
                const bool image = type == "public.tiff" || type == "public.png" || type == "image/webp";
                flavors.push_back({type, image, text});
            }
            items.push_back(flavors);
        }
        return content.readable;
    }
    bool flavorData(CYNX2Pasteboard board, size_t index, const std::string &type, std::string &data) override
    {
        const Content &content = boards[slot(board)];
        if (index >= content.items.size())
            return false;
        for (const auto &[t, d] : content.items[index])
            if (t == type) {
                data = d;
                return true;
            }
        return false;
    }
    bool fileNames(CYNX2Pasteboard board, std::vector<std::string> &names) override
    {
        names = boards[slot(board)].fileNames;
        return !names.empty();
    }
    bool buttonsPressed() override { return pressedPolls > 0 && pressedPolls-- > 0; }
    bool pointer(double &px, double &py) override
    {
        px = x;
        py = y;
        return true;
    }

    static int slot(CYNX2Pasteboard board) { return board == CYNX2Pasteboard::General ? 0 : 1; }
    Content boards[2];
    int64_t counts[2] = {0, 0};
    int pressedPolls = 0;
    double x = 50, y = 50;
};

Content files(const std::vector<std::string> &uris, const std::vector<std::string> &names)
{
    Content content;
    for (const std::string &uri : uris)
        content.items.push_back({{"public.file-url", uri}});
    content.fileNames = names;
    return content;
}

class ClipboardLog : public PublishedDocument
{
protected:
    void SetUp() override
    {
        PublishedDocument::SetUp();
        CYNX2ClipboardLogX::resetForTesting();
        CYNX2ClipboardFilesX::resetForTesting();
        CYNX2Settings::setCurrentHomeDir(root.home());
        CYNX2ClipboardFilesX::init();
        CZQWindowInfo finder;
        finder.layer = 0;
        finder.name = "Documents";
        finder.ownerName = "Finder";
        finder.bounds = CZQWindowRect{0, 0, 100, 100};
        CZQWindowInfo editor = finder;
        editor.ownerName = "Editor";
        editor.bounds = CZQWindowRect{200, 0, 100, 100};
        windows.list = {finder, editor};
    }
    void TearDown() override
    {
        delete CYNX2ClipboardLogX::getCYNX2ClipboardLogX();
        CYNX2ClipboardFilesX::resetForTesting();
        PublishedDocument::TearDown();
    }
    void step() { CYNX2ClipboardLogX::getCYNX2ClipboardLogX()->run(nullptr); }
    std::vector<std::string> records()
    {
        std::vector<std::string> lines = recordsOf(maker, "ynx2_operation_clipboards");
        for (std::string &l : lines)
            l = l.substr(l.find("|utc_diftime|") + 13);
        return lines;
    }
    std::string list(int action) { return TempSystemRoot::read(CYNX2ClipboardFilesX::getDataFileName(action)); }

    FakeWindows windows;
    FakePasteboards boards;
};

TEST_F(ClipboardLog, TextIsCutAt512BytesAndRecordedOnceWhileUnchanged)
{
    boards.put(CYNX2Pasteboard::General, {{{{"public.utf8-plain-text", std::string(600, 'x')}}}, {}});
    const size_t mark = TestLog::mark();
    step();
    step();
    EXPECT_EQ(records(), (std::vector<std::string>{"clip_type=String|clip_size=512|clip_data=" + std::string(512, 'x')}));
    // The text is the user's: the log gives its length only.
    const std::string log = TestLog::since(mark);
    EXPECT_NE(log.find("C:Clipboard:Copy text: 512"), std::string::npos);
    EXPECT_EQ(log.find(std::string(20, 'x')), std::string::npos);
}

TEST_F(ClipboardLog, FlavoursDecideTheRecord)
{
    struct Case
    {
        const char *what;
        std::vector<std::pair<std::string, std::string>> flavors;
        const char *record;
    };
    const Case cases[] = {
        {"latin1", {{"public.plain-text", "caf\xE9"}}, "clip_type=String|clip_size=5|clip_data=caf\xC3\xA9"},
        {"tiff", {{"public.tiff", std::string(1234, '\0')}}, "clip_type=Image|clip_size=1234|clip_data=TIFF"},
        {"png", {{"public.png", std::string(10, 'p')}}, "clip_type=Image|clip_size=10|clip_data=PNGf"},
        {"other image", {{"image/webp", "w"}}, "clip_type=Image|clip_size=1|clip_data=Unknown Image"},
        {"first known flavour wins", {{"x-other", "?"}, {"public.utf8-plain-text", "hi"}, {"public.png", "p"}},
         "clip_type=String|clip_size=2|clip_data=hi"},
        {"unreadable text", {{"public.plain-text", ""}}, "clip_type=String|clip_size=0|clip_data="},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        boards.put(CYNX2Pasteboard::General, {{c.flavors}, {}});
        step();
        expected.push_back(c.record);
        EXPECT_EQ(records(), expected) << c.what;
    }
}

TEST_F(ClipboardLog, CopiedFilesGiveOneRecordEachAndTheCopyList)
{
    boards.put(CYNX2Pasteboard::General,
               files({"file:///Users/alice/a.txt", "file:///Users/alice/My%20Folder/", "file:///Users/alice/c.txt"},
                     {"/Users/alice/a.txt", "/Users/alice/My%20Folder/", "/Users/alice/c.txt"}));
    step();
    EXPECT_EQ(records(), (std::vector<std::string>{"clip_type=File|clip_size=25|clip_data=/Users/alice/a.txt",
                                                   "clip_type=File|clip_size=30|clip_data=/Users/alice/My Folder",
                                                   "clip_type=File|clip_size=25|clip_data=/Users/alice/c.txt"}));
    const std::string copied = list(COPY_BY_CP);
    for (const char *path : {"/Users/alice/a.txt", "/Users/alice/My Folder", "/Users/alice/c.txt"})
        EXPECT_NE(copied.find(path), std::string::npos) << path;
}

TEST_F(ClipboardLog, AFileThenTextGivesBothRecordsButNoList)
{
    Content content = files({"file:///Users/alice/a.txt"}, {"/Users/alice/a.txt"});
    content.items.push_back({{"public.utf8-plain-text", "note"}});
    boards.put(CYNX2Pasteboard::General, content);
    step();
    EXPECT_EQ(records(), (std::vector<std::string>{"clip_type=File|clip_size=25|clip_data=/Users/alice/a.txt",
                                                   "clip_type=String|clip_size=4|clip_data=note"}));
    EXPECT_EQ(list(COPY_BY_CP), "");
}

TEST_F(ClipboardLog, AFileWithoutAUsableNameIsPassedOver)
{
    boards.put(CYNX2Pasteboard::General, files({"file:///a", "file:///b%zz", "file:///c"}, {"/a", "/b%zz"}));
    step();
    EXPECT_EQ(records(), (std::vector<std::string>{"clip_type=File|clip_size=9|clip_data=/a"}));
}

TEST_F(ClipboardLog, FilesDroppedOnFinderGoToTheDropListOnly)
{
    boards.pressedPolls = 1; // the drop ends when the button comes up
    boards.put(CYNX2Pasteboard::Drag, files({"file:///Users/alice/a.txt", "file:///Users/alice/b.txt"},
                                            {"/Users/alice/a.txt", "/Users/alice/b.txt"}));
    step();
    EXPECT_TRUE(records().empty());
    const std::string dropped = list(COPY_BY_DD);
    EXPECT_NE(dropped.find("/Users/alice/a.txt"), std::string::npos);
    EXPECT_NE(dropped.find("/Users/alice/b.txt"), std::string::npos);
    EXPECT_EQ(boards.pressedPolls, 0);
}

TEST_F(ClipboardLog, ADropElsewhereIsConsumedWithoutTrace)
{
    boards.x = 250; // over the editor
    boards.put(CYNX2Pasteboard::Drag, files({"file:///Users/alice/a.txt"}, {"/Users/alice/a.txt"}));
    step();
    boards.x = 50;
    step(); // the same drag is not looked at again
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(list(COPY_BY_DD), "");
}

TEST_F(ClipboardLog, AnEmptyOrUnreadableChangeGivesNothing)
{
    boards.put(CYNX2Pasteboard::General, {});
    step();
    Content broken{{{{"public.utf8-plain-text", "x"}}}, {}, false};
    boards.put(CYNX2Pasteboard::General, broken);
    step();
    EXPECT_TRUE(records().empty());
}

TEST(UriList, LinesCommentsAndPaths)
{
    EXPECT_EQ(CYNX2X11Pasteboard::splitUriList("# comment\r\nfile:///a%20b\r\n\r\nfile://host/c\nhttp://x/y"),
              (std::vector<std::string>{"file:///a%20b", "file://host/c", "http://x/y"}));
    const std::pair<const char *, const char *> paths[] = {
        {"file:///a%20b", "/a%20b"}, {"file://host/c", "/c"}, {"file:/d", "/d"},
        {"file://host", ""},         {"http://x/y", ""},      {"file:rel", ""},
    };
    for (const auto &[uri, path] : paths)
        EXPECT_EQ(CYNX2X11Pasteboard::pathOfUri(uri), path) << uri;
    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "file:///f" + std::to_string(i) + "\n";
    EXPECT_EQ(CYNX2X11Pasteboard::splitUriList(many).size(), CYNX2X11Pasteboard::MAX_URIS);
}

} // namespace
