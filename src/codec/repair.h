// The lenient reading of --repair: a file that the normal reading refused is
// read again the way players get past its damage (a RIFF wrapper, bytes
// before the header, chunks of other kinds or off their place, tracks cut
// short or running on after their end, system messages and data bytes above
// 127 inside tracks), and what it keeps is written as a clean Standard MIDI
// File for the normal reading to take. It knows nothing of threads or faces.
#pragma once

#include "base/error.h"
#include "codec/bytesource.h"
#include "codec/midi.h"

#include <string>
#include <vector>

struct Repaired {
    InputBytes Bytes; // the clean file, owned: the header, then each track chunk found with the events kept
    // One line for each kind of repair made, in the order of the first of
    // each in the file: "warning: repaired: ...".
    std::vector<std::string> Lines;
};

// Reads source again from its first byte (every byte the normal reading
// took is still in it), asking for more only as far as the reading gets.
// Refused: what is not a MIDI file at all, or holds no track chunk where the
// header declares some, with an empty message (the normal reading's stands);
// a format above 2 ("Invalid midi type") and running status with no status
// before it ("Running event with no previous midi event") with the normal
// reading's message for them; a failing read with its error.
Result<Repaired> repairMidi(ByteSource& source);
