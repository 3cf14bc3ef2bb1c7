#pragma once
// The host's side of the plug-in boundary: its one plugin_abi::init_ifc
// (plugin_init_impl), the start-up of the plug-in layer, the host's basic
// plug-in records and the loading of plug-in libraries by their entry point.
//
// Guarantees:
// - plugin::startup brings the layer up once per process, before any
//   library is loaded: the root state (path ""), the init interface
//   published as plugin_abi::g_init_ifc, the named counters, the settings
//   model over the whole tree and the root's settings view. A second call
//   does nothing. The object lives until the process ends.
// - Every init_ifc slot may be called from any thread; the init lock
//   (recursive) guards only the factory list, the named counters and the
//   host-callback registry, never a translation, a handler or an
//   information function. No slot lets an exception escape.
// - A library is opened only by an absolute path the host chose (the
//   executable's folder, or a verified package's record) and without
//   changing the current folder; its own dependencies come from its run
//   path. A library whose entry point is missing or answers non-zero is
//   unloaded again and leaves no registration; one that loaded stays until
//   the process ends.
#include "init_ifc.h"
#include "session_plugin_ifc.h"

#include <qel_light/session/plugin_def.h>

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/json_element.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirn {
class init;
}
namespace xstd {
class auto_lib;
}

// Host hooks that an embedding program may set; nothing here sets them.
extern intptr_t (*g_plugin_abi_impl_frame_alloc)(intptr_t, intptr_t, intptr_t, intptr_t);
extern void *g_plugin_abi_impl_file_select;

namespace qel_light {

class plugin_init_impl final : public plugin_abi::init_ifc {
public:
    using factory_entry = std::pair<std::string, plugin_abi::session_factory>;

    plugin_init_impl(plugin_abi::state_ifc *root, flag::init_item_api *flags);

    int32_t version() override { return interface_version; }
    void *get_library_init() override;
    int32_t reserved_2() override { return 0; }
    int32_t translate(const char *text, const char *context, intptr_t unused, plugin_abi::translate_callback callback,
                      void *user) override;
    int32_t reserved_4() override { return 1; }
    plugin_abi::state_ifc *get_root_state() override { return m_root.raw(); }
    int32_t reserved_6() override { return 1; }
    int32_t translate_with_args(const char *text, const char *context, plugin_abi::string_map_in replacements,
                                intptr_t unused, plugin_abi::translate_callback callback, void *user) override;
    int32_t register_plugin(const char *name, plugin_abi::session_factory factory,
                            plugin_abi::info_function info) override;
    int32_t callback_manage(xapi_in<std::string> name, plugin_abi::callback_ifc *handler, bool add) override;
    int32_t callback_invoke(xapi_in<std::string> name, void *data) override;
    void set_named_pointer(const char *name, void *counter) override;
    intptr_t frame_alloc(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    flag::init_item_api *get_flag_api() override { return m_flags; }

    // Reads an information packet and records what it declares (versions,
    // features, settings schema); a null packet records nothing.
    void record_info(const std::string &name, plugin_abi::info_function info);

    // The registered plug-ins, in registration order.
    std::vector<factory_entry> factories();
    bool plugin_is_loaded(const std::string &name);
    // {name: value} of every named counter.
    qeljson::element counters();

private:
    std::vector<factory_entry> m_factories;
    mirn_abi::refc_obj<plugin_abi::state_ifc> m_root;
    std::map<std::string, void *> m_counters;
    mirn::rec_mutex m_lock;
    flag::init_item_api *m_flags;
    std::map<std::string, std::vector<mirn_abi::refc_obj<plugin_abi::callback_ifc>>> m_callbacks;
};

// Test seam: the host's translator turns text through this function when
// set (null: qel_light::get_translator()).
void set_plugin_translate(std::function<std::string(const std::string &context, const std::string &text)> f);

// The name and value pairs the host reports under "versions.main".
std::vector<std::pair<std::string, std::string>> version_info();

// The basic plug-ins' packets, in the information-function form.
namespace plugin_main {
const void *info_packet(int32_t *size);
}
namespace plugin_customization {
const void *info_packet(int32_t *size);
}
namespace plugin_previews {
const void *info_packet(int32_t *size);
}

// Bracketed calls of a plug-in's session object and socket sink: each
// holds a reference for its call.
class session_plugin_ref {
public:
    explicit session_plugin_ref(plugin_abi::session_plugin_ifc *p) : m_p(p) {}
    int32_t version() const { return hold()->version(); }
    void close() const { v1()->close(); }
    int32_t start() const { return v1()->start(); }
    int32_t set_remote_version(int32_t level) const { return v1()->set_remote_version(level); }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) const { return v1()->attach_socket(t); }
    // Sent only to a level 2 object; false when not sent.
    bool started() const;
    plugin_abi::session_plugin_ifc *raw() const { return m_p.raw(); }

private:
    using held = mirn_abi::refc_obj<plugin_abi::session_plugin_ifc>;
    held hold() const { return m_p; }
    struct v1_call {
        held ref;
        plugin_abi::session_plugin_ifc_v1 *operator->() const
        {
            return static_cast<plugin_abi::session_plugin_ifc_v1 *>(ref.get());
        }
    };
    v1_call v1() const { return v1_call{m_p}; }
    held m_p;
};

class socket_sink_ref {
public:
    explicit socket_sink_ref(plugin_abi::socket_sink *s) : m_s(s) {}
    int32_t version() const { return hold()->version(); }
    void closed() const { hold()->closed(); }
    void opened() const { hold()->opened(); }
    void nop() const { hold()->nop(); }
    void received(void *netbuf_handle) const { hold()->received(netbuf_handle); }
    void command(void *netbuf_handle) const { hold()->command(netbuf_handle); }
    plugin_abi::socket_sink *raw() const { return m_s.raw(); }

private:
    using held = mirn_abi::refc_obj<plugin_abi::socket_sink>;
    held hold() const { return m_s; }
    held m_s;
};

} // namespace qel_light

namespace plugin {

// A loaded plug-in library and its entry point; the last reference unloads
// the library.
class plugin_lib : public mirn::refc_obj_class {
public:
    // Throws mirn::exception "plugin_lib" for a path that is not absolute
    // or climbs with "..", "auto_lib" for a library that cannot be loaded and
    // "get_proc" for one without "load_plugin_v4" (closed again).
    explicit plugin_lib(const std::string &path);
    ~plugin_lib() override;
    plugin_abi::load_plugin_v4_fn entry() const { return m_entry; }

private:
    std::unique_ptr<xstd::auto_lib> m_library;
    plugin_abi::load_plugin_v4_fn m_entry = nullptr;
};

void startup(mirn::init *library, bool installed_only);
bool started();
// The host's library object handed to startup (init_ifc slot 1).
mirn::init *library_init();
void register_basic_plugins();
plugin_abi::state_ifc *get_root_state();
qel_light::plugin_init_impl *init_impl();
// From the executable's folder; the name is a plain file name. True when
// the plug-in loaded; a failure is logged and never raised.
bool load_static(const std::string &name);
bool load_static_path(const std::string &path);
// The built-in chat plug-in's registration, run by register_basic_plugins.
void set_register_chat_plugin(std::function<void()> hook);

} // namespace plugin
