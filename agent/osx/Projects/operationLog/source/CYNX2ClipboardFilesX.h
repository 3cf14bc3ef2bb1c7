#pragma once
// The copied-file lists between the two logger programs: "cpFiles" (the
// user's last copy to the general pasteboard) and "ddFiles" (the last drop on
// a Finder window) in <current home>/.VelmoMacAgent/. The user-side clipboard
// logger writes them; the root-side file logger reads them to recognise
// copies and erases entries it has used.
//
// Contract:
// - Writing replaces the whole list in one step (temporary file, rename).
// - Reading looks at the lists' modification times (whole seconds): a change
//   empties the cache; a non-empty cache is returned without reading. The
//   drag-and-drop list is read first and deleted by the first read that finds
//   entries in it; the copy list stays. A list that is missing, cannot be
//   opened (after CFileBlocker's bounded tries) or parsed is passed over.
// - With no current home every path is empty and nothing is read or written.
// - The static state belongs to one thread per program (the clipboard
//   thread writes, the file-operation thread reads); no lock between programs.
#include <list>
#include <string>

enum CopyAction { COPY_BY_CP = 1, COPY_BY_DD = 2 };

class CYNX2ClipboardFilesX
{
public:
    static constexpr const char *BY_CP = "cpFiles";
    static constexpr const char *BY_DD = "ddFiles";
    static constexpr const char *XML_ROOT_TAG = "ynx2";
    static constexpr const char *DOC_VERSION = "1.0";
    static constexpr const char *DOC_TYPE = "copied_files";
    static constexpr const char *COPIED_FILE_TAG = "copied_file";
    static constexpr const char *IGNORED_PARAM = "";

    // The list path of `action` for the current home; empty for another
    // action or without a home.
    static std::string getDataFileName(int action);
    // Remembers the current user's two paths (drag-and-drop first) and
    // deletes both files.
    static void init();
    static void setCopiedFiles(const std::list<std::string> &paths, int action);
    // The reader's cache (see the contract); takes 200 to 400 ms.
    static std::list<std::string> &getCopiedFiles();
    static void eraseCopiedFiles(const std::string &path);
    static const std::list<std::string> &getDataFileNames();

    // Forgets the cache, the paths and the remembered times (tests).
    static void resetForTesting();
};
