#pragma once
// Records what the user copies (text, images, files) and which files the
// user drops on a Finder window. Each step compares the two pasteboards'
// change counts with the remembered ones; a changed board is read once
// (its count is remembered before reading, whatever comes of it). Copied
// and dropped file paths also go to the copied-file lists.
//
// Threads: the logger runs on its own thread; the counts and the source
// belong to it. The counts live as long as the program, so the content
// present at the start is recorded once. Copied text is the user's own: the
// log gives its length, the record keeps it for the server.
#include "CYNX2OperationLoggerX.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CYNX2PasteboardSource.h"

#include <optional>
#include <string>

class CYNX2ClipboardLogX : public CYNX2OperationLoggerX
{
public:
    static constexpr const char *CLIPBOARD_LOG_TAG = "ynx2_operation_clipboards";
    static constexpr const char *CLIPBOARD_LOG_COMMAND_TAG = "command";
    static constexpr const char *CLIPBOARD_LOG_COMMAND_VAL = "CLIPBOARD";
    static constexpr const char *CLIPBOARD_LOG_DATE_TAG = "collected";
    static constexpr const char *CLIPBOARD_LOG_DIFTIME_TAG = "utc_diftime";
    static constexpr const char *CLIPBOARD_LOG_TYPE_TAG = "clip_type";
    static constexpr const char *CLIPBOARD_LOG_TYPE_STRING = "String";
    static constexpr const char *CLIPBOARD_LOG_TYPE_IMAGE = "Image";
    static constexpr const char *CLIPBOARD_LOG_TYPE_FILE = "File";
    static constexpr const char *CLIPBOARD_LOG_SIZE_TAG = "clip_size";
    static constexpr const char *CLIPBOARD_LOG_DATA_TAG = "clip_data";
    static constexpr const char *UNKNOWN_IMAGE_TYPE = "Unknown Image";
    static constexpr const char *FINDER_PROCESS = "Finder";
    static constexpr int TEXT_LIMIT = 512;

    static CZQRunner *newLogger();
    static CYNX2ClipboardLogX *getCYNX2ClipboardLogX();
    ~CYNX2ClipboardLogX() override;

    int run(void *) override;
    // Reads one flavour into `text`; its length, 0 when unreadable. A limit
    // below 1 means none.
    int getData(CYNX2Pasteboard board, size_t index, const std::string &type, std::string &text, int limit) const;
    void saveAsXML(const std::string &type, int64_t size, const std::string &data) const;

    // The path of item `index`, percent-unescaped; none without a name
    // list, an entry or with a broken escape.
    std::optional<std::string> getFileNameByFileList(CYNX2Pasteboard board, size_t index) const;

    // The four-character tag of an image type, empty when it has none.
    static std::string osTypeOf(const std::string &type);
    // Undoes %XX escapes; none for a broken one.
    static std::optional<std::string> unescape(const std::string &text);

    // Null: the X display's pasteboards.
    static void setSource(CYNX2PasteboardSource *source);
    // Forgets the remembered counts (tests).
    static void resetForTesting();

private:
    CYNX2LoggerThreadLife mLife;
    CYNX2ClipboardLogX() = default;
    static CYNX2PasteboardSource &source();
    bool getDDPasteboard(bool *dropped);
    bool getCPPasteboard();

    static inline CYNX2ClipboardLogX *sMyself = nullptr;
};
