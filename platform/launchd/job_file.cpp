#include "job_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace platform::launchd {

namespace {

constexpr size_t max_document = 1 << 20;

std::string unescape(const std::string &text)
{
    static const std::map<std::string, char> named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t end = text[i] == '&' ? text.find(';', i) : std::string::npos;
        if (end == std::string::npos) {
            out += text[i];
            continue;
        }
        const auto it = named.find(text.substr(i + 1, end - i - 1));
        if (it == named.end()) {
            out += text[i];
            continue;
        }
        out += it->second;
        i = end;
    }
    return out;
}

// A cursor over the document's elements, skipping text between them.
struct reader {
    const std::string &doc;
    size_t at = 0;

    // The next tag's name ("key", "/key", "true/"...), at its end; empty at
    // the end of the document.
    std::string next_tag()
    {
        for (;;) {
            const size_t open = doc.find('<', at);
            if (open == std::string::npos)
                return std::string();
            const size_t close = doc.find('>', open);
            if (close == std::string::npos)
                return std::string();
            at = close + 1;
            std::string tag = doc.substr(open + 1, close - open - 1);
            if (tag.empty() || tag[0] == '?' || tag[0] == '!')
                continue;
            const size_t space = tag.find(' ');
            if (space != std::string::npos)
                tag = tag.substr(0, space) + (tag.back() == '/' ? "/" : "");
            return tag;
        }
    }
    // The text up to the closing tag of `name`.
    bool text_until(const std::string &name, std::string &text)
    {
        const size_t end = doc.find("</" + name + ">", at);
        if (end == std::string::npos)
            return false;
        text = unescape(doc.substr(at, end - at));
        at = end + name.size() + 3;
        return true;
    }
};

} // namespace

job_file parse_job_file(const std::string &document, std::string &error)
{
    job_file job;
    error.clear();
    if (document.size() > max_document) {
        error = "the property list is too large";
        return job;
    }
    reader r{document};
    std::string tag;
    while (!(tag = r.next_tag()).empty() && tag != "dict") {
    }
    if (tag != "dict") {
        error = "no dictionary";
        return job;
    }
    int depth = 0;
    std::string key;
    // The legacy "OnDemand" false asks launchd to keep the job alive; a
    // "KeepAlive" key, of any form, decides instead.
    bool keep_alive_given = false, on_demand_false = false;
    while (!(tag = r.next_tag()).empty()) {
        if (tag == "/dict" && depth == 0)
            break;
        if (tag == "key" && depth == 0) {
            if (!r.text_until("key", key)) {
                error = "an unterminated key";
                return job;
            }
            continue;
        }
        if (tag == "dict") {
            if (depth == 0 && key == "KeepAlive")
                keep_alive_given = true;
            ++depth;
            continue;
        }
        if (tag == "/dict") {
            --depth;
            continue;
        }
        if (depth > 0)
            continue;
        if (tag == "true/" || tag == "false/") {
            const bool value = tag == "true/";
            if (key == "RunAtLoad")
                job.run_at_load = value;
            else if (key == "KeepAlive") {
                job.keep_alive = value;
                keep_alive_given = true;
            } else if (key == "OnDemand")
                on_demand_false = !value;
            else if (key == "LaunchOnlyOnce")
                job.launch_only_once = value;
        } else if (tag == "string") {
            std::string value;
            if (!r.text_until("string", value)) {
                error = "an unterminated string";
                return job;
            }
            if (key == "Label")
                job.label = value;
            else if (key == "Program")
                job.program = value;
        } else if (tag == "array") {
            std::vector<std::string> items;
            while (!(tag = r.next_tag()).empty() && tag != "/array") {
                std::string item;
                if (tag == "string" && r.text_until("string", item))
                    items.push_back(item);
            }
            if (key == "ProgramArguments")
                job.arguments = items;
            else if (key == "WatchPaths")
                job.watch_paths = items;
            else if (key == "LimitLoadToSessionType")
                job.session_types = items;
        }
    }
    if (!keep_alive_given && on_demand_false)
        job.keep_alive = true;
    if (job.label.empty())
        error = "no Label";
    else if (job.arguments.empty() && job.program.empty())
        error = "no ProgramArguments";
    else if (job.arguments.empty())
        job.arguments = {job.program};
    return job;
}

job_file read_job_file(const std::string &path, std::string &error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return job_file();
    }
    std::string doc;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && doc.size() <= max_document)
        doc.append(buffer, size_t(n));
    ::close(fd);
    return parse_job_file(doc, error);
}

} // namespace platform::launchd
