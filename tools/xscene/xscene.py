#!/usr/bin/python3
"""xscene: scenes, clipboard and an input probe on an X display, for the
desktop driver's tests and benchmarks.

  xscene.py probe            a full-screen window that logs key presses and
                             releases (keysym, text), buttons and motion as
                             JSON lines on standard output
  xscene.py scene NAME [N] [--stepped]
                             draws N frames (default 100) of "moving window",
                             "text scroll", "noise" or "video" with its own
                             cursor, one JSON line per frame with the damaged
                             boxes, a frame every 40 ms; stepped, each frame
                             waits for a line on standard input (a
                             recorder's go-ahead) instead
  xscene.py show [N] [--pointer]
                             a full-screen window with the "moving window"
                             scene for N frames (default 250, 40 ms each)
                             that logs key presses, buttons and motion as
                             probe does and writes the typed text into the
                             picture (with --pointer also a mark where the
                             pointer moved to); stays until killed
  xscene.py shot FILE        saves the screen (the root window) as PNG and
                             prints {"event":"shot","width":..,"height":..}
  xscene.py move X Y         moves the pointer to X,Y, as any client of the
                             display may, and prints {"event":"moved",...}
  xscene.py hold TEXT        owns CLIPBOARD with TEXT until killed
  xscene.py hold-image       owns CLIPBOARD with a PNG picture and no text
  xscene.py read [TIMEOUT]   prints CLIPBOARD as UTF-8 (exit 1 when none)

Every mode prints {"event":"ready"} once it is set up, and runs on $DISPLAY.
A display that turns the client away (no cookie of its authority) prints
{"event":"refused","reason":...} and exits with status 3.
"""
import json
import random
import select
import sys
import time

from Xlib import X, Xatom, display, error, XK


def emit(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def input_window(d):
    """A full-screen window with the input focus that hears every key,
    button and motion."""
    screen = d.screen()
    w = screen.root.create_window(
        0, 0, screen.width_in_pixels, screen.height_in_pixels, 0, screen.root_depth,
        X.InputOutput, X.CopyFromParent, background_pixel=screen.black_pixel,
        override_redirect=True,
        event_mask=X.KeyPressMask | X.KeyReleaseMask | X.ButtonPressMask | X.ButtonReleaseMask |
        X.PointerMotionMask | X.ExposureMask)
    w.map()
    d.sync()
    w.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    return w


def log_input(d, ev):
    """Emits one input event as a JSON line; the key's event, else None."""
    if ev.type == X.MappingNotify:
        # setxkbmap and friends: read the keys again.
        d.refresh_keyboard_mapping(ev)
    elif ev.type in (X.KeyPress, X.KeyRelease):
        shift = 1 if ev.state & X.ShiftMask else 0
        level3 = 2 if ev.state & 0x80 else 0
        sym = d.keycode_to_keysym(ev.detail, shift + level3)
        if not sym:
            sym = d.keycode_to_keysym(ev.detail, 0)
        text = XK.keysym_to_string(sym) or ""
        if sym and sym < 0x100:
            text = chr(sym)
        elif sym and (sym & 0xff000000) == 0x01000000:
            text = chr(sym & 0xffffff)
        emit("key", down=ev.type == X.KeyPress, keysym=sym, text=text)
        return {"down": ev.type == X.KeyPress, "keysym": sym, "text": text}
    elif ev.type in (X.ButtonPress, X.ButtonRelease):
        emit("button", down=ev.type == X.ButtonPress, button=ev.detail, x=ev.root_x, y=ev.root_y)
    elif ev.type == X.MotionNotify:
        emit("motion", x=ev.root_x, y=ev.root_y)
    return None


def probe(d):
    input_window(d)
    emit("ready")
    while True:
        log_input(d, d.next_event())


def show(d, frames, mark_pointer=False):
    """The main job's desktop: a title, a window moving across a band and
    what was typed, drawn in a full-screen window that logs input; a mark
    follows the pointer when asked, so a motion shows in the picture."""
    screen = d.screen()
    w = input_window(d)
    width, height = screen.width_in_pixels, screen.height_in_pixels
    gc = w.create_gc(foreground=screen.white_pixel, background=screen.black_pixel)
    typed = ""
    mark = None

    def paint_mark(x, y):
        nonlocal mark
        if mark:
            gc.change(foreground=0x102030)
            w.fill_rectangle(gc, mark[0], mark[1], 8, 8)
        mark = (x, y)
        gc.change(foreground=0x40ff40)
        w.fill_rectangle(gc, x, y, 8, 8)

    def paint_static():
        gc.change(foreground=0x102030)
        w.fill_rectangle(gc, 0, 0, width, height)
        gc.change(foreground=0xffffff)
        w.draw_text(gc, 20, 40, b"Qel Ondurix remote-access demo: this screen is the session's desktop")
        paint_typed()

    def paint_typed():
        gc.change(foreground=0x000000)
        w.fill_rectangle(gc, 20, 300, width - 40, 40)
        gc.change(foreground=0xffd040)
        w.draw_text(gc, 30, 325, ("typed: " + typed).encode("latin-1", "replace"))

    paint_static()
    d.sync()
    emit("ready")
    frame = 0
    next_frame = time.monotonic()
    while True:
        wait = next_frame - time.monotonic() if frame < frames else None
        if not d.pending_events():
            ready, _, _ = select.select([d], [], [], max(0.0, wait) if wait is not None else None)
        while d.pending_events():
            ev = d.next_event()
            if ev.type == X.Expose and ev.count == 0:
                paint_static()
            key = log_input(d, ev)
            if mark_pointer and ev.type == X.MotionNotify:
                paint_mark(ev.event_x, ev.event_y)
            if key and key["down"] and key["text"] and len(key["text"]) == 1 and key["text"].isprintable():
                typed = (typed + key["text"])[-100:]
                paint_typed()
        if frame < frames and time.monotonic() >= next_frame:
            x = (frame * 8) % max(1, width - 100)
            gc.change(foreground=0x202020)
            w.fill_rectangle(gc, 0, 100, width, 80)
            gc.change(foreground=0x3060c0)
            w.fill_rectangle(gc, x, 100, 100, 80)
            emit("frame", index=frame, boxes=[[0, 100, width, 80]])
            frame += 1
            next_frame += 0.04
            if frame == frames:
                emit("still")
        d.flush()


def shot(d, path):
    """The X server's own picture of its screen, as PNG."""
    from PIL import Image
    screen = d.screen()
    width, height = screen.width_in_pixels, screen.height_in_pixels
    image = screen.root.get_image(0, 0, width, height, X.ZPixmap, 0xffffffff)
    if screen.root_depth not in (24, 32) or len(image.data) < width * height * 4:
        sys.stderr.write("xscene: a %d-bit screen is not supported\n" % screen.root_depth)
        return 1
    Image.frombytes("RGB", (width, height), bytes(image.data), "raw", "BGRX").save(path)
    emit("shot", width=width, height=height)
    return 0


def move(d, x, y):
    """What a stranger on an open display does first: takes the pointer."""
    d.screen().root.warp_pointer(x, y)
    d.sync()
    emit("moved", x=x, y=y)
    return 0


def video_frames(width, height, count):
    """Pictures of a moving gradient with a grain that differs in every
    frame, as raw BGRX rows: what a playing video hands the screen."""
    from PIL import Image, ImageChops
    rng = random.Random(2)
    base = Image.linear_gradient("L").resize((width * 2, height))
    out = []
    for i in range(count):
        shift = (i * width) // count
        red = base.crop((shift, 0, shift + width, height))
        green = red.transpose(Image.Transpose.FLIP_TOP_BOTTOM)
        grain = Image.effect_noise((width, height), 24 + rng.randrange(8))
        blue = ImageChops.add(red.transpose(Image.Transpose.FLIP_LEFT_RIGHT), grain, 2.0)
        pixels = Image.merge("RGBX", (red, green, blue, Image.new("L", (width, height))))
        out.append(pixels.tobytes("raw", "BGRX"))
    return out


def put_rows(root, gc, x, y, width, height, data):
    """PutImage in bands that fit a core request."""
    band = max(1, 200000 // (width * 4))
    for top in range(0, height, band):
        rows = min(band, height - top)
        root.put_image(gc, x, y + top, width, rows, X.ZPixmap, 24, 0,
                       data[top * width * 4:(top + rows) * width * 4])


def scene(d, name, frames, stepped=False):
    screen = d.screen()
    root = screen.root
    width, height = screen.width_in_pixels, screen.height_in_pixels
    gc = root.create_gc(foreground=screen.white_pixel, background=screen.black_pixel)
    rng = random.Random(1)
    # Its own cursor: a font glyph that differs from the default arrow.
    font = d.open_font("cursor")
    root.change_attributes(cursor=font.create_glyph_cursor(font, 150, 151, (0, 0, 0), (65535, 65535, 65535)))
    if name == "video":
        vw, vh = min(640, width), min(360, height)
        vx, vy = (width - vw) // 2, (height - vh) // 2
        pictures = video_frames(vw, vh, 25)
    emit("ready")
    next_frame = time.monotonic()
    for frame in range(frames):
        if stepped and not sys.stdin.readline():
            return
        boxes = []
        if name == "moving window":
            x = (frame * 8) % max(1, width - 100)
            gc.change(foreground=0x202020)
            root.fill_rectangle(gc, 0, 100, width, 80)
            gc.change(foreground=0x3060c0)
            root.fill_rectangle(gc, x, 100, 100, 80)
            boxes.append([0, 100, width, 80])
        elif name == "text scroll":
            root.copy_area(gc, root, 0, 20, width, height - 20, 0, 0)
            gc.change(foreground=0x000000)
            root.fill_rectangle(gc, 0, height - 20, width, 20)
            gc.change(foreground=0xffffff)
            root.draw_text(gc, 4, height - 6, ("line %d of the scrolling text" % frame).encode())
            boxes.append([0, 0, width, height])
        elif name == "video":
            put_rows(root, gc, vx, vy, vw, vh, pictures[frame % len(pictures)])
            boxes.append([vx, vy, vw, vh])
        else:
            for _ in range(20):
                x, y = rng.randrange(width - 16), rng.randrange(height - 16)
                gc.change(foreground=rng.randrange(0x1000000))
                root.fill_rectangle(gc, x, y, 16, 16)
                boxes.append([x, y, 16, 16])
        d.sync()
        emit("frame", index=frame, boxes=boxes)
        if not stepped:
            next_frame += 0.04
            time.sleep(max(0.0, next_frame - time.monotonic()))


# A 1 x 1 PNG: the picture an image copy offers instead of text.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                    "0000000d49444154789c63f8cfc0f01f00050001ff89993d1d0000000049454e44ae426082")


def hold(d, text):
    """Owns CLIPBOARD; text None offers only an image/png picture."""
    screen = d.screen()
    w = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
    clipboard = d.intern_atom("CLIPBOARD")
    targets = d.intern_atom("TARGETS")
    utf8 = d.intern_atom("UTF8_STRING")
    png = d.intern_atom("image/png")
    w.set_selection_owner(clipboard, X.CurrentTime)
    d.sync()
    emit("ready")
    offered = [targets, png] if text is None else [targets, utf8, Xatom.STRING]
    data = PNG if text is None else text.encode("utf-8")
    while True:
        ev = d.next_event()
        if ev.type == X.SelectionRequest:
            prop = ev.property or ev.target
            if ev.target == targets:
                ev.requestor.change_property(prop, Xatom.ATOM, 32, offered)
            elif ev.target in offered:
                ev.requestor.change_property(prop, ev.target, 8, data)
            else:
                prop = X.NONE
            from Xlib.protocol import event
            reply = event.SelectionNotify(time=ev.time, requestor=ev.requestor, selection=ev.selection,
                                          target=ev.target, property=prop)
            ev.requestor.send_event(reply)
            d.flush()
        elif ev.type == X.SelectionClear:
            return


def read(d, timeout):
    screen = d.screen()
    w = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
    clipboard = d.intern_atom("CLIPBOARD")
    utf8 = d.intern_atom("UTF8_STRING")
    prop = d.intern_atom("XSCENE")
    emit("ready")
    w.convert_selection(clipboard, utf8, prop, X.CurrentTime)
    d.flush()
    end = time.time() + timeout
    while time.time() < end:
        if not d.pending_events():
            select.select([d], [], [], max(0, end - time.time()))
            continue
        ev = d.next_event()
        if ev.type == X.SelectionNotify:
            if ev.property == X.NONE:
                return 1
            value = w.get_full_property(prop, X.AnyPropertyType)
            emit("clipboard", text=value.value.decode("utf-8", "replace") if value else "")
            return 0
    return 1


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        d = display.Display()
    except error.DisplayConnectionError as e:
        emit("refused", reason=str(e).strip())
        return 3
    mode = argv[1]
    if mode == "probe":
        probe(d)
    elif mode == "scene" and len(argv) >= 3:
        stepped = "--stepped" in argv[3:]
        rest = [a for a in argv[3:] if a != "--stepped"]
        scene(d, argv[2], int(rest[0]) if rest else 100, stepped)
    elif mode == "show":
        rest = [a for a in argv[2:] if a != "--pointer"]
        show(d, int(rest[0]) if rest else 250, "--pointer" in argv[2:])
    elif mode == "shot" and len(argv) == 3:
        return shot(d, argv[2])
    elif mode == "move" and len(argv) == 4:
        return move(d, int(argv[2]), int(argv[3]))
    elif mode == "hold" and len(argv) >= 3:
        hold(d, argv[2])
    elif mode == "hold-image":
        hold(d, None)
    elif mode == "read":
        return read(d, float(argv[2]) if len(argv) > 2 else 2.0)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
