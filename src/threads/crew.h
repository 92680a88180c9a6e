// The merge of many tracks playing at once on several threads: batch by
// batch as on one thread, each batch made by a crew of workers side by side
// (groups of tracks gathered, shares of the batch sorted and encoded) while
// the calling thread writes the batch before. The bytes are the one-thread
// merge's.
#pragma once

#include "base/error.h"
#include "base/work.h"
#include "codec/bytesink.h"
#include "codec/encoder.h"
#include "codec/midi.h"
#include "threads/runner.h"

// The merged track's events, then its end of track, into sink; on one thread
// if no other can be started.
[[nodiscard]] Status writeByCrew(WorkerPool& pool, ByteSink& sink, const Midi& merged, const Work& work,
                                 WriteProgress& progress);
