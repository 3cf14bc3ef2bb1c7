#include "CFSEventEncoder.h"
#include "CYNX2ClipboardFilesX.h"
#include "CYNX2FSEventSource.h"
#include "CYNX2FileSystemLogX.h"
#include "CYNX2OperationLogIgnoreDirectory.h"
#include "OplogTestSupport.h"

#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace oplog_test;
namespace fs = std::filesystem;

namespace {

// "COMMAND source -> target" of every file record of the document, whose
// fields are the manager's five.
std::vector<std::string> fileRecords(CYNX2OperationLogXMLMaker &maker)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    for (Poco::XML::Node *record = maker.getRoot()->firstChild(); record; record = record->nextSibling()) {
        if (record->nodeName() != CYNX2FileSystemLogX::FS_LOG_TAG)
            continue;
        std::string command, source, target, names;
        for (Poco::XML::Node *field = record->firstChild(); field; field = field->nextSibling()) {
            names += field->nodeName() + ",";
            if (field->nodeName() == "command")
                command = field->innerText();
            else if (field->nodeName() == "source_path")
                source = field->innerText();
            else if (field->nodeName() == "target_path")
                target = field->innerText();
        }
        EXPECT_EQ(names, "command,collected,utc_diftime,source_path,target_path,");
        out.push_back(command + " " + source + (target.empty() ? "" : " -> " + target));
    }
    return out;
}

using Records = std::vector<std::string>;

class FileLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maker.init());
        CYNX2OperationLoggerX::setXMLMaker(&maker);
        CYNX2FileSystemLogX::setLoginHome("/Users/u");
        logger.setIgnoreFile(root.path("/ignore.conf"));
    }
    void TearDown() override
    {
        CYNX2OperationLoggerX::setXMLMaker(nullptr);
        CYNX2FileSystemLogX::setLoginHome("");
        CYNX2ClipboardFilesX::resetForTesting();
    }
    void ignore(const std::vector<std::string> &patterns)
    {
        std::string body;
        for (const std::string &pattern : patterns)
            body += "<logPath>" + pattern + "</logPath>";
        root.write("/ignore.conf", "<?xml version=\"1.0\"?>\n<ynx2>" + body + "</ynx2>\n");
    }
    Records take()
    {
        Records records = fileRecords(maker);
        std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
        maker.initOnly();
        return records;
    }

    OplogRoot root;
    CYNX2OperationLogXMLMaker maker{"log", "1.2", root.path("/spool/.operation.log"), nullptr};
    CYNX2FileSystemLogX logger;
    CFSEventEncoder encoder;
};

TEST_F(FileLog, EventsAreClassifiedIntoTheirRecords)
{
    ignore({"/Users/u/Library/Caches"});
    struct Case {
        const char *name;
        uint32_t type;
        std::string first, second;
        Records expected;
    };
    const Case cases[] = {
        {"create file", fse::CREATE_FILE, "/Users/u/a.txt", "", {"CREATE /Users/u/a.txt"}},
        {"create folder", fse::CREATE_DIR, "/Users/u/Docs", "", {"CREATE /Users/u/Docs"}},
        {"ignored creation", fse::CREATE_FILE, "/Users/u/Library/Caches/x", "", {}},
        {"delete", fse::DELETE, "/Users/u/a.txt", "", {"DELETE /Users/u/a.txt"}},
        {"delete in the trash", fse::DELETE, "/Users/u/.Trash/a.txt", "", {"DELETE_TRASH /Users/u/.Trash/a.txt"}},
        {"rename", fse::RENAME, "/Users/u/a.txt", "/Users/u/b.txt", {"RENAME /Users/u/a.txt -> /Users/u/b.txt"}},
        {"move", fse::RENAME, "/Users/u/a.txt", "/Users/u/Docs/a.txt", {"MOVE /Users/u/a.txt -> /Users/u/Docs/a.txt"}},
        {"move to the trash", fse::RENAME, "/Users/u/a.txt", "/Users/u/.Trash/a.txt",
         {"MOVE_TO_TRASH /Users/u/a.txt -> /Users/u/.Trash/a.txt"}},
        {"both ends ignored", fse::RENAME, "/Users/u/Library/Caches/a", "/Users/u/Library/Caches/b", {}},
        {"one end ignored", fse::RENAME, "/Users/u/Library/Caches/a", "/Users/u/a",
         {"MOVE /Users/u/Library/Caches/a -> /Users/u/a"}},
        {"content change", fse::CONTENT_MODIFIED, "/Users/u/a.txt", "", {}},
        {"owner change without a creation", fse::CHOWN, "/Users/u/a.txt", "", {}},
        {"exchange", fse::EXCHANGE, "/Users/u/a.txt", "/Users/u/b.txt", {}},
        {"flags in the type word", fse::CREATE_FILE | 0x1000 | 0x2000, "/Users/u/c.txt", "", {"CREATE /Users/u/c.txt"}},
    };
    for (const Case &c : cases) {
        logger.processFSE(encoder.event(c.type, 42, c.first, c.second).take());
        EXPECT_EQ(take(), c.expected) << c.name;
    }
}

TEST_F(FileLog, AReadIsCutAtWhatCannotBeTrusted)
{
    auto create = [](CFSEventEncoder &e, const std::string &path) { e.event(fse::CREATE_FILE, 1, path); };
    CFSEventEncoder e;
    // Dropped events in the middle: skipped, the rest is handled.
    create(e, "/a");
    e.dropped();
    create(e, "/b");
    logger.processFSE(e.take());
    EXPECT_EQ(take(), (Records{"CREATE /a", "CREATE /b"}));

    // Unknown argument types are skipped by their length; only string
    // arguments are paths.
    e.begin(fse::RENAME, 1).raw(77, "junk").path("/old").u32(fse::ARG_DEV, 0x01000002).path("/vnode", fse::ARG_VNODE)
        .path("/new").end();
    logger.processFSE(e.take());
    EXPECT_EQ(take(), (Records{"RENAME /old -> /new"})); // both in the top folder

    // A type above 10 drops the rest of the read.
    create(e, "/c");
    e.begin(11, 1).path("/x").end();
    create(e, "/d");
    logger.processFSE(e.take());
    EXPECT_EQ(take(), (Records{"CREATE /c"}));

    // An event cut by the end of the read is dropped, at every cut.
    create(e, "/e");
    const size_t whole = e.size();
    create(e, "/f");
    const std::string stream = e.take();
    for (size_t cut = whole; cut < stream.size(); ++cut) {
        logger.processFSE(stream.substr(0, cut));
        EXPECT_EQ(take(), (Records{"CREATE /e"})) << cut;
    }
    // An argument length past the end.
    std::string broken = e.begin(fse::CREATE_FILE, 1).path("/g").take();
    broken[10] = '\x7f';
    logger.processFSE(broken);
    EXPECT_EQ(take(), Records{});
}

TEST_F(FileLog, TheIgnoreTest)
{
    struct Case {
        std::list<std::string> patterns;
        std::string path;
        bool ignored;
    };
    const Case cases[] = {
        {{}, "/anything", false},
        {{""}, "/anything", true},
        {{"/Caches/"}, "/Users/u/Library/Caches/x", true},
        {{"/caches/"}, "/Users/u/Library/Caches/x", true}, // not a substring, but a regular expression in any case
        {{"*.TMP"}, "/tmp/x.tmp", true},
        {{"*.TMP"}, "/tmp/x.tmp.keep", false},
        {{"["}, "/tmp/[", true}, // a substring that is no regular expression
        {{"/tmp/?.txt"}, "/tmp/a.txt", true},
        {{"/tmp/?.txt"}, "/tmp/ab.txt", false},
        {{"^/private/"}, "/private/var/x", true},
        {{"^/private/"}, "/Users/private/x", false},
        {{"\\.DS_store$"}, "/Users/u/.DS_Store", true}, // regular expression: any case
        {{"([unclosed"}, "/Users/u/x", false},          // not a regular expression: no match, no crash
        {{"/nomatch", "/Users/"}, "/Users/u/x", true},
    };
    for (const Case &c : cases) {
        const CYNX2FileSystemLogX::Ignores ignores(c.patterns);
        EXPECT_EQ(CYNX2FileSystemLogX::isIgnoreDirectory(c.path, ignores), c.ignored)
            << (c.patterns.empty() ? "(none)" : c.patterns.front()) << " " << c.path;
    }
}

TEST_F(FileLog, TheIgnoreFileIsReadInOrderWithTheHomeAndNoExternalEntities)
{
    root.write("/ignore.conf", "<?xml version=\"1.0\"?>\n<wrap><other><logPath>/outside</logPath></other>"
                               "<ynx2><a><logPath>~/Library/Caches</logPath></a><LogPath>/case</LogPath>"
                               "<logPath>/tmp/x</logPath><logPath>\n</logPath></ynx2></wrap>\n");
    CYNX2OperationLogIgnoreDirectory list(root.path("/ignore.conf"));
    EXPECT_EQ(list.extractIgnores("/Users/u"), (std::list<std::string>{"/Users/u/Library/Caches", "/tmp/x", ""}));

    // An external entity is never fetched into the list.
    root.write("/secret", "LEAKED");
    root.write("/ignore.conf", "<?xml version=\"1.0\"?>\n<!DOCTYPE ynx2 [<!ENTITY x SYSTEM \"file://" +
                                   root.path("/secret") + "\">]>\n<ynx2><logPath>/tmp/&x;</logPath></ynx2>\n");
    for (const std::string &entry : list.extractIgnores("/Users/u"))
        EXPECT_EQ(entry.find("LEAKED"), std::string::npos) << entry;

    root.write("/ignore.conf", "<ynx2><logPath>/broken");
    EXPECT_TRUE(list.extractIgnores("/Users/u").empty());
    CYNX2OperationLogIgnoreDirectory missing(root.path("/none.conf"));
    EXPECT_TRUE(missing.extractIgnores("/Users/u").empty());
}

TEST_F(FileLog, TheTrashTest)
{
    struct Case {
        const char *path;
        bool trash;
    };
    const Case cases[] = {
        {"/Users/u/.Trash/x", true},
        {"/Users/u/.Trashy", true}, // the prefix alone decides
        {"/Users/v/.Trash/x", false},
        {"/.Trashes/x", true},
        {"/Volumes/USB/.Trashes/501/x", true},
        {"/Volumes/USB/.Trashes/502/x", false}, // the fixed 501, whoever is logged in
        {"/System/Volumes/Data/.Trashes/501/x", true},
        {"/System/Volumes/Data/Vol/.Trashes/501/x", false}, // the first "/" after Data decides
        {"/Users/u/Library/Mobile Documents/com~apple~CloudDocs/.Trash/x", true},
        {"/Users/u/Library/Mobile Documents/x", false},
        {"/System/Volumes/Data/Users/u/.Trash/x", true},
        {"/Users/u/Documents/x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CYNX2FileSystemLogX::isTrash(c.path, "/Users/u"), c.trash) << c.path;
    EXPECT_FALSE(CYNX2FileSystemLogX::isTrash("/.Trash/x", "")) << "no home, no home trash";
}

TEST_F(FileLog, TheNameTestAndTheWildcard)
{
    const std::string dir = root.mkdir("/names");
    root.write("/names/report.txt", "");
    root.write("/names/report", "");
    root.mkdir("/names/reportdir");
    struct Case {
        std::string copied, created;
        bool conform;
    };
    const Case cases[] = {
        {dir + "/report.txt", dir + "/report copy.txt", true},
        {dir + "/report.txt", dir + "/report 2.txt", true},
        {dir + "/report.txt", dir + "/rep", true},     // the shorter length decides
        {dir + "/report.txt", dir + "/rep.txt", false}, // "report" against "rep.tx"
        {dir + "/report.txt", dir + "/other.txt", false},
        {dir + "/.profile", dir + "/anything", true},  // only dot: an empty name agrees with all
        {dir + "/report", dir + "/reportdir", false},  // a file and a folder
    };
    for (const Case &c : cases)
        EXPECT_EQ(CYNX2CopySourceDetectorX::isConformName(c.copied, c.created), c.conform) << c.copied << " " << c.created;

    EXPECT_TRUE(CYNX2FileSystemLogX::strmatch("*", ""));
    EXPECT_TRUE(CYNX2FileSystemLogX::strmatch("a*b*c", "AxxBxxC"));
    EXPECT_FALSE(CYNX2FileSystemLogX::strmatch("a*b*c", "axxbxx"));
    EXPECT_TRUE(CYNX2FileSystemLogX::strmatch("**?", "z"));
}

TEST_F(FileLog, ACreatedCopyOfAListedFileOrFolderIsOneCopyEach)
{
    CYNX2ClipboardFilesX::resetForTesting();
    CYNX2Settings::setCurrentHomeDir(root.home());
    CYNX2ClipboardFilesX::init();
    const std::string docs = root.mkdir("/Users/alice/Docs");
    root.write("/Users/alice/Docs/report.txt", "r");
    root.write("/Users/alice/Docs/Folder/inner/deep.txt", "d");
    root.write("/Users/alice/Docs/Folder/top.txt", "t");
    fs::create_symlink("/etc", docs + "/Folder/link");
    CYNX2ClipboardFilesX::setCopiedFiles({docs + "/report.txt", docs + "/Folder"}, COPY_BY_CP);

    const std::string copy = root.write("/Users/alice/Docs/report copy.txt", "r");
    logger.processFSE(encoder.event(fse::CREATE_FILE, 1, copy).event(fse::CHOWN, 1, copy).take());
    EXPECT_EQ(take(), (Records{"CREATE " + copy, "COPY " + docs + "/report.txt -> " + copy}));
    // The entry is used up: a second creation of that name is no copy.
    logger.processFSE(encoder.event(fse::CREATE_FILE, 1, copy).event(fse::CHOWN, 1, copy).take());
    EXPECT_EQ(take(), (Records{"CREATE " + copy}));

    const std::string folder = docs + "/Folder 2";
    fs::copy(docs + "/Folder", folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    logger.processFSE(encoder.event(fse::CREATE_DIR, 1, folder).event(fse::FINDER_INFO_CHANGED, 1, folder).take());
    Records records = take();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0], "CREATE " + folder);
    EXPECT_EQ(records[1], "COPY " + docs + "/Folder -> " + folder);
    Records items(records.begin() + 2, records.end());
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (Records{"COPY " + docs + "/Folder/inner -> " + folder + "/inner",
                              "COPY " + docs + "/Folder/inner/deep.txt -> " + folder + "/inner/deep.txt",
                              "COPY " + docs + "/Folder/link -> " + folder + "/link",
                              "COPY " + docs + "/Folder/top.txt -> " + folder + "/top.txt"}));
}

// Systems older than 10.10 told copies only from the Finder, so there the
// process an event carries decides. The version test counts every version
// from 1.0 on as newer (an unreadable one too: it reads as 10.9, whose
// value is above the threshold); a version "0.x" is below it.
TEST(FileLogCopies, BelowTheVersionThresholdOnlyTheFindersCopiesCount)
{
    struct Case {
        const char *version; // null: no SystemVersion.plist
        const char *process; // the name the events carry
        bool copy;
    };
    const Case cases[] = {
        {nullptr, "cp", true}, {"10.9.5", "cp", true}, {"0.9", "cp", false}, {"0.9", "Finder", true},
        {"0.9", "", false},
    };
    for (const Case &c : cases) {
        const std::string label = std::string(c.version ? c.version : "unreadable") + " from \"" + c.process + "\"";
        OplogRoot root;
        if (c.version)
            root.write("/System/Library/CoreServices/SystemVersion.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       "\t<key>ProductName</key>\n\t<string>macOS</string>\n"
                       "\t<key>ProductVersion</key>\n\t<string>" +
                           std::string(c.version) + "</string>\n</dict>\n</plist>\n");
        CYNX2OperationLogXMLMaker maker{"log", "1.2", root.path("/spool/.operation.log"), nullptr};
        ASSERT_TRUE(maker.init()) << label;
        CYNX2OperationLoggerX::setXMLMaker(&maker);
        CYNX2FileSystemLogX::setLoginHome("/Users/u");
        CYNX2ClipboardFilesX::resetForTesting();
        CYNX2Settings::setCurrentHomeDir(root.home());
        CYNX2ClipboardFilesX::init();
        {
            // Made after the version file: it decides when it is made.
            CYNX2FileSystemLogX logger;
            logger.setIgnoreFile(root.path("/ignore.conf"));
            const std::string docs = root.mkdir("/Users/alice/Docs");
            root.write("/Users/alice/Docs/report.txt", "r");
            CYNX2ClipboardFilesX::setCopiedFiles({docs + "/report.txt"}, COPY_BY_CP);
            const std::string copy = root.write("/Users/alice/Docs/report copy.txt", "r");
            const std::string process = c.process;
            CFSEventEncoder encoder;
            logger.processFSE(encoder.event(fse::CREATE_FILE, 1, copy, {}, &process)
                                  .event(fse::CHOWN, 1, copy, {}, &process)
                                  .take());
            Records expected{"CREATE " + copy};
            if (c.copy)
                expected.push_back("COPY " + docs + "/report.txt -> " + copy);
            EXPECT_EQ(fileRecords(maker), expected) << label;
        }
        CYNX2OperationLoggerX::setXMLMaker(nullptr);
        CYNX2FileSystemLogX::setLoginHome("");
        CYNX2ClipboardFilesX::resetForTesting();
    }
}

TEST_F(FileLog, AFolderCopyIsWalkedOnlySoDeep)
{
    CYNX2ClipboardFilesX::resetForTesting();
    CYNX2Settings::setCurrentHomeDir(root.home());
    CYNX2ClipboardFilesX::init();
    const std::string deep = root.mkdir("/Users/alice/Deep");
    std::string levels, bounded;
    for (int i = 0; i < CYNX2FileSystemLogX::FOLDER_MAX_DEPTH + 8; ++i) {
        levels += "/d";
        if (i < CYNX2FileSystemLogX::FOLDER_MAX_DEPTH)
            bounded = levels;
    }
    root.mkdir("/Users/alice/Deep" + levels);
    CYNX2ClipboardFilesX::setCopiedFiles({deep}, COPY_BY_CP);

    const std::string copy = deep + " 2";
    fs::copy(deep, copy, fs::copy_options::recursive);
    logger.processFSE(encoder.event(fse::CREATE_DIR, 1, copy).event(fse::FINDER_INFO_CHANGED, 1, copy).take());
    const Records records = take();
    // The creation, the folder's copy, then one copy per level down to the bound.
    ASSERT_EQ(records.size(), 2u + CYNX2FileSystemLogX::FOLDER_MAX_DEPTH);
    EXPECT_EQ(records.back(), "COPY " + deep + bounded + " -> " + copy + bounded);
}

TEST_F(FileLog, CreationsWaitForTheirCopyEventOnlySoLong)
{
    MovableClock clock(1000);
    logger.setClock(&clock);
    ignore({"/n", "/old"}); // the creations wait all the same; no records
    CFSEventEncoder e;
    for (int i = 0; i < 10; ++i)
        e.event(fse::CREATE_FILE, 1, "/old" + std::to_string(i));
    logger.processFSE(e.take());
    EXPECT_EQ(logger.candidateCount(), 10u);
    clock.advance(CYNX2FileSystemLogX::CANDIDATE_MAX_AGE + 1);
    logger.processFSE(e.event(fse::CREATE_FILE, 1, "/new").take());
    EXPECT_EQ(logger.candidateCount(), 1u);

    for (size_t i = 0; i < CYNX2FileSystemLogX::CANDIDATE_MAX_COUNT + 10; ++i)
        e.event(fse::CREATE_FILE, 1, "/n" + std::to_string(i));
    logger.processFSE(e.take());
    EXPECT_EQ(logger.candidateCount(), CYNX2FileSystemLogX::CANDIDATE_MAX_COUNT);
    take();
}

TEST_F(FileLog, WithoutADocumentNothingIsWritten)
{
    CYNX2OperationLoggerX::setXMLMaker(nullptr);
    const size_t mark = TestLog::mark();
    logger.processFSE(encoder.event(fse::DELETE, 1, "/x").take());
    EXPECT_NE(TestLog::since(mark).find("### CYNX2FileSystemLogX::addAsXML xmlMaker is null! TAG=DELETE"),
              std::string::npos);
}

TEST(InotifyEventSource, HandsOutTheFolderTreesChangesAsEvents)
{
    TempSystemRoot root;
    const std::string top = root.mkdir("/watched");
    root.mkdir("/watched/sub");
    auto source = CYNX2FSEventSource::newInotifySource(top);
    ASSERT_EQ(source->open(), 0);

    root.write("/watched/sub/a.txt", "x");                     // create, close-write
    fs::rename(top + "/sub/a.txt", top + "/sub/b.txt");        // rename
    fs::create_directory(top + "/new");                        // create folder
    fs::permissions(top + "/sub/b.txt", fs::perms::owner_read); // attribute change
    fs::remove(top + "/sub/b.txt");                            // delete

    OplogRoot oplog;
    CYNX2OperationLogXMLMaker maker{"log", "1.2", oplog.path("/spool/.operation.log"), nullptr};
    ASSERT_TRUE(maker.init());
    CYNX2OperationLoggerX::setXMLMaker(&maker);
    CYNX2FileSystemLogX logger;
    logger.setIgnoreFile(oplog.path("/none"));
    std::vector<char> buffer(CYNX2FileSystemLogX::READ_SIZE);
    for (int i = 0; i < 20 && fileRecords(maker).size() < 5; ++i) {
        const ssize_t n = source->read(buffer.data(), buffer.size(), 100);
        ASSERT_GE(n, 0);
        logger.processFSE(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(fileRecords(maker), (Records{"CREATE " + top + "/sub/a.txt",
                                           "RENAME " + top + "/sub/a.txt -> " + top + "/sub/b.txt",
                                           "CREATE " + top + "/new", "DELETE " + top + "/sub/b.txt"}));
    CYNX2OperationLoggerX::setXMLMaker(nullptr);
    source->close();
}

// The (type, pid) of each event of an encoded stream.
std::vector<std::pair<uint32_t, uint32_t>> typesAndPids(const char *bytes, size_t size)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    for (size_t at = 0; at + 8 <= size;) {
        const uint32_t type = u32(at);
        if (type == fse::DROPPED) {
            at += fse::DROPPED_SIZE;
            continue;
        }
        out.emplace_back(type, u32(at + 4));
        at += 8;
        while (at + 2 <= size && u16(at) != fse::ARG_DONE)
            at += 4 + u16(at + 2);
        at += 2;
    }
    return out;
}

// The process name argument of each event of an encoded stream, "(none)"
// when an event has none.
std::vector<std::string> processNamesOf(const char *bytes, size_t size)
{
    std::vector<std::string> out;
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
    for (size_t at = 0; at + 8 <= size;) {
        if ((u16(at) | u16(at + 2) << 16) == fse::DROPPED) {
            at += fse::DROPPED_SIZE;
            continue;
        }
        std::string name = "(none)";
        at += 8;
        while (at + 2 <= size && u16(at) != fse::ARG_DONE) {
            if (u16(at) == fse::ARG_PROCESS_NAME)
                name = std::string(bytes + at + 4, strnlen(bytes + at + 4, u16(at + 2)));
            at += 4 + u16(at + 2);
        }
        at += 2;
        out.push_back(name);
    }
    return out;
}

// A child named `name` that creates `path`, then, when `stay`, waits until
// its pipe closes; otherwise it ends at once. Returns its pid and the write
// end that keeps it.
pid_t writerChild(const char *name, const std::string &path, bool stay, int &keep)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[1]);
        prctl(PR_SET_NAME, name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0)
            ::close(fd);
        char byte;
        if (stay)
            while (::read(fds[0], &byte, 1) > 0) {
            }
        _exit(fd >= 0 ? 0 : 1);
    }
    ::close(fds[0]);
    keep = fds[1];
    return pid;
}

TEST(FanotifyEventSource, AnEventNamesItsProcessWhileItLivesAndNobodyOnceItHasGone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    TempSystemRoot root;
    const std::string top = root.mkdir("/watched");
    auto source = CYNX2FSEventSource::newFanotifySource(top);
    const int opened = source->open();
    if (opened != 0)
        GTEST_SKIP() << "fanotify refused here: " << std::strerror(-opened);

    // One writer is reaped before its event is read: its pid may be anyone's
    // by then. The other still runs.
    int goneKeep = -1, liveKeep = -1;
    const pid_t gone = writerChild("gone-writer", top + "/gone.txt", false, goneKeep);
    ASSERT_GT(gone, 0);
    int status = 0;
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(goneKeep);
    const pid_t live = writerChild("live-writer", top + "/live.txt", true, liveKeep);
    ASSERT_GT(live, 0);

    // Each file's creation, then its close after writing.
    std::vector<std::string> names;
    std::vector<char> buffer(CYNX2FileSystemLogX::READ_SIZE);
    for (int i = 0; i < 50 && std::count(names.begin(), names.end(), "live-writer") < 2; ++i) {
        const ssize_t n = source->read(buffer.data(), buffer.size(), 100);
        ASSERT_GE(n, 0);
        const auto read = processNamesOf(buffer.data(), static_cast<size_t>(n));
        names.insert(names.end(), read.begin(), read.end());
    }
    ::close(liveKeep);
    waitpid(live, &status, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"", "", "live-writer", "live-writer"}));
    source->close();
}

TEST(FanotifyEventSource, HandsOutTheTopsChangesWithTheirPidAndDropsTheRest)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    TempSystemRoot root;
    const std::string top = root.mkdir("/watched");
    const std::string outside = root.mkdir("/outside");
    root.mkdir("/watched/sub");
    root.write("/watched/sub/c.txt", "c");
    root.write("/outside/d.txt", "d");
    auto source = CYNX2FSEventSource::newFanotifySource(top);
    const int opened = source->open();
    if (opened != 0)
        GTEST_SKIP() << "fanotify refused here: " << std::strerror(-opened);

    root.write("/watched/sub/a.txt", "x");                     // create, close-write
    fs::rename(top + "/sub/a.txt", top + "/sub/b.txt");        // rename
    fs::create_directory(top + "/new");                        // create folder
    fs::permissions(top + "/sub/b.txt", fs::perms::owner_read); // attribute change
    fs::remove(top + "/sub/b.txt");                            // delete
    fs::rename(top + "/sub/c.txt", outside + "/c.txt");        // out of the top: a deletion
    fs::rename(outside + "/d.txt", top + "/d.txt");            // into it: a creation
    root.write("/outside/e.txt", "e");                         // not watched

    OplogRoot oplog;
    CYNX2OperationLogXMLMaker maker{"log", "1.2", oplog.path("/spool/.operation.log"), nullptr};
    ASSERT_TRUE(maker.init());
    CYNX2OperationLoggerX::setXMLMaker(&maker);
    CYNX2FileSystemLogX logger;
    logger.setIgnoreFile(oplog.path("/none"));
    std::vector<char> buffer(CYNX2FileSystemLogX::READ_SIZE);
    std::vector<std::pair<uint32_t, uint32_t>> events;
    for (int i = 0; i < 50 && fileRecords(maker).size() < 6; ++i) {
        const ssize_t n = source->read(buffer.data(), buffer.size(), 100);
        ASSERT_GE(n, 0);
        const auto read = typesAndPids(buffer.data(), static_cast<size_t>(n));
        events.insert(events.end(), read.begin(), read.end());
        logger.processFSE(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(fileRecords(maker), (Records{"CREATE " + top + "/sub/a.txt",
                                           "RENAME " + top + "/sub/a.txt -> " + top + "/sub/b.txt",
                                           "CREATE " + top + "/new", "DELETE " + top + "/sub/b.txt",
                                           "DELETE " + top + "/sub/c.txt", "CREATE " + top + "/d.txt"}));
    std::vector<uint32_t> types;
    for (const auto &[type, pid] : events) {
        types.push_back(type);
        EXPECT_EQ(pid, static_cast<uint32_t>(getpid())) << type;
    }
    EXPECT_NE(std::find(types.begin(), types.end(), fse::CONTENT_MODIFIED), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), fse::CHOWN), types.end());
    CYNX2OperationLoggerX::setXMLMaker(nullptr);
    source->close();
}

} // namespace
