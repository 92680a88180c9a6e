// The conversion's threaded entries: the check, the sorting of the tracks
// that go back in time and the write on as many threads as work allows,
// each path chosen by the plan (plan.h). With one thread, or a file too
// small for threads to pay, they take the one-thread paths: ReadMidi in
// file order, sortKeptTracks, WriteMidi with the merge on the calling thread.
// Every path gives the same Midi and the same bytes. All run on the pool
// they are given, the conversion's, which starts its workers only when a
// path takes threads; with none (or one another step holds), on a pool of
// their own for the call.
#pragma once

#include "base/error.h"
#include "base/work.h"
#include "codec/bytesink.h"
#include "codec/bytesource.h"
#include "codec/midi.h"
#include "merge/select.h"
#include "threads/runner.h"

#include <vector>

// ReadMidi, with the checkpoints a merge by time ranges needs, and the
// tracks of an input held whole in memory checked side by side where that
// pays (the facts, and the first fault in file order, exactly ReadMidi's).
Result<Midi> ReadMidiOnThreads(ByteSource& reader, const Work& work, WorkerPool* pool = nullptr);

// sortKeptTracks, the tracks sorted side by side where the plan says so
// (each by sortKeptEvents), for planMerge to take ready-made.
Result<std::vector<SortedTrack>> SortKeptTracksOnThreads(const Midi& midi, const KeepList& keep, const Work& work,
                                                          WorkerPool* pool = nullptr);

// WriteMidi, the merged track written by the merge the plan chooses: by a
// crew, by time ranges, or on the calling thread.
[[nodiscard]] Status WriteMidiOnThreads(ByteSink& writer, const Midi& midi, const Work& work = {},
                                        WorkerPool* pool = nullptr);
