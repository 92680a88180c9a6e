"""Converts Standard MIDI Files to format 0, with the midi0 command line's bytes.

    import midi0
    output = midi0.convert(data)                       # bytes in, bytes out
    output, report = midi0.convert(data, keep="karaoke,end", report=True)
    midi0.convert_file("song.mid", "song-format0.mid", max=True)
    output = midi0.convert(damaged, repair=True)       # as --repair

A file that cannot be converted raises midi0.Error (a ValueError) with the
command line's message; the warnings (a settings text's, the repairs made,
the words dropped) arrive through the warnings module as
midi0.ConversionWarning. The conversion releases the GIL,
and the module keeps no state between calls, so threads convert at once.
"""
from __future__ import annotations

import dataclasses
import errno
import operator
import os
import stat
import warnings
from typing import Iterable, Literal, Optional, Tuple, Union, overload

from . import _midi0

__all__ = ["ConversionWarning", "Error", "Report", "convert", "convert_file", "__version__"]

__version__: str = _midi0.version

# What the library's thread count (an unsigned int) holds.
_MOST_THREADS = 2**32 - 1

BytesLike = Union[bytes, bytearray, memoryview]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Keep = Union[str, Iterable[str]]


class Error(ValueError):
    """A file midi0 cannot convert, or a bad keep list or settings text.

    str() is the command line's message without the date and time, such as
    "Invalid track header" or 'unknown --keep item "x"; choose from ...'.
    """


class ConversionWarning(UserWarning):
    """What the conversion ignored, repaired or dropped: an unknown key of a
    settings text, damage that repair=True got past, a song's words."""


@dataclasses.dataclass(frozen=True)
class Report:
    """What a conversion did."""

    tracks_merged: int  # track chunks in the input
    events_kept: int  # input events written to the output
    events_dropped: int  # input events left out
    warnings: Tuple[str, ...]  # the command line's warning lines, without the date and time


def _keep_list(keep: Optional[Keep]) -> Optional[str]:
    if keep is None or isinstance(keep, str):
        return keep
    if isinstance(keep, (bytes, bytearray, memoryview)):
        raise TypeError("keep must be a str such as 'karaoke,end' or an iterable of str")
    items = list(keep)
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"keep items must be str, not {type(item).__name__}")
    # No items keeps what is kept anyway, as no --keep does.
    return ",".join(items) if items else None


def _settings_bytes(settings: Union[str, BytesLike, None]) -> Optional[BytesLike]:
    if settings is None:
        return None
    if isinstance(settings, str):
        return settings.encode("utf-8")
    try:
        memoryview(settings).release()
    except TypeError:
        raise TypeError(f"settings must be str or bytes-like, not {type(settings).__name__}") from None
    return settings


def _thread_count(threads: int) -> int:
    count = operator.index(threads)
    if not 0 <= count <= _MOST_THREADS:
        raise ValueError(f"threads must be 0 (as many as the machine has CPUs) to {_MOST_THREADS}, not {count}")
    return count


def _checked_options(max: bool, settings, keep, threads, repair) -> tuple:
    if max and settings is not None:
        raise TypeError("give max or settings, not both")
    return bool(max), _settings_bytes(settings), _keep_list(keep), _thread_count(threads), bool(repair)


def _run(data: BytesLike, options: tuple, name: bytes = b"") -> Tuple[bytes, Report]:
    outcome = _midi0.convert(data, *options, name)
    if isinstance(outcome, str):
        raise Error(outcome)
    output, tracks, kept, dropped, warning_lines = outcome
    report = Report(tracks, kept, dropped, tuple(warning_lines))
    for line in report.warnings:
        # Two frames up: the caller of convert or convert_file.
        warnings.warn(line, ConversionWarning, stacklevel=3)
    return output, report


@overload
def convert(data: BytesLike, *, max: bool = ..., settings: Union[str, BytesLike, None] = ...,
            keep: Optional[Keep] = ..., threads: int = ..., repair: bool = ...,
            report: Literal[False] = ...) -> bytes: ...
@overload
def convert(data: BytesLike, *, max: bool = ..., settings: Union[str, BytesLike, None] = ...,
            keep: Optional[Keep] = ..., threads: int = ..., repair: bool = ...,
            report: Literal[True]) -> Tuple[bytes, Report]: ...


def convert(data, *, max=False, settings=None, keep=None, threads=1, repair=False, report=False):
    """Converts the bytes of a MIDI file to a format-0 file's bytes.

    data: any bytes-like object (bytes, bytearray, memoryview, mmap, ...), read
    in place; do not change it from another thread while it is converted.
    max: as --max, scale note-on velocities so that the loudest is 127.
    settings: as --metadata, the text of a settings file (str or bytes).
    keep: as --keep, "karaoke,end" or an iterable such as ["karaoke", "end"].
    threads: the most threads the conversion uses; 1 converts on the calling
    thread alone, 0 on as many as the machine has CPUs. The bytes are the same.
    repair: as --repair, data that the normal reading refuses is read again
    by a lenient reading that gets past the damage players get past; each
    kind of repair made is a warning. Data the normal reading accepts gives
    the same bytes either way.
    report: give (bytes, Report) instead of the bytes alone.
    Raises Error when the data or the options cannot be used; TypeError when
    both max and settings are given.
    """
    options = _checked_options(max, settings, keep, threads, repair)
    output, what = _run(data, options)
    return (output, what) if report else output


def convert_file(src: PathLike, dst: PathLike, *, max: bool = False,
                 settings: Union[str, BytesLike, None] = None, keep: Optional[Keep] = None,
                 threads: int = 1, repair: bool = False) -> Report:
    """Converts the file src into the file dst, with the command line's file rules.

    src is read whole and converted before dst is opened, so a failure
    (midi0.Error, or OSError from reading src) leaves dst as it was. When dst
    is src itself (through any name), or any other regular file, new or
    there, the output goes to a new file beside it that then takes its name
    (an existing one's mode bits and owner kept), so a failing write leaves
    dst as it was; a pipe or device, or a folder where no file can be made
    beside dst, is written into directly, as the command line does. Options
    as for convert(); returns the Report.
    """
    options = _checked_options(max, settings, keep, threads, repair)
    with open(src, "rb") as source:
        data = source.read()
        source_status = os.fstat(source.fileno())
    # Named as the command line names it: a .kar's text events are its words.
    output, what = _run(data, options, os.fsencode(src))
    path = os.fsdecode(dst)  # os.fsdecode keeps any bytes of a bytes path
    if _is_same_regular_file(path, source_status):
        _replace_file(path, output)
    else:
        _write_file(path, output)
    return what


def _is_same_regular_file(path: str, source: os.stat_result) -> bool:
    try:
        status = os.stat(path)
    except OSError:
        return False
    return stat.S_ISREG(source.st_mode) and (status.st_dev, status.st_ino) == (source.st_dev, source.st_ino)


def _write_file(path: str, output: bytes) -> None:
    """Another output: a regular file, new or there, whole or as it was; the
    rest (pipes, devices, a link that leads nowhere) written into."""
    try:
        status = os.stat(path)
    except FileNotFoundError:
        status = None
    if (status is None and not os.path.islink(path)) or (status is not None and stat.S_ISREG(status.st_mode)):
        if _replace_file(path, output, flush=False, created=status is None):
            return
    _write_directly(path, output)


def _write_directly(path: str, output: bytes) -> None:
    # Created as the command line creates it: mode 0664 less the umask.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o664)
    with open(fd, "wb") as file:
        file.write(output)


# The most bytes of a file name, and what is added to it for the file beside it.
_LONGEST_NAME = 255
_BESIDE_SUFFIX = b".midi0-"


def _replace_file(path: str, output: bytes, flush: bool = True, created: bool = False) -> bool:
    """The output goes to a new file in the same folder, renamed over the
    file (or to the new name), which stays as it was until then; in place it
    is flushed first. False, with nothing changed, where the folder takes no
    new file (for another output, which is then written directly)."""
    # The folder may allow replacing a file that its own bits protect; the
    # refusal stays the one that opening it for writing would give.
    if not created and not os.access(path, os.W_OK, effective_ids=os.access in os.supports_effective_ids):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    # A symbolic link stays a link: the file it leads to is replaced.
    real = os.fsencode(os.path.realpath(path))
    original = None if created else os.stat(real)
    folder, name = os.path.split(real)
    try:
        fd, temporary = _file_beside(folder or b".", name)
    except (PermissionError, FileNotFoundError, IsADirectoryError, NotADirectoryError):
        if flush:
            raise
        return False
    try:
        if original is not None:
            _take_owner(fd, original)
            # After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
            os.fchmod(fd, stat.S_IMODE(original.st_mode))
        with open(fd, "wb", closefd=False) as file:
            file.write(output)
        # Flushed first in place: a crash soon after the rename must not
        # leave the name on a file whose blocks never reached the disk.
        if flush:
            try:
                os.fsync(fd)
            except OSError as error:
                if error.errno not in (errno.EINVAL, errno.ENOTSUP, errno.ENOSYS):
                    raise
        os.close(fd)
        fd = -1
        os.replace(temporary, real)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        os.unlink(temporary)
        raise
    return True


def _file_beside(folder: bytes, name: bytes) -> Tuple[int, bytes]:
    """A new file ".NAME.midi0-XXXXXXXX" in folder, made with mode 0664 less
    the umask, as a new output would be."""
    for _ in range(100):
        temporary = os.path.join(folder, b"." + _cut_name(name) + _BESIDE_SUFFIX + os.urandom(4).hex().encode())
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o664), temporary
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), os.fsdecode(folder))


def _cut_name(name: bytes) -> bytes:
    """name cut at a character's start where the name beside it would be too long."""
    room = _LONGEST_NAME - 1 - len(_BESIDE_SUFFIX) - 8  # the dot, the suffix, eight random characters
    if len(name) <= room:
        return name
    while room > 0 and name[room] & 0xC0 == 0x80:
        room -= 1
    return name[:room]


def _take_owner(fd: int, original: os.stat_result) -> None:
    """The original's owner and group where this process may give them (root,
    or a group it belongs to); elsewhere the new file stays this process's."""
    try:
        os.fchown(fd, original.st_uid, original.st_gid)
    except OSError:
        try:
            os.fchown(fd, -1, original.st_gid)
        except OSError:
            pass  # the owner is this process's, as a new file's
