#!/usr/bin/python3
"""The same conversion done with the mido library, as a yardstick for midi0.

Reads IN, merges its tracks, keeps channel messages and tempo changes (the
times of what is dropped carry over to the next kept message), ends the track
at the last kept message and saves OUT as a type-0 file.
Usage: mido_convert.py IN OUT
"""
import struct
import sys

import mido
from mido.midifiles import midifiles


def read_file_header_unsigned(infile):
    # mido 1.2 unpacks the header words as signed numbers, so a file of 65535
    # tracks would read as one of -1 tracks, that is none.
    name, size = midifiles.read_chunk_header(infile)
    if name != b'MThd':
        raise IOError('MThd not found. Probably not a MIDI file')
    data = infile.read(size)
    if len(data) < 6:
        raise EOFError
    return struct.unpack('>HHH', data[:6])


def kept(merged):
    carried = 0
    for message in merged:
        if message.is_meta and message.type != 'set_tempo' or message.type == 'sysex':
            carried += message.time
            continue
        message.time += carried
        carried = 0
        yield message


def convert(source, target):
    midifiles.read_file_header = read_file_header_unsigned
    midi = mido.MidiFile(source)
    track = mido.MidiTrack(kept(mido.merge_tracks(midi.tracks)))
    track.append(mido.MetaMessage('end_of_track', time=0))
    mido.MidiFile(type=0, ticks_per_beat=midi.ticks_per_beat, tracks=[track]).save(target)


def main():
    convert(sys.argv[1], sys.argv[2])


if __name__ == '__main__':
    main()
