#pragma once
// The pasteboards the clipboard logger reads: the general one (copy and
// paste) and the drag one, each with a change count, items and typed
// flavours, plus the pointer the drop test needs. The default is the X
// display: CLIPBOARD and XdndSelection, their owner changes counted, the
// flavours taken from TARGETS; tests install a fake.
//
// Contract: one thread at a time uses a source. Every read is bounded (size,
// count and time); a read that fails or is malformed returns false and
// leaves the source usable.
#include <cstdint>
#include <string>
#include <vector>

enum class CYNX2Pasteboard { General, Drag };

struct CYNX2PasteboardFlavor
{
    // "public.file-url", "public.utf8-plain-text", "public.plain-text"
    // (Latin-1 bytes), "public.png", "public.tiff", "public.jpeg",
    // "com.compuserve.gif", or another image type.
    std::string type;
    bool isImage = false;
    bool isText = false;
};

using CYNX2PasteboardItem = std::vector<CYNX2PasteboardFlavor>;

class CYNX2PasteboardSource
{
public:
    virtual ~CYNX2PasteboardSource() = default;
    virtual int64_t changeCount(CYNX2Pasteboard board) = 0;
    // The items of the board's current content; false when it cannot be read.
    virtual bool items(CYNX2Pasteboard board, std::vector<CYNX2PasteboardItem> &items) = 0;
    // One flavour's bytes of item `index` (from 0).
    virtual bool flavorData(CYNX2Pasteboard board, size_t index, const std::string &type, std::string &data) = 0;
    // The board's file-name list (paths, still percent-escaped); false when
    // it offers no URLs.
    virtual bool fileNames(CYNX2Pasteboard board, std::vector<std::string> &names) = 0;
    virtual bool buttonsPressed() = 0;
    // The pointer in window-list coordinates.
    virtual bool pointer(double &x, double &y) = 0;
};
