#pragma once
// qeljson::i_dom: an observable document, one qeljson::element tree behind a
// recursive lock, to which any thread may write and whose paths other parts
// of the program subscribe to.
//
// Guarantees:
// - Every operation holds the document's recursive mutex for its duration.
// - A write (set, set_number, set_string, a session's commit) is applied as a
//   list of concrete paths, and every subscription whose path is a text
//   prefix of a changed path gets one notify call with all its records, in
//   ascending order of subscription path. These calls run on the writing
//   thread with the document's mutex held (and no other library lock), so
//   one document's notifications arrive one list at a time, in write order;
//   a sink may read or write the same document from inside notify.
// - subscribe with `send_current` delivers the current value after the mutex
//   is released, so it may interleave with other threads' writes.
// - An exception from notify reaches the writer; the changes stay applied,
//   the remaining sinks are not called and the mutex is released.
// - A modification session (begin_modify) holds the mutex from its start to
//   its commit, cancel or destruction, which must happen on the same thread.
// - The document keeps its sinks alive through their counted references.
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/json_element.h>

#include <map>
#include <string>
#include <vector>

namespace qeljson {

// One change: a null value removes the value at the path.
struct modify {
    modify(const std::string &path, const element &value) : path(path), value(value) {}

    std::string path;
    element value;
};

class i_dom_notify_sink : public virtual mirn::refc_obj_class {
public:
    // The changes below one subscription path; record paths are relative to it.
    virtual void notify(const std::vector<modify> &changes) = 0;
    ~i_dom_notify_sink() override = default;
};

class i_dom : public virtual mirn::refc_obj_class {
public:
    // An open modification session. Owned by whoever began it.
    class i_modify {
    public:
        virtual ~i_modify() = default;
        // The document as committed so far at prefix + path, or null; this
        // session's pending records are not visible.
        virtual const element *get(const std::string &path) = 0;
        // A new record at prefix + path, null until the caller fills it in;
        // the pointer is good until the next set.
        virtual element *set(const std::string &path) = 0;
        virtual void cancel() = 0;
        virtual void commit() = 0;
    };

    // Scope holder of one session: commits when it goes out of scope. Call
    // commit() to see a sink's exception; the destructor swallows it.
    class modify {
    public:
        modify(const mirn::refc_obj<i_dom> &dom, const std::string &prefix);
        ~modify();
        modify(const modify &) = delete;
        modify &operator=(const modify &) = delete;

        const element *get(const std::string &path) { return m_session->get(path); }
        element *set(const std::string &path) { return m_session->set(path); }
        void commit() { m_session->commit(); }
        void cancel() { m_session->cancel(); }

    private:
        i_modify *m_session;
    };

    virtual void subscribe(const std::string &path, const mirn::refc_obj<i_dom_notify_sink> &sink,
                           bool send_current) = 0;
    virtual void unsubscribe(const std::string &path, const mirn::refc_obj<i_dom_notify_sink> &sink) = 0;
    virtual void set(const std::string &path, const element &value) = 0;
    virtual void set_number(const std::string &path, long long value) = 0;
    virtual void set_string(const std::string &path, const std::string &value) = 0;
    virtual element get(const std::string &path) = 0;
    virtual long long get_number(const std::string &path, bool *found, long long fallback) = 0;
    virtual std::string get_string(const std::string &path, bool *found, const std::string &fallback) = 0;
    virtual void dump_html(std::string &out) = 0;
    virtual i_modify *begin_modify(const std::string &prefix) = 0;
};

// A new document holding a copy of `content`, with no subscriptions.
mirn::refc_obj<i_dom> create_dom(const element &content);

// prefix and key joined with one "." unless either side has it already.
std::string prefix_path(const std::string &prefix, const std::string &key);

// The expansion steps of a write, exposed for the configuration bridges.
void modify_expand(const std::string &path, const element &value, std::map<std::string, element> &expanded);
std::string element_path_expand(const element &document, const std::string &path,
                                std::map<std::string, element> &expanded);
void element_modify_expand(const element &document, const std::vector<modify> &changes,
                           std::map<std::string, element> &expanded);

} // namespace qeljson
