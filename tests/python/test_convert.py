"""midi0.convert against the command line: the same bytes, messages and warnings."""
import array
import warnings

import pytest

import midi0
from conftest import FILES

KEEP_ITEMS = ["lyrics", "text", "karaoke", "markers", "signatures", "names", "sysex", "end", "all"]
# Every key, spaces around the equals sign, and one unknown key for a warning.
SETTINGS = "speed = 1.5\nvolume=0.5\nchannelVolume9 = 0.25\nchannelVolume0=2\ntempo=3\n"

# (the command line's options, convert's keyword arguments)
ADJUSTMENTS = [
    ([], {}),
    (["--max"], {"max": True}),
    (["--metadata", "SETTINGS"], {"settings": SETTINGS}),
] + [(["--keep", item], {"keep": item}) for item in KEEP_ITEMS]


def cli_options(options, tmp_path):
    if "SETTINGS" not in options:
        return options
    settings = tmp_path / "settings.txt"
    settings.write_text(SETTINGS)
    return [str(settings) if option == "SETTINGS" else option for option in options]


def converted(data, **options):
    """convert's output (or its Error) and the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = midi0.convert(data, **options)
        except midi0.Error as error:
            result = error
    return result, [w for w in caught if issubclass(w.category, midi0.ConversionWarning)]


@pytest.mark.parametrize("options,kwargs", ADJUSTMENTS, ids=lambda o: " ".join(o) if isinstance(o, list) else None)
@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_bytes_messages_and_warnings_are_the_command_lines(cli, tmp_path, path, options, kwargs):
    expected = cli(path, *cli_options(options, tmp_path))
    result, caught = converted(path.read_bytes(), **kwargs)
    if expected.status == 0:
        assert result == expected.output
        assert [str(w.message) for w in caught] == expected.log
    else:
        assert isinstance(result, midi0.Error), f"the command line failed: {expected.log}"
        assert [str(result)] == expected.log
        assert caught == []


@pytest.mark.parametrize("options,kwargs", [
    (["--keep", ""], {"keep": ""}),
    (["--keep", "karaoke,"], {"keep": "karaoke,"}),
    (["--keep", "karaoke, end"], {"keep": ["karaoke", " end"]}),
    (["--keep", "Lyrics"], {"keep": ["Lyrics"]}),
    (["--metadata", "SETTINGS"], {"settings": "speed=fast\n"}),
    (["--metadata", "SETTINGS"], {"settings": b"volume=1e999x\n"}),
    (["--metadata", "SETTINGS"], {"settings": "speed=100000\n"}),
    (["--metadata", "SETTINGS"], {"settings": "speed=0.0001\n"}),
])
def test_a_refused_option_is_the_command_lines_message(cli, tmp_path, options, kwargs):
    settings = kwargs.get("settings")
    if settings is not None:
        (tmp_path / "settings.txt").write_bytes(settings.encode() if isinstance(settings, str) else settings)
        options = [options[0], str(tmp_path / "settings.txt")]
    example = FILES[0]
    expected = cli(example, *options)
    assert expected.status == 1
    with pytest.raises(midi0.Error) as raised:
        midi0.convert(example.read_bytes(), **kwargs)
    assert [str(raised.value)] == expected.log
    assert isinstance(raised.value, ValueError)


def test_any_bytes_like_input_is_read_in_place():
    data = next(p for p in FILES if p.name.startswith("mma__")).read_bytes()
    expected = midi0.convert(data)
    inside = bytearray(b"junk") + bytearray(data) + bytearray(b"more")
    for given in [bytearray(data), memoryview(data), memoryview(inside)[4:-4], array.array("B", data)]:
        assert midi0.convert(given) == expected, type(given).__name__


@pytest.mark.parametrize("data,raises", [
    ("MThd", TypeError),  # text is not bytes
    (None, TypeError),
    (memoryview(bytes(range(20)))[::2], BufferError),  # not contiguous: no bytes in place to read
])
def test_what_is_not_bytes_like_is_refused(data, raises):
    with pytest.raises(raises):
        midi0.convert(data)


def test_the_report_counts_the_tracks_and_every_event():
    data = next(p for p in FILES if p.name.startswith("mma__")).read_bytes()
    tracks = int.from_bytes(data[10:12], "big")
    _, plain = midi0.convert(data, report=True)
    _, karaoke = midi0.convert(data, keep="karaoke", report=True)
    _, everything = midi0.convert(data, keep=["all"], report=True)
    assert plain.tracks_merged == karaoke.tracks_merged == tracks
    # The same input events, split otherwise between kept and dropped.
    assert len({r.events_kept + r.events_dropped for r in (plain, karaoke, everything)}) == 1
    assert plain.events_kept < karaoke.events_kept < everything.events_kept
    assert plain.warnings == ()


def test_keep_as_text_or_items_is_the_same_list():
    data = next(p for p in FILES if p.name.startswith("mma__")).read_bytes()
    assert midi0.convert(data, keep=["karaoke", "end"]) == midi0.convert(data, keep="karaoke,end")
    assert midi0.convert(data, keep=("end", "karaoke")) == midi0.convert(data, keep="karaoke,end")
    assert midi0.convert(data, keep=[]) == midi0.convert(data, keep=None) == midi0.convert(data)


@pytest.mark.parametrize("kwargs", [
    {"max": True, "settings": "volume=1\n"},
    {"max": True, "settings": ""},
    {"keep": b"karaoke"},
    {"keep": ["karaoke", 1]},
    {"keep": 5},
    {"settings": 1.5},
])
def test_options_of_the_wrong_kind_are_type_errors(kwargs):
    with pytest.raises(TypeError):
        midi0.convert(FILES[0].read_bytes(), **kwargs)


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_any_thread_count_gives_the_same_bytes(path):
    data = path.read_bytes()
    alone = converted(data, keep="all")[0]
    for threads in (0, 3):
        result = converted(data, keep="all", threads=threads)[0]
        assert result == alone if isinstance(alone, bytes) else str(result) == str(alone)


@pytest.mark.parametrize("threads,raises", [(-1, ValueError), (2**32, ValueError), (1.0, TypeError), ("2", TypeError)])
def test_a_thread_count_that_is_not_a_count_is_refused(threads, raises):
    with pytest.raises(raises):
        midi0.convert(FILES[0].read_bytes(), threads=threads)


def test_settings_as_bytes_or_text_are_one_settings_file():
    data = next(p for p in FILES if p.name.startswith("pianobooster__")).read_bytes()
    text = "speed=0.75\nvolume=0.5\n"
    assert midi0.convert(data, settings=text) == midi0.convert(data, settings=text.encode())
    assert midi0.convert(data, settings=text) != midi0.convert(data)


def test_a_warning_points_at_the_caller():
    with pytest.warns(midi0.ConversionWarning) as caught:
        _, report = midi0.convert(FILES[0].read_bytes(), settings="loud=1\n", report=True)
    assert report.warnings == ('warning: settings line 1: unknown key "loud" ignored',)
    assert [str(w.message) for w in caught] == list(report.warnings)
    assert caught[0].filename == __file__
    assert issubclass(midi0.ConversionWarning, UserWarning)


def test_the_version_is_the_command_lines(binary):
    import subprocess
    assert subprocess.run([binary, "--version"], capture_output=True, text=True).stdout == f"midi0 {midi0.__version__}\n"
