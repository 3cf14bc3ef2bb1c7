#pragma once
// The pasteboards of the X display: CLIPBOARD (general) and XdndSelection
// (drag). Each owner change that XFixes reports counts one; a selection that
// has an owner when the source opens counts one too, so that content present
// at the start is seen once.
//
// Items: each URI of text/uri-list is a file item ("public.file-url", its
// file-name entry the URI's path); otherwise one item with the recognised
// targets in TARGETS order. Reads are bounded: a time-out per reply against
// an owner that stalls, a cap on the bytes of one transfer (INCR included),
// on the number of targets and of URIs. The source has its own connection
// and window; one thread at a time uses it.
#include "CYNX2PasteboardSource.h"

#include <memory>

class CYNX2X11Pasteboard : public CYNX2PasteboardSource
{
public:
    static constexpr size_t MAX_TRANSFER_BYTES = 16u << 20;
    static constexpr size_t MAX_TARGETS = 256;
    static constexpr size_t MAX_URIS = 1024;
    static constexpr int REPLY_TIMEOUT_MS = 2000;

    // Opened on first use; a display that cannot be opened gives a source
    // whose boards never change.
    static CYNX2X11Pasteboard &shared();

    CYNX2X11Pasteboard();
    ~CYNX2X11Pasteboard() override;

    int64_t changeCount(CYNX2Pasteboard board) override;
    bool items(CYNX2Pasteboard board, std::vector<CYNX2PasteboardItem> &items) override;
    bool flavorData(CYNX2Pasteboard board, size_t index, const std::string &type, std::string &data) override;
    bool fileNames(CYNX2Pasteboard board, std::vector<std::string> &names) override;
    bool buttonsPressed() override;
    bool pointer(double &x, double &y) override;

    // The path of a file URI ("file://host/p" and "file:/p" give "/p"); empty
    // for another scheme.
    static std::string pathOfUri(const std::string &uri);
    // The URIs of a text/uri-list body: CRLF or LF lines, comments and blank
    // lines passed over, at most MAX_URIS.
    static std::vector<std::string> splitUriList(const std::string &body);

private:
    struct State;
    std::unique_ptr<State> mState;
};
