#include "plugin_info.h"

#include <mirn-rpt/core/netbuf.h>

#include <stdexcept>

namespace desktop {

namespace {

using element = qeljson::element;

element text(const std::string &s)
{
    element e;
    e.make_string() = s;
    return e;
}

element cmd(const std::string &key, const std::string &neq = std::string())
{
    element e;
    e["key"] = text(key);
    e["on"] = text("connect");
    if (!neq.empty())
        e["neq"] = text(neq);
    return e;
}

element choice(const std::string &id, const std::string &shown)
{
    element e;
    e["id"] = text(id);
    e["text"] = text(shown);
    return e;
}

element setting(const std::string &type, const std::string &tag, const std::string &order,
                 const std::string &default_value, const std::string &shown)
{
    element e;
    e["type"] = text(type);
    e["tag"] = text(tag);
    e["order"] = text(order);
    e["default"] = text(default_value);
    e["text"] = text(shown);
    return e;
}

element permission(const std::string &shown)
{
    element e;
    e["type"] = text("permission");
    e["default"] = text("true");
    e["text"] = text(shown);
    return e;
}

std::string serialised(const element &e)
{
    mirn::netbuf b;
    e.push(b);
    return b.to_string();
}

std::string build_blob()
{
    const std::string base = "repository qel_ondurix, build project Pavona, desktop plug-in";
    for (size_t pad = 0; pad < plugin_info_size; ++pad) {
        const std::string blob = serialised(plugin_info_element(base + std::string(pad, ' ')));
        if (blob.size() == size_t(plugin_info_size))
            return blob;
        if (blob.size() > size_t(plugin_info_size))
            break;
    }
    throw std::logic_error("the plug-in description cannot be brought to its size");
}

} // namespace

element plugin_info_element(const std::string &build)
{
    element root;
    root["features_root"] = text("light_v2");

    element &info = root["info"];
    info["name"] = text("desktop");
    info["visible_name"] = text("Desktop Control");
    info["version"] = text("4.4.1823.32");
    info["release"] = text("2019-01-22");
    info["interface"] = text("126");
    info["features_root"] = text("light_v2");
    info["build"] = text(build);

    element &settings = root["settings"];
    {
        element s = setting("text", "Desktop Sharing", "1", "high_speed",
                            "Choose stream quality. Users with low broadband speeds are recommended to use high speed");
        element::array_t values{choice("64k", "Best quality"), choice("high_speed", "High speed")};
        s["values"].set(values);
        s["cmd"] = cmd("color");
        settings["view_quality"] = s;
    }
    {
        element s = setting("boolean", "Desktop Sharing", "3", "false", "Leave background while sharing this desktop");
        element::array_t cmds{cmd("leavebackground"), cmd("leave_background")};
        s["cmd"].set(cmds);
        settings["leave_background"] = s;
    }
    {
        element s =
            setting("boolean", "Desktop Sharing", "4", "false", "Leave desktop effects while sharing this desktop");
        s["cmd"] = cmd("leave_effects");
        settings["leave_effects"] = s;
    }
    {
        element s = setting("boolean", "On Session Start", "11", "true",
                            "Enable clipboard by default when viewing remote desktop");
        s["flag"] = text("2018-03-21 default viewer clipboard enable");
        settings["clipboard_view"] = s;
    }
    {
        element s = setting("text", "Keyboard", "21", "",
                            "Keyboard shortcuts passed to the remote computer which are not translated to UNICODE "
                            "characters. Keys must be preceeded with VK_. For example, when VK_CTRL+VK_ALT+VK_W key "
                            "combination is defined, the keyboard shortcut CTRL+ALT+W will not result in | character "
                            "on the remote computer");
        s["example"] = text("VK_A+VK_CTRL+VK_ALT,VK_U+VK_CTRL+VK_ALT");
        settings["direct_keys"] = s;
    }
    {
        element s = setting("number", "System", "34", "0",
                            "For fast and reliable screen sharing it is recommended to use automatic selection of "
                            "desktop streaming method, however, you may choose a specific one");
        element::array_t values{choice("2", "Use hooks"), choice("5", "Use desktop streams"), choice("0", "Automatic")};
        s["values"].set(values);
        settings["desktop_driver"] = s;
    }
    settings["swap_mouse23_buttons"] =
        setting("boolean", "System", "35", "false", "Swap right-click and middle-click mouse buttons");

    element &features = root["features"];
    features["view"] = permission("Remote desktop viewing is enabled");
    features["view_control"] = permission("Remote desktop control is enabled");
    features["stream"] = permission("Desktop streaming is enabled");
    features["clipboard"] = permission("Using clipboard while viewing or streaming desktop is enabled");
    features["clipboard"]["cmd"] = cmd("clipboard", "disable");
    features["stream_control"] = permission("Desktop stream control is enabled");
    features["stream_control"]["cmd"] = cmd("control", "disable");
    return root;
}

const void *plugin_info(int32_t *size)
{
    static const std::string blob = build_blob();
    if (size)
        *size = int32_t(blob.size());
    return blob.data();
}

} // namespace desktop
