"""midi0.convert_file: the command line's output files and its file rules."""
import os
import pathlib
import resource
import signal
import stat
import threading

import pytest

import midi0
from conftest import FILES, REPO

GOOD = next(p for p in FILES if p.name.startswith("pianobooster__"))
WORDS = next(p for p in FILES if p.name.startswith("freedoom__"))  # a lyric, dropped with a warning
DAMAGED = next(p for p in FILES if p.name.startswith("npm-midifile__MIDIBadTrackLength"))
BEFORE = b"what was there before"


def folder_names(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("as_path", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "PathLike"])
def test_the_output_file_is_the_command_lines(cli, tmp_path, as_path):
    expected = cli(GOOD, "--keep", "names", "--max")
    out = tmp_path / "out.mid"
    report = midi0.convert_file(as_path(str(GOOD)), as_path(str(out)), keep="names", max=True)
    assert out.read_bytes() == expected.output
    assert report == midi0.convert(GOOD.read_bytes(), keep="names", max=True, report=True)[1]
    assert folder_names(tmp_path) == ["cli-out.mid", "out.mid"]


@pytest.mark.parametrize("source,options,raises", [
    (DAMAGED, {}, midi0.Error),
    (GOOD, {"settings": "speed=fast\n"}, midi0.Error),
    (GOOD, {"keep": "nothing"}, midi0.Error),
    (GOOD, {"max": True, "settings": ""}, TypeError),
    ("missing.mid", {}, FileNotFoundError),
])
def test_a_failure_leaves_the_output_as_it_was(tmp_path, source, options, raises):
    existing, absent = tmp_path / "existing.mid", tmp_path / "absent.mid"
    existing.write_bytes(BEFORE)
    for out in (existing, absent):
        with pytest.raises(raises):
            midi0.convert_file(tmp_path / source, out, **options)
    assert existing.read_bytes() == BEFORE
    assert folder_names(tmp_path) == ["existing.mid"]


def test_in_place_through_any_name_replaces_the_file_keeping_its_mode(cli, tmp_path):
    expected = cli(GOOD).output
    song = tmp_path / "song.mid"
    song.write_bytes(GOOD.read_bytes())
    song.chmod(0o640)
    midi0.convert_file(song, song)
    assert song.read_bytes() == expected
    assert stat.S_IMODE(song.stat().st_mode) == 0o640

    # Through a symbolic link: the link stays a link to the converted file.
    song.write_bytes(GOOD.read_bytes())
    link = tmp_path / "link.mid"
    link.symlink_to(song.name)
    midi0.convert_file(song, link)
    assert link.is_symlink() and song.read_bytes() == expected

    # Through another hard link: that name is replaced, the first keeps the input.
    song.write_bytes(GOOD.read_bytes())
    other = tmp_path / "other.mid"
    os.link(song, other)
    midi0.convert_file(song, other)
    assert other.read_bytes() == expected and song.read_bytes() == GOOD.read_bytes()
    assert folder_names(tmp_path) == ["cli-out.mid", "link.mid", "other.mid", "song.mid"]


def test_in_place_with_the_longest_name(cli, tmp_path):
    song = tmp_path / ("\u00e9" * 125 + ".mid")  # 254 bytes, a character cut in two at the cut
    song.write_bytes(GOOD.read_bytes())
    midi0.convert_file(song, song)
    assert song.read_bytes() == cli(GOOD).output
    assert folder_names(tmp_path) == sorted(["cli-out.mid", song.name])


def test_another_existing_output_is_replaced_whole_keeping_its_mode(cli, tmp_path):
    out, other = tmp_path / "out.mid", tmp_path / "other.mid"
    out.write_bytes(BEFORE)
    out.chmod(0o600)
    os.link(out, other)
    midi0.convert_file(GOOD, out)
    assert out.read_bytes() == cli(GOOD).output
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    assert other.read_bytes() == BEFORE  # another name of the file that was there


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_a_write_failing_part_way_leaves_the_output_as_it_was(tmp_path, existing):
    out = tmp_path / "out.mid"
    if existing:
        out.write_bytes(BEFORE)
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100, limits[1]))
    try:
        with pytest.raises(OSError):
            midi0.convert_file(GOOD, out)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, previous)
    assert folder_names(tmp_path) == (["out.mid"] if existing else [])
    if existing:
        assert out.read_bytes() == BEFORE


@pytest.mark.skipif(os.geteuid() == 0, reason="root may make files in any folder")
def test_a_folder_that_takes_no_new_file_gets_the_output_written_directly(cli, tmp_path):
    folder = tmp_path / "closed"
    folder.mkdir()
    out = folder / "out.mid"
    out.write_bytes(BEFORE)
    folder.chmod(0o555)
    try:
        midi0.convert_file(GOOD, out)
    finally:
        folder.chmod(0o755)
    assert out.read_bytes() == cli(GOOD).output
    assert folder_names(folder) == ["out.mid"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_a_file_closed_to_writing_is_refused_as_by_the_command_line(tmp_path):
    song = tmp_path / "song.mid"
    song.write_bytes(GOOD.read_bytes())
    song.chmod(0o444)
    with pytest.raises(PermissionError):
        midi0.convert_file(song, song)
    assert song.read_bytes() == GOOD.read_bytes()


def test_a_new_output_is_created_like_the_command_lines(cli, tmp_path):
    previous = os.umask(0o027)
    try:
        midi0.convert_file(GOOD, tmp_path / "new.mid")
        cli(GOOD)
    finally:
        os.umask(previous)
    assert stat.S_IMODE((tmp_path / "new.mid").stat().st_mode) == 0o640
    assert stat.S_IMODE((tmp_path / "cli-out.mid").stat().st_mode) == 0o640


def test_a_pipe_is_written_into_not_replaced(cli, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()))
    reader.start()
    midi0.convert_file(GOOD, pipe)
    reader.join()
    assert received == [cli(GOOD).output]
    assert stat.S_ISFIFO(pipe.lstat().st_mode)


def test_warnings_arrive_from_a_file_conversion_as_the_command_line_logs_them(cli, tmp_path):
    settings = "speed=1\nloud=1\n"
    (tmp_path / "settings.txt").write_text(settings)
    expected = cli(WORDS, "--metadata", str(tmp_path / "settings.txt")).log
    with pytest.warns(midi0.ConversionWarning) as caught:
        report = midi0.convert_file(WORDS, tmp_path / "out.mid", settings=settings)
    assert len(expected) == 2  # the unknown key, then the words dropped
    assert list(report.warnings) == [str(w.message) for w in caught] == expected
    assert {w.filename for w in caught} == {__file__}


def test_a_karaoke_files_text_events_are_words_as_the_command_line_counts_them(cli, tmp_path):
    karaoke = tmp_path / "twinkle.KAR"
    karaoke.write_bytes((REPO / "examples" / "mma__twinkle-kar.kar.mid").read_bytes())
    expected = cli(karaoke).log
    assert len(expected) == 1 and expected[0].startswith("warning: the words are dropped ")
    with pytest.warns(midi0.ConversionWarning):
        report = midi0.convert_file(karaoke, tmp_path / "out.kar")
        _, from_bytes = midi0.convert(karaoke.read_bytes(), report=True)
    assert list(report.warnings) == expected
    # The bytes alone have no name: their lyric events count, not their text events.
    assert from_bytes.warnings != report.warnings
