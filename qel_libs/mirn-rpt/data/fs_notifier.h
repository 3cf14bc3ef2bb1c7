#pragma once
// File-system change notification: one watcher thread per notifier waits for
// changes of watched directories and calls back with the key under which a
// directory was added.
//
// Contract:
// - The watcher thread makes every callback; callbacks of one notifier never
//   overlap and run with no library lock held. Their exceptions are
//   swallowed.
// - A directory reports the creation, deletion and moving of its entries,
//   changes of its own attributes, and its own deletion or move; a write
//   into an existing file stays silent. A change of an entry's attributes
//   (chmod, chown) is reported too: it uses up the registration, and a
//   change made before it is renewed would otherwise go unseen. Each registration fires once and is
//   renewed just before the callback, so a burst of changes before it is
//   reported once and a change while it runs is reported again.
// - With a depth, subdirectories down to that many levels report under the
//   key of their top directory (a negative depth watches every level but
//   never follows a link to a directory).
// - A path that is missing when added, or that is deleted or moved away, is
//   retried every 5 seconds and reported once it exists again.
// - add_dir/add_key run on the caller's thread, one thread at a time, and
//   return once the watcher has armed the path (at most 5 s; at once from a
//   callback), so a change made after the call is reported.
//   Destruction (or stop_notifier) joins the watcher, so a callback must not
//   destroy its own notifier.
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/config_store.h>

#include <memory>
#include <string>

namespace mirn {

class bsd_kqueue;

class fs_notifier_cb : public virtual refc_obj_class {
public:
    virtual void changed(const std::string &key) = 0;
    ~fs_notifier_cb() override = default;
};

// A counted notifier calling a separate callback object.
class fs_notifier_ex : public refc_obj_class {
public:
    explicit fs_notifier_ex(refc_obj<fs_notifier_cb> callback);
    ~fs_notifier_ex() override;

    // Watches the path under the key equal to the path.
    void add_dir(const std::string &path, int depth);

private:
    refc_obj<fs_notifier_cb> m_callback;
    std::unique_ptr<bsd_kqueue> m_watcher;
};

// A base whose subclass receives the changes itself.
class fs_notifier {
public:
    fs_notifier();
    virtual ~fs_notifier();
    fs_notifier(const fs_notifier &) = delete;
    fs_notifier &operator=(const fs_notifier &) = delete;

    virtual void changed(const std::string &key) = 0;

    void add_dir(const std::string &path, int depth);
    // Watches the store path of the key under "//SYS/<key>" or "//USR/<key>".
    void add_key(xstd::StorageLocation location, const std::string &key, int depth);
    // Stops and joins the watcher; later calls do nothing. Subclasses call it
    // first in their destructor.
    void stop_notifier();

    // True for a key added with add_dir.
    static bool is_file(const std::string &key);
    // The location of a store key, whose prefix is removed; throws
    // mirn::exception::function("reg_type") for anything else.
    static xstd::StorageLocation reg_type(std::string &key);

private:
    std::unique_ptr<bsd_kqueue> m_watcher;
};

} // namespace mirn
