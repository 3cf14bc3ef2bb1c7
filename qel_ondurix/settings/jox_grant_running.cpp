#include "jox_grant_running.h"

#include <mirn-rpt/core/fmt_dbg.h>

namespace qel_jox {

namespace {

struct state {
    int count = 0;
    bool shown = false;
    bool focusable = false;
};

state &current()
{
    static state s;
    return s;
}

const mirn::fmt_dbg &grant_log()
{
    static const mirn::fmt_dbg l("GlobalGrantRunning");
    return l;
}

} // namespace

GlobalGrantRunning::hooks_t &GlobalGrantRunning::hooks()
{
    static hooks_t h;
    static bool made = false;
    if (!made) {
        made = true;
        reset();
    }
    return h;
}

void GlobalGrantRunning::reset()
{
    hooks_t &h = hooks();
    h.show = [](bool focusable) { grant_log().fmt_verbose("hook show %1%", focusable ? "focusable" : "unfocused"); };
    h.remove = [] { grant_log().fmt_verbose("hook remove"); };
    h.set_form = [](bool focusable) { grant_log().fmt_verbose("hook form %1%", focusable ? "focusable" : "unfocused"); };
    current() = state{};
}

void GlobalGrantRunning::running(bool run)
{
    state &s = current();
    if (!run) {
        s.count = 0;
        if (s.shown) {
            s.shown = false;
            hooks().remove();
        }
        return;
    }
    ++s.count;
    if (!s.shown) {
        s.shown = true;
        hooks().show(s.focusable);
    }
}

void GlobalGrantRunning::enable(bool focusable)
{
    state &s = current();
    const bool changed = s.focusable != focusable;
    s.focusable = focusable;
    if (s.shown && changed)
        hooks().set_form(focusable);
}

int GlobalGrantRunning::count() { return current().count; }

bool GlobalGrantRunning::shown() { return current().shown; }

bool GlobalGrantRunning::focusable() { return current().focusable; }

} // namespace qel_jox
