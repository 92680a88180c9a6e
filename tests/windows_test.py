#!/usr/bin/env python3
"""midi0.exe under Wine against the native midi0: each case of the table runs
both programs in a fresh folder of the same files, and compares their exit
status, standard output (bytes), standard error (the log lines' stamps set
aside) and the files left in the folder, names and bytes. A few cases where
Windows is meant to differ say what they expect instead.

    windows_test.py NATIVE_MIDI0 (midi0.exe | midi0-VERSION-windows-x86_64.zip)

A .zip is unpacked first and must hold the .exe, README.txt and LICENSE.txt.
Wine runs with a prefix of its own in a temporary folder and WINEDEBUG=-all.
Exit status 77 (skipped) without wine.
"""
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = (ROOT / "examples" / "freedink-data__13.mid").read_bytes()
KARAOKE = (ROOT / "examples" / "mma__twinkle-kar.kar.mid").read_bytes()
DAMAGED = (ROOT / "examples" / "npm-midifile__MIDIBadTrackLength.mid").read_bytes()
STAMP = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def chunk(tag, body):
    return tag + struct.pack(">I", len(body)) + body


def midi_file(tracks, division=96):
    return chunk(b"MThd", struct.pack(">HHH", 1, len(tracks), division)) + b"".join(
        chunk(b"MTrk", track + b"\x00\xff\x2f\x00") for track in tracks)


def awkward_bytes():
    """Bytes 0x0A, 0x0D and 0x1A in the header, the times, the events and a
    text event, input and output alike: text mode would change or cut them."""
    first = b"\x0a\x90\x0a\x0d" + b"\x0d\x0a\x00" + b"\x1a\xff\x01\x03\x0d\x0a\x1a" + b"\x0a\x1a\x1a"
    second = b"\x1a\x91\x1a\x0a" + b"\x0d\x1a\x00"
    return midi_file([first, second], division=0x0D0A)


def large_file(tracks=16, notes=40000):
    """Over 1 MiB in 16 tracks, so that it is read and written by the threads."""
    out = []
    for t in range(tracks):
        body = bytearray()
        for n in range(notes):
            note = 24 + (n * 7 + t) % 80
            body += bytes([1 + (n + t) % 5, 0x90 | (t % 16), note, 1 + n % 127, 3, 0x80 | (t % 16), note, 0])
        out.append(bytes(body))
    return midi_file(out)


class Link(str):
    """A symbolic link to the path it holds."""


class Redirect(str):
    """Standard input from the file it names in the folder, or with a ">"
    first standard output into it."""


LARGE = large_file()
assert len(LARGE) > 1 << 20

# name, arguments, files of the folder (None for a folder), standard input
CASES = [
    ("converts", ["in.mid", "out.mid"], {"in.mid": EXAMPLE}, None),
    ("unicode names", ["Für Elise – 夜.mid", "夜 – Für Elise.mid"], {"Für Elise – 夜.mid": EXAMPLE}, None),
    ("unicode folder", ["曲/Für Elise.mid", "曲/Für Elise – 0.mid"], {"曲/Für Elise.mid": EXAMPLE}, None),
    ("in place", ["song.mid", "song.mid"], {"song.mid": EXAMPLE}, None),
    ("over another file", ["in.mid", "out.mid"], {"in.mid": EXAMPLE, "out.mid": b"old bytes"}, None),
    ("through a link", ["in.mid", "link.mid"],
     {"in.mid": EXAMPLE, "folder/target.mid": b"old bytes", "link.mid": Link("folder/target.mid")}, None),
    ("in place through a link", ["link.mid", "link.mid"],
     {"folder/song.mid": EXAMPLE, "link.mid": Link("folder/song.mid")}, None),
    ("standard streams", ["-", "-", "--keep", "text"], {}, awkward_bytes()),
    ("to standard output", ["in.mid", "-", "--keep", "all"], {"in.mid": awkward_bytes()}, None),
    ("from standard input", ["-", "out.mid", "--keep", "text"], {}, awkward_bytes()),
    ("from a file as standard input", ["-", "out.mid", "--keep", "text"], {"in.mid": awkward_bytes()},
     Redirect("in.mid")),
    ("to a file as standard output", ["in.mid", "-", "--keep", "text"], {"in.mid": awkward_bytes()},
     Redirect(">out.mid")),
    ("large, from a file as standard input", ["-", "out.mid"], {"big.mid": LARGE}, Redirect("big.mid")),
    ("large, to a file as standard output", ["big.mid", "-"], {"big.mid": LARGE}, Redirect(">out.mid")),
    ("settings with CRLF", ["in.mid", "out.mid", "--metadata", "tune.txt"],
     {"in.mid": EXAMPLE, "tune.txt": b"\xef\xbb\xbfspeed=1.25\r\nchannelVolume9=0.5\r\nloud=2\r\n"}, None),
    ("max", ["in.kar", "out.kar", "--keep", "karaoke,end", "--max"], {"in.kar": KARAOKE}, None),
    ("repair", ["bad.mid", "out.mid", "--repair"], {"bad.mid": DAMAGED}, None),
    ("refused without repair", ["bad.mid", "out.mid"], {"bad.mid": DAMAGED}, None),
    ("failure leaves the output", ["in.mid", "out.mid"], {"in.mid": b"not a MIDI file", "out.mid": EXAMPLE}, None),
    ("failure leaves the file in place", ["in.mid", "in.mid"], {"in.mid": b"MThd\x00\x00\x00\x06\x00\x01"}, None),
    ("bad speed leaves the output", ["in.mid", "out.mid", "--metadata", "tune.txt"],
     {"in.mid": EXAMPLE, "tune.txt": b"speed=0\n", "out.mid": b"kept"}, None),
    ("missing input", ["missing.mid", "out.mid"], {}, None),
    ("missing settings", ["in.mid", "out.mid", "--metadata", "none.txt"], {"in.mid": EXAMPLE}, None),
    ("missing folder", ["in.mid", "nowhere/out.mid"], {"in.mid": EXAMPLE}, None),
    ("input is a folder", ["folder", "out.mid"], {"folder": None}, None),
    ("output is a folder", ["in.mid", "folder"], {"in.mid": EXAMPLE, "folder": None}, None),
    ("unknown option", ["in.mid", "out.mid", "--loud"], {"in.mid": EXAMPLE}, None),
    ("option for a file", ["--max", "out.mid"], {}, None),
    ("third file name", ["a.mid", "b.mid", "c.mid"], {"a.mid": EXAMPLE, "c.mid": EXAMPLE}, None),
    ("bad keep list", ["in.mid", "out.mid", "--keep", "lyrics,nothing"], {"in.mid": EXAMPLE}, None),
    ("help", ["--help"], {}, None),
    ("version", ["--version"], {}, None),
    ("large, mapped", ["big.mid", "out.mid"], {"big.mid": LARGE}, None),
    ("large, read", ["-", "out.mid"], {}, LARGE),
    ("large, in place", ["big.mid", "big.mid"], {"big.mid": LARGE}, None),
    ("large, to standard output", ["big.mid", "-"], {"big.mid": LARGE}, None),
]

# Windows' own answers: a read-only file is refused, where root on Linux
# would write it.
READ_ONLY = [
    ("read-only output", ["in.mid", "out.mid"], {"in.mid": EXAMPLE, "out.mid": b"kept"}, "out.mid"),
    ("read-only in place", ["in.mid", "in.mid"], {"in.mid": EXAMPLE}, "in.mid"),
]


def lay_out(folder, files):
    folder.mkdir(parents=True)
    for name, content in files.items():
        path = folder / name
        if isinstance(content, Link):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.symlink_to(content)
        elif content is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)


def left_in(folder):
    found = {}
    for path in sorted(folder.rglob("*")):
        name = path.relative_to(folder).as_posix()
        found[name] = (Link(os.readlink(path)) if path.is_symlink() else
                       None if path.is_dir() else path.read_bytes())
    return found


def messages(stderr):
    """The log lines with their stamps checked and set aside."""
    lines = []
    for line in stderr.split(b"\n"):
        if STAMP.match(line):
            line = b"STAMP " + line[20:]
        lines.append(line)
    return lines


class Wine:
    def __init__(self, exe, scratch):
        self.exe = str(exe)
        self.env = dict(os.environ, WINEPREFIX=str(scratch / "prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8", WINEARCH="win64")
        self.env.pop("DISPLAY", None)
        # The server kept for the whole run, then the prefix made: the
        # services that Wine starts for it stay, and must not hold the pipes
        # of a case's run open.
        self.server = subprocess.Popen(["wineserver", "-p", "-f"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wine", self.exe, "--version"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def command(self, args):
        return ["wine", self.exe] + args

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        self.server.wait(timeout=60)


def run(command, folder, stdin, env):
    if not isinstance(stdin, Redirect):
        return subprocess.run(command, cwd=folder, input=stdin if stdin is not None else b"",
                              capture_output=True, env=env, timeout=300)
    into = stdin.startswith(">")
    with open(folder / stdin.lstrip(">"), "wb" if into else "rb") as file:
        result = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL if into else file,
                                stdout=file if into else subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, timeout=300)
    result.stdout = result.stdout or b""
    return result


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    native = Path(sys.argv[1]).resolve()
    given = Path(sys.argv[2]).resolve()
    if not shutil.which("wine"):
        print("windows_test: wine not found (apt-get install wine64); skipped")
        sys.exit(77)
    failures = []
    passed = 0

    def check(name, condition, detail=""):
        nonlocal passed
        if condition:
            passed += 1
        else:
            failures.append(f"{name}: {detail}")
            print(f"FAIL {name}: {detail}", flush=True)

    with tempfile.TemporaryDirectory(prefix="midi0-windows-") as scratch_name:
        scratch = Path(scratch_name)
        exe = given
        version = subprocess.run([str(native), "--version"], capture_output=True).stdout.decode().split()[-1]
        if given.suffix == ".zip":
            top = f"midi0-{version}-windows-x86_64"
            check("archive name", given.name == top + ".zip", given.name)
            with zipfile.ZipFile(given) as archive:
                names = set(archive.namelist())
                for member in ("midi0.exe", "README.txt", "LICENSE.txt"):
                    check(f"archive holds {member}", f"{top}/{member}" in names, sorted(names))
                archive.extractall(scratch / "unpacked")
                readme = archive.read(f"{top}/README.txt")
            check("README.txt has Windows line ends", b"\r\n" in readme and b"\n\n" not in readme)
            exe = scratch / "unpacked" / top / "midi0.exe"
        wine = Wine(exe, scratch)
        try:
            for number, (name, args, files, stdin) in enumerate(CASES):
                folders = [scratch / f"{number}-{side}" for side in ("native", "windows")]
                results = []
                for folder, command in zip(folders, ([str(native)] + args, wine.command(args))):
                    lay_out(folder, files)
                    results.append(run(command, folder, stdin, wine.env))
                want, got = results
                check(f"{name}: exit status", got.returncode == want.returncode,
                      f"{got.returncode}, native {want.returncode}; {got.stderr!r}")
                check(f"{name}: standard output", got.stdout == want.stdout,
                      f"{got.stdout[:200]!r}, native {want.stdout[:200]!r}")
                check(f"{name}: messages", messages(got.stderr) == messages(want.stderr),
                      f"{got.stderr!r}, native {want.stderr!r}")
                left = [left_in(folder) for folder in folders]
                check(f"{name}: files left", left[1] == left[0],
                      f"{sorted(left[1])}, native {sorted(left[0])}")

            for number, (name, args, files, locked) in enumerate(READ_ONLY):
                folder = scratch / f"read-only-{number}"
                lay_out(folder, files)
                (folder / locked).chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
                got = run(wine.command(args), folder, None, wine.env)
                check(f"{name}: exit status", got.returncode == 1, got.returncode)
                check(f"{name}: message",
                      messages(got.stderr) == [f"STAMP open {args[1]}: permission denied".encode(), b""],
                      got.stderr)
                check(f"{name}: files left", left_in(folder) == files, sorted(left_in(folder)))

            # On a terminal (a console under Wine), standard output and the
            # console's own names take no MIDI data; NUL takes it.
            if shutil.which("script"):
                folder = scratch / "console"
                lay_out(folder, {"in.mid": EXAMPLE})
                refusal = "refusing to write MIDI data to a terminal"
                for output in ["-", "CON", "con:", "CONOUT$"]:
                    got = subprocess.run(["script", "-qec", shlex.join(wine.command(["in.mid", output])), "/dev/null"],
                                         cwd=folder, env=wine.env, stdin=subprocess.DEVNULL, capture_output=True,
                                         timeout=300)
                    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|[\r\n]", b"", got.stdout).decode(errors="replace")
                    check(f"console {output}: refused", got.returncode == 1 and refusal in shown and "MThd" not in shown,
                          f"{got.returncode} {shown[:200]!r}")
                got = run(wine.command(["in.mid", "NUL"]), folder, None, wine.env)
                check("NUL takes the output", got.returncode == 0, got.stderr)
                check("console: files left", sorted(left_in(folder)) == ["in.mid"], sorted(left_in(folder)))

            # The log line's stamp in local time: 14 hours east of UTC, the
            # date and hour differ from UTC's at any moment.
            folder = scratch / "local-time"
            lay_out(folder, {})
            east = dict(wine.env, TZ="XXX-14")
            before = time.time()
            got = run(wine.command(["missing.mid", "out.mid"]), folder, None, east)
            after = time.time()
            stamps = [time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(t + 14 * 3600)) for t in (before, after)]
            stamp = got.stderr[:19].decode(errors="replace")
            check("local time", stamps[0] <= stamp <= stamps[1], f"{stamp} not within {stamps}")

            # Stopped part way (SIGINT reaches the program as Ctrl-C): the
            # temporary file goes, and the output that was there stays.
            folder = scratch / "stopped"
            lay_out(folder, {"big.mid": large_file(64, 60000), "out.mid": b"kept"})
            process = subprocess.Popen(wine.command(["big.mid", "out.mid"]), cwd=folder, env=wine.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.time() + 60
            while time.time() < deadline and process.poll() is None and not list(folder.glob(".out.mid.midi0-*")):
                time.sleep(0.005)
            seen = bool(list(folder.glob(".out.mid.midi0-*")))
            stopped = process.poll() is None
            if stopped:
                process.send_signal(signal.SIGINT)
            process.communicate(timeout=120)
            if seen and stopped:
                check("Ctrl-C: stopped", process.returncode != 0, process.returncode)
                check("Ctrl-C: temporary file removed, output kept",
                      sorted(left_in(folder)) == ["big.mid", "out.mid"] and (folder / "out.mid").read_bytes() == b"kept",
                      sorted(left_in(folder)))
            else:
                print("windows_test: the conversion ended before it could be stopped; Ctrl-C not tried")
        finally:
            wine.close()

    print(f"windows_test: {passed} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
