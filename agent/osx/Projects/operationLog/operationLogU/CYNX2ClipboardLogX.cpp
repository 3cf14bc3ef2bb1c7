#include "CYNX2ClipboardLogX.h"

#include "CYNX2ClipboardFilesX.h"
#include "CYNX2Logger.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerAction.h"
#include "CYNX2Settings.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CYNX2X11Pasteboard.h"
#include "CZQDateUtils.h"
#include "CZQShareTime.h"
#include "CZQSystemGUIX.h"

#include <atomic>
#include <cmath>
#include <list>

namespace {

std::atomic<CYNX2PasteboardSource *> sSource{nullptr};
int64_t sGeneralCount = 0;
int64_t sDragCount = 0;

void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

void error(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
    }
}

std::string latin1ToUtf8(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int16_t clampToShort(double value)
{
    if (!std::isfinite(value))
        return 0;
    return static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, std::floor(value))));
}

} // namespace

CZQRunner *CYNX2ClipboardLogX::newLogger() { return getCYNX2ClipboardLogX(); }

CYNX2ClipboardLogX *CYNX2ClipboardLogX::getCYNX2ClipboardLogX()
{
    if (!sMyself)
        sMyself = new CYNX2ClipboardLogX();
    return sMyself;
}

CYNX2ClipboardLogX::~CYNX2ClipboardLogX()
{
    if (sMyself == this)
        sMyself = nullptr;
}

void CYNX2ClipboardLogX::setSource(CYNX2PasteboardSource *source) { sSource = source; }

void CYNX2ClipboardLogX::resetForTesting()
{
    sGeneralCount = 0;
    sDragCount = 0;
}

CYNX2PasteboardSource &CYNX2ClipboardLogX::source()
{
    if (CYNX2PasteboardSource *source = sSource.load())
        return *source;
    return CYNX2X11Pasteboard::shared();
}

std::string CYNX2ClipboardLogX::osTypeOf(const std::string &type)
{
    static const std::pair<const char *, const char *> kTags[] = {
        {"public.png", "PNGf"}, {"public.tiff", "TIFF"}, {"public.jpeg", "JPEG"}, {"com.compuserve.gif", "GIFf"}};
    for (const auto &[uti, tag] : kTags)
        if (type == uti)
            return tag;
    return std::string();
}

std::optional<std::string> CYNX2ClipboardLogX::unescape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

bool CYNX2ClipboardLogX::getCPPasteboard()
{
    const int64_t count = source().changeCount(CYNX2Pasteboard::General);
    if (count == sGeneralCount)
        return false;
    sGeneralCount = count;
    return true;
}

bool CYNX2ClipboardLogX::getDDPasteboard(bool *dropped)
{
    CYNX2PasteboardSource &board = source();
    const int64_t count = board.changeCount(CYNX2Pasteboard::Drag);
    if (count == sDragCount)
        return false;
    sDragCount = count;
    if (dropped)
        *dropped = true;
    // The drop is where the buttons come up.
    while (board.buttonsPressed())
        CZQShareTime::shareNano(0);
    double x = 0, y = 0;
    if (!board.pointer(x, y))
        return false;
    Point point;
    point.h = clampToShort(x);
    point.v = clampToShort(y);
    return CZQSystemGUIX::findOwnerProcess(point) == FINDER_PROCESS;
}

std::optional<std::string> CYNX2ClipboardLogX::getFileNameByFileList(CYNX2Pasteboard board, size_t index) const
{
    std::vector<std::string> names;
    if (!source().fileNames(board, names) || index >= names.size())
        return std::nullopt;
    std::optional<std::string> name = unescape(names[index]);
    if (name)
        info("getFileNameByFileList: " + *name);
    return name;
}

int CYNX2ClipboardLogX::getData(CYNX2Pasteboard board, size_t index, const std::string &type, std::string &text,
                                int limit) const
{
    info("\t== CYNX2ClipboardLogX::getData");
    std::string data;
    if (!source().flavorData(board, index, type, data) || data.empty()) {
        error("\t== ERROR:CYNX2ClipboardLogX::PasteboardCopyItemFlavorData err: -25133");
        info("\tERROR");
        text.clear();
        return 0;
    }
    info("\t== flavorDataSize: " + std::to_string(data.size()));
    if (limit >= 1 && static_cast<size_t>(limit) < data.size())
        data.resize(static_cast<size_t>(limit));
    if (type == "public.file-url") {
        std::optional<std::string> decoded = unescape(data);
        text = decoded ? *decoded : std::string();
    } else {
        info("\t== Scrap type: " + type);
        text = type == "public.utf8-plain-text" ? data : latin1ToUtf8(data);
    }
    info("\t== CYNX2ClipboardLogX::getData return: " + std::to_string(text.size()));
    return static_cast<int>(text.size());
}

void CYNX2ClipboardLogX::saveAsXML(const std::string &type, int64_t size, const std::string &data) const
{
    std::string collected;
    CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, collected);
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = getXMLMaker();
    if (!maker)
        return;
    Poco::XML::Element *record =
        maker->addXMLElement(CLIPBOARD_LOG_TAG, CLIPBOARD_LOG_COMMAND_TAG, CLIPBOARD_LOG_COMMAND_VAL, nullptr);
    if (!record)
        return;
    maker->addXMLElement(CLIPBOARD_LOG_TAG, CLIPBOARD_LOG_DATE_TAG, collected, record);
    maker->addXMLElement(CLIPBOARD_LOG_TAG, CLIPBOARD_LOG_DIFTIME_TAG, CZQDateUtils::getUtcDiftimeString(), record);
    maker->addXMLElement(CLIPBOARD_LOG_TAG, CLIPBOARD_LOG_TYPE_TAG, type, record);
    maker->addXMLElement(CLIPBOARD_LOG_TAG, CLIPBOARD_LOG_SIZE_TAG, std::to_string(size), record);
    maker->addXMLElement(CLIPBOARD_LOG_TAG, CLIPBOARD_LOG_DATA_TAG, data, record);
    maker->incliment_save();
}

int CYNX2ClipboardLogX::run(void *context)
{
    mLife.arm(context);
    bool dropped = false;
    CYNX2Pasteboard board = CYNX2Pasteboard::Drag;
    const bool drop = getDDPasteboard(&dropped);
    if (!drop) {
        if (!getCPPasteboard())
            return 0;
        board = CYNX2Pasteboard::General;
    }
    std::vector<CYNX2PasteboardItem> items;
    if (!source().items(board, items) || items.empty())
        return 0;
    const size_t count = items.size();
    info("  C:itemCount: " + std::to_string(count));
    std::list<std::string> paths;
    for (size_t number = 1; number <= count; ++number) {
        const CYNX2PasteboardItem &flavors = items[number - 1];
        if (flavors.empty())
            continue;
        info("  C:flavorCount: " + std::to_string(flavors.size()));
        for (size_t f = 0; f < flavors.size(); ++f) {
            const CYNX2PasteboardFlavor &flavor = flavors[f];
            info("  C:itemIndex:" + std::to_string(number) + ",flavorIndex: " + std::to_string(f));
            info("  C:flavorType: " + flavor.type);
            if (flavor.type == "public.file-url") {
                info("  C:File paste");
                std::string url;
                const int size = getData(board, number - 1, flavor.type, url, 0);
                std::optional<std::string> path = getFileNameByFileList(board, number - 1);
                // An item without a usable path names no file: nothing to record.
                if (!path || path->empty())
                    break;
                if (!path->empty() && path->back() == '/')
                    path->pop_back();
                info("  C: copiedFile data: " + url);
                paths.push_back(*path);
                if (!drop) {
                    saveAsXML(CLIPBOARD_LOG_TYPE_FILE, size, *path);
                    info("  C:Copy file: " + *path);
                }
                break;
            }
            if (flavor.isImage) {
                info("  CLIP:Clipboard:image paste");
                std::string data;
                if (!source().flavorData(board, number - 1, flavor.type, data)) {
                    info("  ERROR:PasteboardCopyItemFlavorData");
                    return 0;
                }
                std::string tag = osTypeOf(flavor.type);
                if (tag.empty())
                    tag = UNKNOWN_IMAGE_TYPE;
                saveAsXML(CLIPBOARD_LOG_TYPE_IMAGE, static_cast<int64_t>(data.size()), tag);
                info("  C:Clipboard::Copy image: " + tag);
                return 0;
            }
            if (flavor.isText) {
                info("  C:Clipboard:text paste");
                std::string text;
                const int size = getData(board, number - 1, flavor.type, text, TEXT_LIMIT);
                saveAsXML(CLIPBOARD_LOG_TYPE_STRING, size, text);
                info("  C:Clipboard:Copy text: " + std::to_string(size) + " bytes");
                return 0;
            }
        }
    }
    if (!paths.empty())
        CYNX2ClipboardFilesX::setCopiedFiles(paths, drop ? COPY_BY_DD : COPY_BY_CP);
    return 0;
}

namespace {
bool wanted()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->isCollectClipboardOperationLog();
    } catch (...) {
        return false;
    }
}
CYNX2UserLoggerRegistrar sRegistrar(CYNX2UserLoggerSlot::Clipboard, "CollectClipboardOperationLog", &wanted,
                                    &CYNX2OperationLoggerAction<CYNX2ClipboardLogX>::accessor,
                                    &CYNX2OperationLoggerAction<CYNX2ClipboardLogX>::destroy);
} // namespace
