"""The server's side of the computer's on-demand port, for the stand-in relay.

A standard-input line "on_demand PORT WORD [knob ...]" dials
127.0.0.1:PORT and plays the TLS server (the computer is the TLS client)
with the certificate of the scenario key "on_demand": {"cert", "key",
"wrong_cert", "wrong_key"}. After the handshake it reads the computer's
"hello", sends WORD as a framed packet and logs every answer and the close,
each with the milliseconds since the dial (events "on-demand-*", with the
connection's number). Knobs:

  wrong      the certificate nobody pins ("wrong_cert")
  plain      no TLS: the framed packet in plain text
  close      connect and close at once
  silent     connect, send nothing, wait for the computer to close
  count=N    N connections at once
"""
import socket
import ssl
import threading
import time

import mirn_wire as w

_number = [0]
_lock = threading.Lock()


def _next():
    with _lock:
        _number[0] += 1
        return _number[0]


def _run(scenario, log, port, word, knobs):
    n = _next()
    start = time.monotonic()

    def ms():
        return int((time.monotonic() - start) * 1000)

    spec = scenario.get("on_demand", {})
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    except OSError as e:
        log(event="on-demand-error", n=n, text=str(e), ms=ms())
        return
    log(event="on-demand-connected", n=n, word=word, knobs=sorted(knobs), ms=ms())
    try:
        if "close" in knobs:
            sock.close()
            log(event="on-demand-closed", n=n, by="relay", ms=ms())
            return
        if "silent" in knobs:
            while sock.recv(4096):
                pass
            log(event="on-demand-closed", n=n, by="computer", ms=ms())
            return
        packet = w.packetize(w.Packet().push_string(word).bytes())
        if "plain" in knobs:
            sock.sendall(packet)
            got = b""
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                got += chunk
            log(event="on-demand-closed", n=n, by="computer", plain_bytes=len(got), ms=ms())
            return
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if "wrong" in knobs:
            ctx.load_cert_chain(spec["wrong_cert"], spec["wrong_key"])
        else:
            ctx.load_cert_chain(spec["cert"], spec["key"])
        try:
            tls = ctx.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log(event="on-demand-tls-error", n=n, text=str(e), ms=ms())
            return
        log(event="on-demand-tls", n=n, version=tls.version(), ms=ms())
        buf = b""
        while len(buf) < 5:
            chunk = tls.recv(4096)
            if not chunk:
                break
            buf += chunk
        log(event="on-demand-hello", n=n, text=buf[:5].decode("latin-1"), ms=ms())
        buf = buf[5:]
        tls.sendall(packet)
        while True:
            got = w.take_packet(buf)
            if got is not None:
                body, buf = got
                answer = w.Packet(body).pop_string()
                log(event="on-demand-answer", n=n, answer=answer, ms=ms())
                continue
            try:
                chunk = tls.recv(4096)
            except (ssl.SSLError, OSError):
                chunk = b""
            if not chunk:
                break
            buf += chunk
        log(event="on-demand-closed", n=n, by="computer", ms=ms())
    except (OSError, ssl.SSLError, w.ParseError) as e:
        log(event="on-demand-error", n=n, text=str(e), ms=ms())
    finally:
        sock.close()


def command(scenario, log, words):
    """words: PORT WORD [knob ...]; runs the dials on their own threads."""
    port, word, knobs = int(words[0]), words[1], set(words[2:])
    count = 1
    for k in list(knobs):
        if k.startswith("count="):
            count = int(k[6:])
            knobs.discard(k)
    for _ in range(count):
        threading.Thread(target=_run, args=(scenario, log, port, word, knobs), daemon=True).start()
