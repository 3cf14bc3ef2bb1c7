#!/usr/bin/env python3
"""tty_answer.py ANSWER PROGRAM [ARG...]: runs PROGRAM on a terminal of its
own and types ANSWER at every "Password:" it prints ("EOF": the end of input,
as Ctrl-D does), for the installed road's password prompts. Prints what the
terminal showed; exits with the program's status (128+N for signal N), 124
when it had not ended after 60 s."""
import os
import pty
import select
import signal
import sys
import time

answer = b"\x04" if sys.argv[1] == "EOF" else sys.argv[1].encode() + b"\n"
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
out, answered, deadline, timed_out = b"", 0, time.time() + 60, False
while True:
    if time.time() > deadline:
        os.kill(pid, signal.SIGKILL)
        timed_out = True
        break
    if not select.select([fd], [], [], 1)[0]:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:  # the terminal's other end closed: the program ended
        break
    if not chunk:
        break
    out += chunk
    if out.count(b"Password:") > answered:
        answered += 1
        os.write(fd, answer)
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace"))
if timed_out:
    sys.exit(124)
code = os.waitstatus_to_exitcode(status)
sys.exit(code if code >= 0 else 128 - code)
