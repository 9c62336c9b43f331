#!/usr/bin/env python3
"""A small parent for the core, in the steps of ipc/WRITING_A_PARENT.md.

It prepares a run directory (a copy of the core with the sample plugins in
plugins/ beside it), starts the core with its end of a seq-packet socket
pair, identifies itself, prints every record the plugins send, asks the
camera for its frame counters and reads the answer, stops the core with a
stop packet and checks that it exits with 0. Python 3 standard library only.
Its exit code is 0 when every step went as described, 1 otherwise, and 77
when --user is given without root.

    example_parent.py --core build/native/bin/core \\
                      --plugins build/native/examples/plugins
    example_parent.py --core build/armhf/bin/core \\
                      --plugins build/armhf/examples/plugins \\
                      --emulator "qemu-arm -L /"

Run as root with --user NAME, it has the core run as NAME: the core takes on
the real user id of its parent process, so a launcher process whose real
user id is NAME becomes the core's parent before the core starts (see
start_core).
"""

import argparse
import os
import pwd
import re
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

# Every packet the parent sends starts with four little-endian u32 words:
# length (the whole packet, header included, 16 to 65,536), target (bits
# 20..31 select a plugin by its level index), type, and a word the core
# passes on unread (here: a tag that the camera's answer repeats).
HEADER = struct.Struct("<4I")
MAX_PACKET = 65536
TYPE_IDENTIFICATION = 7
TYPE_STOP = 8
# The camera's frame counters: the request, and the type of its answer.
TYPE_COUNTERS = 0x20
TYPE_COUNTERS_ANSWER = 0x21
CAMERA_ID = 0x00100000


def say(text):
    print("parent: " + text, flush=True)


def packet(target, kind, tag=0, payload=b""):
    length = HEADER.size + len(payload)
    if length > MAX_PACKET:
        raise ValueError("a packet holds at most 65,536 bytes, header included")
    return HEADER.pack(length, target, kind, tag) + payload


def target_of(plugin_id):
    """The target word that selects the plugin with this ID: the ID's bits
    16..27 (its level index) go to bits 20..31."""
    return ((plugin_id >> 16) & 0xFFF) << 20


def prepare_run_directory(run_dir, core, plugins, user):
    """A copy of the core with plugins/ and protected-plugins/ beside it: the
    core looks for its plugins beside its own executable. The core's working
    directory is where core.xml and product.xml are; it must be writable by
    the user the core runs as."""
    os.makedirs(os.path.join(run_dir, "plugins"), exist_ok=True)
    os.makedirs(os.path.join(run_dir, "protected-plugins"), exist_ok=True)
    shutil.copy2(core, os.path.join(run_dir, "core"))
    for name in sorted(os.listdir(plugins)):
        if name.endswith(".so"):
            shutil.copy2(os.path.join(plugins, name), os.path.join(run_dir, "plugins", name))
    if user is not None:
        for directory, subdirectories, files in os.walk(run_dir):
            for name in [directory] + [os.path.join(directory, f) for f in subdirectories + files]:
                os.chown(name, user.pw_uid, user.pw_gid)


def start_core(argv, run_dir, core_end, user):
    """Starts the core; returns (the process to wait for, the core's pid).

    The core's end of the socket pair is inherited (pass_fds); the parent's
    end stays close-on-exec, so the core never holds it and sees the link
    close when the parent closes its end or exits.

    Without a user the core is the parent's own child. With one, a launcher
    (a fork of this process) sets its real user id to the user while its
    effective id stays root, then starts the core as root (user=0 gives the
    child real and effective id 0). The core reads the real user id of its
    parent, the launcher, which holds it from before the core exists: no
    race. The core then switches to the user and its groups itself and keeps
    its three capabilities. The launcher waits for the core and exits with
    its code; it must outlive the core's start, since a core whose parent is
    gone reads the status of the process that adopted it (root)."""
    if user is None:
        core = subprocess.Popen(argv, cwd=run_dir, pass_fds=[core_end.fileno()])
        return core, core.pid
    pid_read, pid_write = os.pipe()
    launcher = os.fork()
    if launcher == 0:
        code = 125
        try:
            os.close(pid_read)
            os.setreuid(user.pw_uid, -1)
            core = subprocess.Popen(argv, cwd=run_dir, pass_fds=[core_end.fileno()], user=0)
            os.write(pid_write, str(core.pid).encode())
            os.close(pid_write)
            returncode = core.wait()
            code = returncode if returncode >= 0 else 128 - returncode
        except BaseException as error:  # the launcher must not go on as the parent
            print("launcher: %s" % error, file=sys.stderr, flush=True)
        os._exit(code)
    os.close(pid_write)
    with os.fdopen(pid_read) as pid_text:
        text = pid_text.read()
    return launcher, int(text) if text else -1


def exit_code(process, timeout):
    """The exit code of the core (or its launcher); None after `timeout`."""
    if isinstance(process, subprocess.Popen):
        try:
            returncode = process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        return returncode if returncode >= 0 else 128 - returncode
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid, status = os.waitpid(process, os.WNOHANG)
        if pid == process:
            return os.waitstatus_to_exitcode(status) % 256
        time.sleep(0.05)
    return None


def receive(link, timeout):
    """One record from the core: the bytes of one send. None when nothing
    came within `timeout`; b"" when the core has closed its end."""
    link.settimeout(max(timeout, 0.001))
    try:
        return link.recv(MAX_PACKET)  # the core never sends more in one record
    except socket.timeout:
        return None
    except ConnectionResetError:  # the core exited with packets of ours unread
        return b""


def send(link, data):
    """Sends one packet in one send; False when the core has gone."""
    try:
        return link.send(data) == len(data)
    except (BrokenPipeError, ConnectionResetError):
        say("the core has closed its end of the link")
        return False


def show(record):
    """Prints a record from a plugin. The core sends the plugin's own bytes
    (it adds no header); the camera's answers start with a header of their
    own, which is decoded when the record's first word is its length."""
    text = ""
    if len(record) >= HEADER.size:
        length, target, kind, tag = HEADER.unpack_from(record)
        if length == len(record):
            text = " (length %d, target 0x%08x, type 0x%x, tag 0x%x)" % (length, target, kind, tag)
    payload = record[HEADER.size:] if text else record
    say("record of %d bytes%s: %r" % (len(record), text, payload[:200]))


def read_for(link, seconds, wanted=None):
    """Prints records for `seconds`; returns the first that `wanted` accepts
    (at once), b"" when the core closed its end, or None."""
    deadline = time.monotonic() + seconds
    while True:
        record = receive(link, deadline - time.monotonic())
        if record is None:
            return None
        if record == b"":
            say("the core has closed its end of the link")
            return b""
        show(record)
        if wanted is not None and wanted(record):
            return record


def ask_camera(link, answer_seconds):
    """Sends the camera's counters request; returns its (frames, keyframes),
    or None when no answer came."""
    target, tag = target_of(CAMERA_ID), 0x5EED
    if not send(link, packet(target, TYPE_COUNTERS, tag)):
        return None
    say("asked the camera for its counters (target 0x%08x, tag 0x%x)" % (target, tag))

    def is_answer(record):
        if len(record) < HEADER.size:
            return False
        length, answer_target, kind, answer_tag = HEADER.unpack_from(record)
        return kind == TYPE_COUNTERS_ANSWER and answer_tag == tag and \
            answer_target == target and length == len(record)

    record = read_for(link, answer_seconds, is_answer)
    if not record:
        return None
    match = re.fullmatch(rb"frames=(\d+) keyframes=(\d+)", record[HEADER.size:])
    if match is None:
        say("the camera's answer does not read frames=N keyframes=K")
        return None
    return int(match.group(1)), int(match.group(2))


def show_identity(core_pid):
    try:
        with open("/proc/%d/status" % core_pid) as status:
            for line in status:
                if line.startswith(("Uid:", "Gid:", "Groups:", "CapEff:", "CapPrm:")):
                    say("core " + " ".join(line.split()))
    except OSError as error:
        say("core status: %s" % error)


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--core", required=True, help="the core executable")
    options.add_argument("--plugins", required=True, help="the directory of the sample plugins")
    options.add_argument("--emulator", default="", help='a prefix such as "qemu-arm -L /"')
    options.add_argument("--dir", help="the run directory (default: a fresh one, removed after)")
    options.add_argument("--run-for", type=float, default=2.0,
                         help="seconds of frames before the camera is asked")
    options.add_argument("--answer-timeout", type=float, default=30.0)
    options.add_argument("--answer-optional", action="store_true",
                         help="go on when the camera does not answer")
    options.add_argument("--user", help="run the core as this user (the parent must be root)")
    args = options.parse_args()

    user = pwd.getpwnam(args.user) if args.user else None
    if user is not None and os.geteuid() != 0:
        say("--user needs root; skipped")
        return 77
    run_dir = args.dir or tempfile.mkdtemp(prefix="example-parent-")
    failures = []
    try:
        prepare_run_directory(run_dir, args.core, args.plugins, user)

        # 1. The link: a connected seq-packet pair, both ends close-on-exec.
        parent_end, core_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        argv = shlex.split(args.emulator) + [os.path.join(run_dir, "core"), str(core_end.fileno())]
        # 2. The core, with its end's number as its one argument.
        process, core_pid = start_core(argv, run_dir, core_end, user)
        core_end.close()  # the core holds it now; the parent keeps only its own end
        say("started %s (pid %d)" % (" ".join(argv), core_pid))

        # 3. The identification: the file name and the version, NUL-separated.
        identification = packet(0, TYPE_IDENTIFICATION, 0, b"example_parent.py\0" + b"1.0")
        closed = not send(parent_end, identification)
        say("identified as example_parent.py 1.0")

        # 4. What the plugins send, while the camera runs.
        closed = closed or read_for(parent_end, args.run_for) == b""

        # 5. A packet to a plugin, and its answer.
        counters = None if closed else ask_camera(parent_end, args.answer_timeout)
        if counters is not None:
            say("the camera has sent %d frames, %d of them key frames" % counters)
            if counters[1] > counters[0]:
                failures.append("more key frames than frames")
        elif not args.answer_optional:
            failures.append("no answer from the camera")
        if user is not None and core_pid > 0:
            show_identity(core_pid)

        # 6. The stop; the records still sent are read until the core closes
        # its end, and the parent's end stays open until the core has exited.
        if not closed and send(parent_end, packet(0, TYPE_STOP)):
            say("sent the stop packet")
            while read_for(parent_end, 120) not in (b"", None):
                pass
        code = exit_code(process, 120)
        parent_end.close()
        if code is None:
            failures.append("the core did not exit")
            os.kill(process if isinstance(process, int) else process.pid, 9)
            exit_code(process, 30)
        else:
            say("the core exited with %d" % code)
            if code != 0:
                failures.append("exit code %d" % code)

        # 7. As another user: what the core wrote belongs to that user.
        if user is not None:
            try:
                owner = os.stat(os.path.join(run_dir, "core.xml")).st_uid
            except FileNotFoundError:
                owner = -1
            if owner != user.pw_uid:
                failures.append("core.xml belongs to uid %d, not %s" % (owner, user.pw_name))
    finally:
        if args.dir is None:
            shutil.rmtree(run_dir, ignore_errors=True)
    for failure in failures:
        say("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
