// xfixture: reads commands from standard input, one a line, and answers
// "ok" (or "error <why>") on standard output after each, so a test can
// sequence what a user does on the display of $DISPLAY:
//
//   window <id> <title> <class> <pid> <normal|dock|desktop> <x> <y> <w> <h>
//   raise <id>
//   own <selection> <target>=<file> ...   serves TARGETS and each target's bytes
//   stall <selection>                     owns it and never answers
//   incr <selection> <chunk> <stall> <target>=<file> ...
//                                         as own, each target's bytes sent
//                                         incrementally (INCR) in chunks of
//                                         <chunk> bytes; with <stall> above 0
//                                         it stops answering after that many
//   many <selection> <n> <target>=<file> ...
//                                         as own, with <n> filler targets
//                                         listed in TARGETS before the real ones
//   forge <selection> <kind> <target>=<file> ...
//                                         as own, with a malformed TARGETS
//                                         reply: "badatoms" lists atom ids that
//                                         do not exist before the real ones,
//                                         "string" sends the list as STRING,
//                                         "noproperty" names a property it
//                                         never stored
//   stacking <id> ...                     _NET_CLIENT_LIST_STACKING on the
//                                         root, bottom to top, as a window
//                                         manager keeps it
//   move <x> <y> | press | release        the pointer through XTest
//   quit
//
// Titles and classes are single words with "_" standing for a blank.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

Display *gDisplay = nullptr;
Window gOwnerWindow = 0;
std::map<std::string, Window> gWindows;
struct Offer
{
    std::map<Atom, std::string> data;
    bool stall = false;
    size_t chunk = 0; // above 0: INCR transfers
    size_t stallAfter = 0;
    size_t fillers = 0;  // extra targets listed before the real ones
    std::string forged;  // a malformed TARGETS reply of this kind
};
std::map<Atom, Offer> gOffers;

// An INCR transfer under way: the next chunk goes when the requestor has
// deleted the property.
struct Transfer
{
    Atom target = None;
    std::string bytes;
    size_t offset = 0;
    size_t chunk = 0;
    size_t stallAfter = 0; // chunks before it goes silent; 0: never
    size_t sent = 0;
    bool ended = false;
};
std::map<std::pair<Window, Atom>, Transfer> gTransfers;

Atom atom(const char *name) { return XInternAtom(gDisplay, name, False); }

std::string words(std::string text)
{
    for (char &c : text)
        if (c == '_')
            c = ' ';
    return text;
}

void serve(const XSelectionRequestEvent &request)
{
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    auto offer = gOffers.find(request.selection);
    if (offer == gOffers.end() || offer->second.stall)
        return;
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == atom("TARGETS")) {
        const Offer &o = offer->second;
        std::vector<long> targets{static_cast<long>(atom("TARGETS"))};
        for (size_t i = 0; i < o.fillers; ++i)
            targets.push_back(static_cast<long>(atom(("FILLER_" + std::to_string(i)).c_str())));
        if (o.forged == "badatoms")
            for (long bogus : {0x1FFFFFF0L, 0x1FFFFFF1L, 0x1FFFFFF2L})
                targets.push_back(bogus);
        for (const auto &[target, bytes] : o.data)
            targets.push_back(static_cast<long>(target));
        if (o.forged == "string") {
            std::string names;
            for (const auto &[target, bytes] : o.data) {
                char *name = XGetAtomName(gDisplay, target);
                names += std::string(name) + "\n";
                XFree(name);
            }
            XChangeProperty(gDisplay, request.requestor, property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(names.data()), static_cast<int>(names.size()));
        } else if (o.forged != "noproperty") {
            XChangeProperty(gDisplay, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(targets.data()), static_cast<int>(targets.size()));
        }
        reply.property = property;
    } else if (auto it = offer->second.data.find(request.target);
               it != offer->second.data.end() && offer->second.chunk > 0) {
        Transfer &transfer = gTransfers[{request.requestor, property}];
        transfer = Transfer{request.target, it->second, 0, offer->second.chunk, offer->second.stallAfter, 0, false};
        XSelectInput(gDisplay, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(it->second.size());
        XChangeProperty(gDisplay, request.requestor, property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&size), 1);
        reply.property = property;
    } else if (it != offer->second.data.end()) {
        XChangeProperty(gDisplay, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(it->second.data()), static_cast<int>(it->second.size()));
        reply.property = property;
    }
    XSendEvent(gDisplay, request.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
    XFlush(gDisplay);
}

// The requestor took the last value: the next chunk, the empty end, or
// silence for a stalling owner.
void nextChunk(const XPropertyEvent &event)
{
    auto found = gTransfers.find({event.window, event.atom});
    if (event.state != PropertyDelete || found == gTransfers.end())
        return;
    Transfer &transfer = found->second;
    if (transfer.ended) {
        gTransfers.erase(found);
        return;
    }
    if (transfer.stallAfter > 0 && transfer.sent >= transfer.stallAfter)
        return;
    const size_t n = std::min(transfer.chunk, transfer.bytes.size() - transfer.offset);
    XChangeProperty(gDisplay, event.window, event.atom, transfer.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(transfer.bytes.data() + transfer.offset),
                    static_cast<int>(n));
    transfer.offset += n;
    ++transfer.sent;
    transfer.ended = n == 0;
    XFlush(gDisplay);
}

void pump()
{
    while (XPending(gDisplay) > 0) {
        XEvent event;
        XNextEvent(gDisplay, &event);
        if (event.type == SelectionRequest)
            serve(event.xselectionrequest);
        else if (event.type == PropertyNotify)
            nextChunk(event.xproperty);
        else if (event.type == SelectionClear)
            gOffers.erase(event.xselectionclear.selection);
    }
}

void waitMapped(Window window)
{
    for (int i = 0; i < 500; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(gDisplay, window, &attributes) && attributes.map_state == IsViewable)
            return;
        pump();
        usleep(2000);
    }
}

std::string command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "window") {
        std::string id, title, klass, type;
        long pid = 0;
        int x = 0, y = 0, w = 0, h = 0;
        if (!(in >> id >> title >> klass >> pid >> type >> x >> y >> w >> h))
            return "error usage";
        const Window window = XCreateSimpleWindow(gDisplay, DefaultRootWindow(gDisplay), x, y, w, h, 0, 0, 0xFFFFFF);
        const std::string name = words(title);
        XChangeProperty(gDisplay, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(name.data()), static_cast<int>(name.size()));
        XStoreName(gDisplay, window, name.c_str());
        std::string klassName = words(klass);
        std::string instance = "fixture";
        XClassHint hint{instance.data(), klassName.data()};
        XSetClassHint(gDisplay, window, &hint);
        XChangeProperty(gDisplay, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&pid), 1);
        if (type != "normal") {
            long kind = static_cast<long>(
                atom(type == "dock" ? "_NET_WM_WINDOW_TYPE_DOCK" : "_NET_WM_WINDOW_TYPE_DESKTOP"));
            XChangeProperty(gDisplay, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(&kind), 1);
        }
        XMapRaised(gDisplay, window);
        XSync(gDisplay, False);
        waitMapped(window);
        gWindows[id] = window;
        return "ok";
    }
    if (verb == "raise") {
        std::string id;
        in >> id;
        if (!gWindows.count(id))
            return "error no window";
        XRaiseWindow(gDisplay, gWindows[id]);
        XSync(gDisplay, False);
        return "ok";
    }
    if (verb == "stacking") {
        std::vector<long> ids;
        std::string id;
        while (in >> id) {
            if (!gWindows.count(id))
                return "error no window";
            ids.push_back(static_cast<long>(gWindows[id]));
        }
        XChangeProperty(gDisplay, DefaultRootWindow(gDisplay), atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char *>(ids.data()), static_cast<int>(ids.size()));
        XSync(gDisplay, False);
        return "ok";
    }
    if (verb == "own" || verb == "stall" || verb == "incr" || verb == "many" || verb == "forge") {
        std::string selection;
        in >> selection;
        Offer offer;
        offer.stall = verb == "stall";
        if (verb == "incr" && (!(in >> offer.chunk >> offer.stallAfter) || offer.chunk == 0))
            return "error usage";
        if (verb == "many" && !(in >> offer.fillers))
            return "error usage";
        if (verb == "forge" && (!(in >> offer.forged) ||
                                (offer.forged != "badatoms" && offer.forged != "string" && offer.forged != "noproperty")))
            return "error usage";
        std::string pair;
        while (in >> pair) {
            const size_t eq = pair.find('=');
            if (eq == std::string::npos)
                return "error usage";
            std::ifstream file(pair.substr(eq + 1), std::ios::binary);
            if (!file)
                return "error no file";
            std::ostringstream bytes;
            bytes << file.rdbuf();
            offer.data[atom(pair.substr(0, eq).c_str())] = bytes.str();
        }
        const Atom name = atom(selection.c_str());
        XSetSelectionOwner(gDisplay, name, gOwnerWindow, CurrentTime);
        XSync(gDisplay, False);
        if (XGetSelectionOwner(gDisplay, name) != gOwnerWindow)
            return "error not owner";
        gOffers[name] = std::move(offer);
        return "ok";
    }
    if (verb == "move") {
        int x = 0, y = 0;
        in >> x >> y;
        XTestFakeMotionEvent(gDisplay, -1, x, y, CurrentTime);
        XSync(gDisplay, False);
        return "ok";
    }
    if (verb == "press" || verb == "release") {
        XTestFakeButtonEvent(gDisplay, 1, verb == "press", CurrentTime);
        XSync(gDisplay, False);
        return "ok";
    }
    return "error unknown";
}

} // namespace

int main()
{
    gDisplay = XOpenDisplay(nullptr);
    if (!gDisplay) {
        std::printf("error no display\n");
        return 1;
    }
    gOwnerWindow = XCreateSimpleWindow(gDisplay, DefaultRootWindow(gDisplay), -10, -10, 1, 1, 0, 0, 0);
    std::string pending;
    for (;;) {
        pump();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(gDisplay), POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0)
            continue;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "quit") {
                    XCloseDisplay(gDisplay);
                    return 0;
                }
                std::printf("%s\n", command(line).c_str());
                std::fflush(stdout);
            }
        }
    }
    XCloseDisplay(gDisplay);
    return 0;
}
