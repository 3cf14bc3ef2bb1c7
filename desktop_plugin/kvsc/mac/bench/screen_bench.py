#!/usr/bin/python3
"""screen_bench: the screen server (kvsc_serve over the X11 driver) next to
TigerVNC's scraping server (X0tigervnc) on private Xvfbs, with the same
xscene scenes, each viewed by our decoder (kvsc_view, which decodes every
rectangle in full). Each server's run of a scene has a fresh Xvfb of its
own, on which the scene starts, so that all see the same pictures.

  screen_bench.py --build DIR [--baseline DIR] [--sizes 1920x1080,1280x800]
                  [--seconds 10] [--warm 2] [--rounds 1]
                  [--scenes "moving window,..."] [--perf DIR] [--json PATH]

Per size and scene, and for each server in turn (in a round the servers
alternate, so both see the same load), the viewer runs for warm + seconds;
only the last `seconds` are counted: updates a second, the server's CPU
milliseconds a second and per update (utime + stime of its process), bytes
per update, the pixels decoded per update beside the pixels an update
changed in the picture (and their ratio: what was encoded for each pixel
that changed), the server's peak resident memory, and the ratios ours /
TigerVNC. The scenes "key echo" and "pointer" measure instead the time
from a key press (a pointer move) the viewer sends to its echo, on a still
desktop that draws each typed key (a mark where the pointer moved to): for
a key, the first picture in which the typed line is as it stays ("whole";
the first picture of any kind after the key beside it), for the pointer
the first picture or cursor position after the move. --baseline adds the screen server of another build ("ours
before", the viewer stays this build's), run beside the others in each
round, and the ratios ours / ours before. With several rounds every figure is the median, with the range.
With --perf, the screen server is sampled by perf during the counted
stretch and its top symbols are written to DIR/<size>-<scene>.txt.

Needs Xvfb, X0tigervnc (scripts/deps/kvsc-bench.txt), python3-xlib and
python3-pil for the scenes, and linux-perf for --perf. A Release build
gives the only figures worth quoting.
"""
import argparse
import json
import os
import random
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
XSCENE = os.path.join(HERE, "..", "..", "..", "..", "tools", "xscene", "xscene.py")
SCENES = ["moving window", "text scroll", "noise", "video"]
TICK = os.sysconf("SC_CLK_TCK")


def read_line(proc, deadline):
    """One line of proc's standard output, or None past the deadline."""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if ready:
            line = proc.stdout.readline()
            return line.decode() if line else None
    return None


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class xvfb:
    def __init__(self, size):
        read, write = os.pipe()
        # A display number far from the low ones that the machine's other X
        # servers (and the clean-ups of their tests) take and free.
        self.proc = subprocess.Popen(["Xvfb", ":%d" % random.randint(300, 899), "-displayfd", str(write),
                                      "-screen", "0", size + "x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=[write],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        ready, _, _ = select.select([read], [], [], 10)
        number = os.read(read, 32).decode().strip() if ready else ""
        os.close(read)
        if not number:
            stop(self.proc)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        stop(self.proc)


class screen:
    """A fresh Xvfb with an xscene on it (its frame lines drained, as left
    unread they would stop it). python-xlib connects through the socket
    file, which other X servers and their clean-ups on the machine may
    take away or replace meanwhile: then it starts again on a new one."""

    def __init__(self, size, env, tmp, argv):
        err = os.path.join(tmp, "scene.err")
        for _ in range(5):
            try:
                self.x = xvfb(size)
            except RuntimeError:
                continue  # the display number was taken: another one
            self.env = dict(env, DISPLAY=self.x.display)
            err = os.path.join(tmp, "scene.err")
            self.scene = subprocess.Popen(["/usr/bin/python3", XSCENE] + argv, env=self.env,
                                          stdout=subprocess.PIPE, stderr=open(err, "w"))
            if read_line(self.scene, time.monotonic() + 30) is not None:
                self.drain = subprocess.Popen(["cat"], stdin=self.scene.stdout, stdout=subprocess.DEVNULL)
                return
            stop(self.scene)
            self.x.close()
        raise RuntimeError("xscene did not start: " + open(err).read())

    def close(self):
        stop(self.scene)
        stop(self.drain)
        self.x.close()


def start_ours(args, env, tmp, build):
    proc = subprocess.Popen([os.path.join(build, "tools/kvsc_serve/kvsc_serve"), "--transport", "tcp",
                             "--port", "0", "--driver", "x11", "--set", "control_keyboard=1", "--set", "control_mouse=1",
                             "--log", os.path.join(tmp, "serve.log")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        line = read_line(proc, deadline)
        if line is None:
            stop(proc)
            raise RuntimeError("kvsc_serve did not listen")
        event = json.loads(line)
        if event.get("event") == "listening":
            return proc, int(event["port"])


def start_tigervnc(args, env, tmp, build):
    port = free_port()
    proc = subprocess.Popen(["X0tigervnc", "-display", env["DISPLAY"], "-rfbport", str(port),
                             "-SecurityTypes", "None", "-localhost", "-AlwaysShared"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port, time.monotonic() + 10):
        stop(proc)
        raise RuntimeError("X0tigervnc did not listen")
    return proc, port


def measure(args, env, tmp, server, perf_out):
    start = start_tigervnc if server == "tigervnc" else start_ours
    proc, port = start(args, env, tmp, args.baseline if server == "before" else args.build)
    trace = os.path.join(tmp, "trace.jsonl")
    total = args.warm + args.seconds
    viewer = subprocess.Popen([os.path.join(args.build, "tools/kvsc_view/kvsc_view"), "--connect",
                               "127.0.0.1:%d" % port, "--preset", "ZRLE_24", "--trace", trace,
                               "--max-seconds", str(total + 1), "--quiet-ms", "100000",
                               "--log", os.path.join(tmp, "view.log")],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        time.sleep(args.warm)
        t0, c0 = time.monotonic(), cpu_ticks(proc.pid)
        perf = None
        if perf_out:
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-o", perf_out + ".data",
                                     "-p", str(proc.pid), "--", "sleep", str(args.seconds)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(args.seconds)
        t1, c1 = time.monotonic(), cpu_ticks(proc.pid)
        rss = peak_rss_kib(proc.pid)
        if perf:
            perf.wait(30)
        viewer.wait(total + 15)
        summary = viewer.stdout.read().decode().strip().splitlines()
    finally:
        stop(viewer)
        stop(proc)
    if perf_out:
        report = subprocess.run(["perf", "report", "--stdio", "--no-children", "-i", perf_out + ".data",
                                 "--sort", "dso,symbol", "--percent-limit", "1", "-g", "none"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        with open(perf_out, "wb") as f:
            f.write(report.stdout)
        os.unlink(perf_out + ".data")
    lines = [json.loads(l) for l in open(trace)]
    inside = [l for l in lines if t0 * 1000 <= l["ms"] <= t1 * 1000]
    before = [l for l in lines if l["ms"] < t0 * 1000]
    base = before[-1] if before else {"bytes": 0, "pixels": 0}
    n = len(inside)
    cpu_ms = (c1 - c0) * 1000.0 / TICK
    result = {"updates_per_s": n / (t1 - t0), "cpu_ms_per_s": cpu_ms / (t1 - t0), "cpu_ms_per_update": None,
              "bytes_per_update": None, "pixels_per_update": None, "changed_per_update": None,
              "encoded_per_changed": None, "peak_rss_mib": rss / 1024.0,
              "viewer": json.loads(summary[-1]) if summary else None}
    if n:
        result["cpu_ms_per_update"] = cpu_ms / n
        result["bytes_per_update"] = (inside[-1]["bytes"] - base["bytes"]) / n
        result["pixels_per_update"] = (inside[-1]["pixels"] - base["pixels"]) / n
        changed = sum(l.get("changed", 0) for l in inside)
        result["changed_per_update"] = changed / n
        if changed:
            result["encoded_per_changed"] = (inside[-1]["pixels"] - base["pixels"]) / changed
    return result


# The echo scenes: the script line of the i-th input, the prefix that marks
# it in the viewer's trace, xscene show's arguments, and the box whose picture
# tells the echo whole (xscene show's typed line; None: the first picture).
ECHOES = {
    "key echo": (lambda i: "key 6 0x41 0 0x61\nkey 7 0x41 0 0x61\n", "key 6", ["0"], "typed"),
    # The same on a desktop that keeps changing (a window moving along a band
    # 25 times a second), where captures follow each other at their minimum
    # interval.
    "key echo busy": (lambda i: "key 6 0x41 0 0x61\nkey 7 0x41 0 0x61\n", "key 6", ["100000"], "typed"),
    "pointer": (lambda i: "mouse 5 %d %d 0\n" % (200 + 40 * (i % 20), 400 + 40 * (i % 2)), "mouse 5", ["0", "--pointer"],
                None),
}


def whole_echoes(sent, frames):
    """For each input, the wait until the first picture whose watched box is
    as it stays until the next input (the typed line with the new key)."""
    waits = []
    for i, p in enumerate(sent):
        end = sent[i + 1] if i + 1 < len(sent) else float("inf")
        after = [f for f in frames if p <= f["ms"] < end]
        if not after:
            continue
        settled = after[-1].get("watch")
        first = next(f for f in after if f.get("watch") == settled)
        waits.append(first["ms"] - p)
    return waits


def measure_echo(args, env, tmp, server, name, size, count=20):
    """An echo: from an input the viewer sends to the first picture (or
    cursor position) after it, on a still desktop that draws each typed key
    and, for the pointer, a mark where the pointer moved to (xscene show)."""
    line, prefix, _, watched = ECHOES[name]
    start = start_tigervnc if server == "tigervnc" else start_ours
    proc, port = start(args, env, tmp, args.baseline if server == "before" else args.build)
    trace, script = os.path.join(tmp, "trace.jsonl"), os.path.join(tmp, "script")
    with open(script, "w") as f:
        f.write("wait 1500\n" + "".join(line(i) + "wait 250\n" for i in range(count)))
    argv = [os.path.join(args.build, "tools/kvsc_view/kvsc_view"), "--connect", "127.0.0.1:%d" % port, "--preset",
            "ZRLE_24", "--trace", trace, "--script", script, "--quiet-ms", "1000", "--max-seconds", "30", "--log",
            os.path.join(tmp, "view.log")]
    if watched:
        # xscene show's typed line: 20, 300 and 40 rows high, 20 short of each side.
        width = int(size.split("x")[0])
        argv += ["--watch", "20,300,%d,40" % (width - 40)]
    try:
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    finally:
        stop(proc)
    lines = [json.loads(l) for l in open(trace)]
    sent = [l["ms"] for l in lines if l.get("input", "").startswith(prefix)]
    frames = [l for l in lines if "input" not in l]
    times = [f["ms"] for f in frames]
    first = [min(f for f in times if f >= p) - p for p in sent if any(f >= p for f in times)]
    waits = whole_echoes(sent, frames) if watched else first
    return {"echo_ms": statistics.median(waits) if waits else None, "first_ms": statistics.median(first) if first
            else None, "echoed": len(waits), "sent": len(sent)}


def run_echo(args, env, tmp, name, servers, size):
    on = screen(size, env, tmp, ["show"] + ECHOES[name][2])
    try:
        return {server: measure_echo(args, on.env, tmp, server, name, size) for server in servers}
    finally:
        on.close()


def run_scene(args, env, tmp, name, servers, perf_dir, size):
    out = {}
    for server in servers:
        # Each server sees the scene from its first frame on a screen of its
        # own: the noise and the scrolled text pile up on what was drawn
        # before, so a later run on a shared screen would encode more.
        # Enough frames for the run; the scene is killed after.
        frames = int((args.warm + args.seconds + 15) * 25)
        on = screen(size, env, tmp, ["scene", name, str(frames)])
        try:
            perf_out = None
            if perf_dir and server == "ours":
                perf_out = os.path.join(perf_dir, "%s-%s.txt" % (size, name.replace(" ", "_")))
            out[server] = measure(args, on.env, tmp, server, perf_out)
        finally:
            on.close()
    return out


def med(values):
    values = [v for v in values if v is not None]
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)


def fmt(triple, digits=1, rounds=1):
    m, lo, hi = triple
    if m is None:
        return "-"
    text = "%.*f" % (digits, m)
    if rounds > 1:
        text += " (%.*f-%.*f)" % (digits, lo, digits, hi)
    return text


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--sizes", default="1920x1080,1280x800")
    p.add_argument("--scenes", default=",".join(SCENES + list(ECHOES)))
    p.add_argument("--servers", default="ours,tigervnc")
    p.add_argument("--baseline")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--warm", type=float, default=2)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--perf")
    p.add_argument("--json")
    args = p.parse_args()
    servers = args.servers.split(",")
    if args.baseline and "before" not in servers:
        servers.insert(1, "before")
    results = {}
    with tempfile.TemporaryDirectory(prefix="screen-bench-") as tmp:
        if args.perf:
            os.makedirs(args.perf, exist_ok=True)
        for size in args.sizes.split(","):
            env = dict(os.environ, QEL_SYSTEM_ROOT=tmp, HOME=tmp)
            for r in range(args.rounds):
                    for name in args.scenes.split(","):
                        # The order of the servers turns every round.
                        order = servers if r % 2 == 0 else servers[::-1]
                        perf = args.perf if r == args.rounds - 1 else None
                        if name in ECHOES:
                            got = run_echo(args, env, tmp, name, order, size)
                        else:
                            got = run_scene(args, env, tmp, name, order, perf, size)
                        for server, value in got.items():
                            results.setdefault(size, {}).setdefault(name, {}).setdefault(server, []).append(value)
                        sys.stderr.write("%s %s round %d: %s\n" % (size, name, r + 1, json.dumps(
                            {s: {k: v for k, v in got[s].items() if k != "viewer"} for s in got})))
    load = os.getloadavg()
    print("load average at the end: %.1f %.1f %.1f on %d cores; %d round(s) of %gs each" % (
        load[0], load[1], load[2], os.cpu_count(), args.rounds, args.seconds))
    keys = [("updates_per_s", "updates/s", 1), ("cpu_ms_per_s", "CPU ms/s", 1),
            ("cpu_ms_per_update", "CPU ms/update", 2), ("bytes_per_update", "bytes/update", 0),
            ("pixels_per_update", "pixels encoded/update", 0), ("changed_per_update", "pixels changed/update", 0),
            ("encoded_per_changed", "encoded/changed", 2), ("peak_rss_mib", "peak RSS MiB", 1)]
    names = {"ours": "ours", "before": "ours before", "tigervnc": "TigerVNC"}
    for size, scenes in results.items():
        scenes = dict(scenes)
        for name in ECHOES:
            echo = scenes.pop(name, None)
            if not echo:
                continue
            print("\n%s %s ms (median of the inputs; rounds: median, range): %s" % (size, name, ", ".join(
                "%s %s" % (names[s], fmt(med([v["echo_ms"] for v in echo[s]]), 2, args.rounds))
                for s in servers)))
            if ECHOES[name][3]:
                print("%s first picture after the input, ms: %s" % (name, ", ".join(
                    "%s %s" % (names[s], fmt(med([v["first_ms"] for v in echo[s]]), 2, args.rounds))
                    for s in servers)))
            # Ratios round by round, each against the run beside it.
            for a, b in (("ours", "tigervnc"), ("before", "tigervnc"), ("ours", "before")):
                if a in echo and b in echo:
                    ratios = [x["echo_ms"] / y["echo_ms"] for x, y in zip(echo[a], echo[b])
                              if x["echo_ms"] is not None and y["echo_ms"]]
                    print("%s %s / %s: %s" % (name, names[a], names[b], fmt(med(ratios), 2, args.rounds)))
        if not scenes:
            continue
        print("\n| %s | server | %s |" % (size, " | ".join(label for _, label, _ in keys)))
        print("|" + "---|" * (len(keys) + 2))
        for name, by_server in scenes.items():
            for server in servers:
                cells = [fmt(med([v[key] for v in by_server[server]]), digits, args.rounds) for key, _, digits in keys]
                print("| %s | %s | %s |" % (name, names[server], " | ".join(cells)))
            # Ratios taken round by round, each against the run beside it.
            for a, b in (("ours", "tigervnc"), ("before", "tigervnc"), ("ours", "before")):
                if a not in by_server or b not in by_server:
                    continue
                cells = []
                for key, _, _ in keys:
                    ratios = [x[key] / y[key] for x, y in zip(by_server[a], by_server[b])
                              if x[key] is not None and y[key]]
                    cells.append(fmt(med(ratios), 2, args.rounds))
                print("| %s | %s / %s | %s |" % (name, names[a], names[b], " | ".join(cells)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
