"""What the tests of the installed module share: the command line to compare
with, the MIDI files, and running the command line on them.

The command line is MIDI0_BINARY, or build/midi0 of this repository."""
import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
FILES = sorted(REPO.glob("examples/*.mid")) + sorted(REPO.glob("tests/data/corpus/*.mid"))
STAMP = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", re.MULTILINE)


@dataclass
class Run:
    status: int
    output: bytes  # the output file's bytes after a success
    log: list  # stderr's lines without the date and time


@pytest.fixture(scope="session")
def binary() -> str:
    path = os.environ.get("MIDI0_BINARY") or str(REPO / "build" / "midi0")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no command line to compare with at {path}; set MIDI0_BINARY")
    return path


@pytest.fixture
def cli(binary, tmp_path):
    """Runs the command line on a file with the given options."""
    def run(source, *options) -> Run:
        out = tmp_path / "cli-out.mid"
        out.unlink(missing_ok=True)
        done = subprocess.run([binary, str(source), str(out), *options], capture_output=True)
        log = STAMP.sub(b"", done.stderr).decode().splitlines()
        return Run(done.returncode, out.read_bytes() if done.returncode == 0 else b"", log)
    return run


def pytest_configure(config):
    # The module under test is the installed one, never the source folder.
    import midi0
    if Path(midi0.__file__).resolve().is_relative_to(REPO / "python"):
        raise pytest.UsageError(f"midi0 imported from the source folder ({midi0.__file__}); install it first")
