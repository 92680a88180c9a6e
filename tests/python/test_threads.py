"""Conversions in several threads: the GIL is released while one runs, and
calls share nothing. (How much faster threads convert is bench/python_threads.py's.)"""
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import midi0
from conftest import FILES


def long_song(notes_per_track=400_000):
    """A format-1 file of two tracks of notes in running status, 2.4 MB."""
    def track(key):
        body = bytes([0x00, 0x90, key, 0x40]) + bytes([0x01, key, 0x00, 0x00, key, 0x40]) * notes_per_track
        body += bytes([0x01, key, 0x00, 0x00, 0xFF, 0x2F, 0x00])
        return b"MTrk" + len(body).to_bytes(4, "big") + body
    return b"MThd" + bytes([0, 0, 0, 6, 0, 1, 0, 2, 0, 96]) + track(60) + track(64)


class Counter(threading.Thread):
    """Counts while it holds the GIL, giving it up after each count."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.started_counting = threading.Event()
        self.stop = False

    def run(self):
        import time
        self.started_counting.set()
        while not self.stop:
            self.count += 1
            time.sleep(0)  # gives the GIL to a thread that waits for it


def counts_during(call):
    """How often another Python thread counted while call ran in this one."""
    # No forced switch between threads while the test runs: the counter runs
    # only when this thread gives the GIL up (in a call that releases it).
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    counter = Counter()
    try:
        counter.start()
        counter.started_counting.wait()
        before = counter.count
        call()
        after = counter.count
    finally:
        counter.stop = True
        counter.join()
        sys.setswitchinterval(interval)
    return after - before


def test_a_conversion_lets_other_python_threads_run():
    song = long_song()
    assert midi0.convert(song, report=True)[1].events_kept == 4 * 400_000 + 4
    # The measure itself: a call of about as long that holds the GIL (sorting
    # numbers runs no Python code) lets the counter run not once.
    numbers = list(range(3_000_000, 0, -1))
    assert counts_during(lambda: sorted(numbers)) == 0
    assert counts_during(lambda: midi0.convert(song)) > 0


def test_a_long_song_on_several_threads_is_the_command_lines(cli, tmp_path):
    song = tmp_path / "long.mid"
    song.write_bytes(long_song())
    expected = cli(song, "--keep", "end").output
    for threads in (1, 0, 4):
        assert midi0.convert(song.read_bytes(), keep="end", threads=threads) == expected, threads


# The warnings are compared in the reports.
@pytest.mark.filterwarnings("ignore::midi0.ConversionWarning")
def test_threads_converting_at_once_give_each_file_its_own_output():
    jobs = [(path.read_bytes(), options) for path in FILES
            for options in ({}, {"max": True}, {"keep": "all"}, {"settings": "speed=2\n"})]

    def outcome(job):
        data, options = job
        try:
            return midi0.convert(data, report=True, **options)
        except midi0.Error as error:
            return str(error)

    alone = [outcome(job) for job in jobs]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            assert list(pool.map(outcome, jobs)) == alone
