#pragma once
// The system's open panel: a modal chooser of one file, several files or a
// folder, with an optional check box below the list. The portable code asks
// the current backend; the Linux backend is a Qt file dialog (GUI thread
// only, runs a nested event loop), and tests put a scripted backend in its
// place.
#include <string>
#include <vector>

namespace platform {

struct open_panel_request {
    std::string title;
    // Parsed as a URL; a text that is not a valid URL (a space, say) leaves
    // the panel's default directory.
    std::string directory;
    std::string check_text; // empty: no check box
    bool multiple = false;
    bool folders = false; // folders only, with creation; else files only
};

struct open_panel_result {
    bool accepted = false;
    std::vector<std::string> paths; // in the panel's order, when accepted
    bool checked = false;           // the check box's last state, if shown
};

class open_panel_backend {
public:
    virtual ~open_panel_backend() = default;
    virtual open_panel_result run(const open_panel_request &request) = 0;
};

// The backend in use: the one set, else the Qt file dialog.
open_panel_backend &open_panel();
// Not owned; null puts the Qt file dialog back.
void set_open_panel_backend(open_panel_backend *backend);

// The directory the panel starts in for a request's directory text: empty
// for the default (no text, or not a valid URL).
std::string open_panel_start_directory(const std::string &directory_text);

// Records every request and answers with `answer`.
class scripted_open_panel : public open_panel_backend {
public:
    open_panel_result answer;
    std::vector<open_panel_request> requests;
    open_panel_result run(const open_panel_request &request) override
    {
        requests.push_back(request);
        return answer;
    }
};

} // namespace platform
