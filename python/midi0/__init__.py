"""Converts Standard MIDI Files to format 0, with the midi0 command line's bytes.

    import midi0
    output = midi0.convert(data)                       # bytes in, bytes out
    output, report = midi0.convert(data, keep="karaoke,end", report=True)
    midi0.convert_file("song.mid", "song-format0.mid", max=True)

A file that cannot be converted raises midi0.Error (a ValueError) with the
command line's message; the warnings of a settings text arrive through the
warnings module as midi0.ConversionWarning. The conversion releases the GIL,
and the module keeps no state between calls, so threads convert at once.
"""
from __future__ import annotations

import dataclasses
import operator
import os
import secrets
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
    """What the conversion ignored, such as an unknown key of a settings text."""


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


def _checked_options(max: bool, settings, keep, threads) -> tuple:
    if max and settings is not None:
        raise TypeError("give max or settings, not both")
    return bool(max), _settings_bytes(settings), _keep_list(keep), _thread_count(threads)


def _run(data: BytesLike, options: tuple) -> Tuple[bytes, Report]:
    outcome = _midi0.convert(data, *options)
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
            keep: Optional[Keep] = ..., threads: int = ..., report: Literal[False] = ...) -> bytes: ...
@overload
def convert(data: BytesLike, *, max: bool = ..., settings: Union[str, BytesLike, None] = ...,
            keep: Optional[Keep] = ..., threads: int = ..., report: Literal[True]) -> Tuple[bytes, Report]: ...


def convert(data, *, max=False, settings=None, keep=None, threads=1, report=False):
    """Converts the bytes of a MIDI file to a format-0 file's bytes.

    data: any bytes-like object (bytes, bytearray, memoryview, mmap, ...), read
    in place; do not change it from another thread while it is converted.
    max: as --max, scale note-on velocities so that the loudest is 127.
    settings: as --metadata, the text of a settings file (str or bytes).
    keep: as --keep, "karaoke,end" or an iterable such as ["karaoke", "end"].
    threads: the most threads the conversion uses; 1 converts on the calling
    thread alone, 0 on as many as the machine has CPUs. The bytes are the same.
    report: give (bytes, Report) instead of the bytes alone.
    Raises Error when the data or the options cannot be used; TypeError when
    both max and settings are given.
    """
    options = _checked_options(max, settings, keep, threads)
    output, what = _run(data, options)
    return (output, what) if report else output


def convert_file(src: PathLike, dst: PathLike, *, max: bool = False,
                 settings: Union[str, BytesLike, None] = None, keep: Optional[Keep] = None,
                 threads: int = 1) -> Report:
    """Converts the file src into the file dst, as the command line does.

    src is read whole and converted before dst is touched, so a failure
    (midi0.Error, or OSError from reading src) leaves dst as it was, and src
    and dst may name the same file. The output goes to a new file beside dst
    that then replaces it, keeping the mode bits of a dst that exists.
    Options as for convert(); returns the Report.
    """
    options = _checked_options(max, settings, keep, threads)
    with open(src, "rb") as source:
        data = source.read()
    output, what = _run(data, options)
    _write_file(dst, output)
    return what


def _write_file(dst: PathLike, output: bytes) -> None:
    # A link keeps naming the converted file: the target is what is replaced.
    # (Names as str throughout: os.fsdecode keeps any bytes of a bytes path.)
    path = os.path.realpath(os.fsdecode(dst))
    try:
        existing: Optional[os.stat_result] = os.stat(path)
    except FileNotFoundError:
        existing = None
    # A device, a pipe or a file of several names is written as it stands:
    # replacing it would detach it from its other names or make a new file.
    # So is a file closed to writing, which open() then refuses as the
    # command line does (a rename would replace it all the same).
    if existing is not None and (not stat.S_ISREG(existing.st_mode) or existing.st_nlink > 1
                                 or not os.access(path, os.W_OK)):
        _write_in_place(path, output)
        return
    try:
        temporary, fd = _create_beside(path, existing)
    except PermissionError:
        # A folder closed to new files where the file itself may be written.
        if existing is None:
            raise
        _write_in_place(path, output)
        return
    try:
        with open(fd, "wb") as file:
            file.write(output)
        os.replace(temporary, path)
    except BaseException:
        _remove_quietly(temporary)
        raise


def _create_beside(path: str, existing: Optional[os.stat_result]) -> Tuple[str, int]:
    """A new file in the folder of path, with the mode and owner of the file it replaces."""
    folder, name = os.path.split(path)
    for _ in range(100):
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}")
        try:
            # A new output is created as the command line creates it: 0664 less the umask.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o664)
        except FileExistsError:
            continue
        try:
            if existing is not None:
                os.fchmod(fd, stat.S_IMODE(existing.st_mode))
                if (existing.st_uid, existing.st_gid) != _owner_of(fd):
                    os.fchown(fd, existing.st_uid, existing.st_gid)
        except BaseException:
            os.close(fd)
            _remove_quietly(temporary)
            raise
        return temporary, fd
    raise FileExistsError(f"no free name for a file beside {path!r}")


def _owner_of(fd: int) -> Tuple[int, int]:
    status = os.fstat(fd)
    return status.st_uid, status.st_gid


def _write_in_place(path: str, output: bytes) -> None:
    with open(path, "wb") as file:
        file.write(output)


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
