"""repair=True against the command line's --repair: the same bytes, and the
same warning lines in the same order."""
import warnings

import pytest

import midi0
from conftest import FILES


def smf(*tracks: bytes) -> bytes:
    """A format-1 file of these track chunks' contents, 96 ticks per quarter note."""
    header = b"MThd" + (6).to_bytes(4, "big") + (1).to_bytes(2, "big") + len(tracks).to_bytes(2, "big") + b"\x00\x60"
    return header + b"".join(b"MTrk" + len(events).to_bytes(4, "big") + events for events in tracks)


NOTE_OFF = b"\x60\x80\x3c\x00"
END = b"\x00\xff\x2f\x00"
LYRIC = b"\x00\xff\x05\x03laa"

# Files the normal reading refuses and the lenient one reads.
DAMAGED = {
    # A note-on's velocity byte 0x81, at byte 25 of the file.
    "a data byte above 127": smf(b"\x00\x90\x3c\x81" + NOTE_OFF + END),
    "two bytes after the end of track": smf(b"\x00\x90\x3c\x40" + NOTE_OFF + END + b"\x00\x00"),
}
# A lyric (dropped, with the words warning) and a data byte above 127.
WORDS_AND_DAMAGE = smf(LYRIC + b"\x00\x90\x3c\x81" + NOTE_OFF + END, b"\x00\x91\x40\x50\x60\x81\x40\x00" + END)


def converted(data, **options):
    """convert's output and Report (or its Error), and the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = midi0.convert(data, report=True, **options)
        except midi0.Error as error:
            result = error
    return result, [str(w.message) for w in caught if issubclass(w.category, midi0.ConversionWarning)]


def assert_as_the_command_line(result, caught, expected):
    if expected.status == 0:
        assert not isinstance(result, midi0.Error), f"the command line converted it: {expected.log}"
        output, report = result
        assert output == expected.output
        assert list(report.warnings) == expected.log
        assert caught == expected.log
    else:
        assert isinstance(result, midi0.Error), f"the command line failed: {expected.log}"
        assert [str(result)] == expected.log
        assert caught == []


@pytest.mark.parametrize("name", DAMAGED)
def test_a_damaged_file_fails_without_repair_and_converts_with_it(cli, tmp_path, name):
    path = tmp_path / "damaged.mid"
    path.write_bytes(DAMAGED[name])
    refused = cli(path)
    assert refused.status == 1
    assert_as_the_command_line(*converted(DAMAGED[name]), refused)

    repaired = cli(path, "--repair")
    assert repaired.status == 0, repaired.log
    assert len(repaired.log) == 1 and repaired.log[0].startswith("warning: repaired: "), repaired.log
    assert_as_the_command_line(*converted(DAMAGED[name], repair=True), repaired)


def test_the_repair_lines_come_between_the_settings_warnings_and_the_words_warning(cli, tmp_path):
    path, settings = tmp_path / "words.mid", tmp_path / "settings.txt"
    path.write_bytes(WORDS_AND_DAMAGE)
    settings.write_text("volume=0.5\ntempo=3\n")
    expected = cli(path, "--repair", "--metadata", str(settings))
    assert expected.status == 0, expected.log
    assert len(expected.log) == 3, expected.log
    assert expected.log[0].startswith("warning: settings line 2: ")
    assert expected.log[1].startswith("warning: repaired: ")
    assert expected.log[2].startswith("warning: the words are dropped ")
    assert_as_the_command_line(*converted(WORDS_AND_DAMAGE, settings="volume=0.5\ntempo=3\n", repair=True), expected)


# (the command line's arguments, convert's keyword arguments): --repair
# before and after --keep LIST, with an adjustment after both.
WITH_REPAIR = [
    (["--repair"], {}),
    (["--keep", "all", "--repair"], {"keep": "all"}),
    (["--repair", "--keep", "karaoke", "--max"], {"keep": "karaoke", "max": True}),
]


@pytest.mark.parametrize("options,kwargs", WITH_REPAIR, ids=lambda o: " ".join(o) if isinstance(o, list) else None)
@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_every_file_with_repair_is_the_command_lines(cli, path, options, kwargs):
    data = path.read_bytes()
    result, caught = converted(data, repair=True, **kwargs)
    assert_as_the_command_line(result, caught, cli(path, *options))
    # What the normal reading accepts converts the same either way.
    plain = converted(data, **kwargs)
    if not isinstance(plain[0], midi0.Error):
        assert (result, caught) == plain


def test_convert_file_repairs_as_the_command_line(cli, tmp_path):
    source, out = tmp_path / "damaged.mid", tmp_path / "out.mid"
    source.write_bytes(DAMAGED["a data byte above 127"])
    expected = cli(source, "--repair")
    assert expected.status == 0, expected.log
    with pytest.raises(midi0.Error):
        midi0.convert_file(source, out)
    assert not out.exists()
    with pytest.warns(midi0.ConversionWarning) as caught:
        report = midi0.convert_file(source, out, repair=True)
    assert out.read_bytes() == expected.output
    assert list(report.warnings) == [str(w.message) for w in caught] == expected.log
    assert caught[0].filename == __file__
