// Microbenchmarks of a conversion on generated inputs held in memory: reading
// and checking (ReadMidi), the whole conversion (ReadMidi, planMerge and
// WriteMidiOnThreads on one thread, which merges as it writes), and writing
// a merged Midi alone.
#include "codec/bytesink.h"
#include "codec/bytesource.h"
#include "codec/parse.h"
#include "codec/write.h"
#include "generator.h"
#include "merge/merge.h"
#include "threads/convert.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>

namespace {

const GeneratedFile& input(int which)
{
    static const GeneratedFile files[] = {generateLargeFile(), generateManyTracksFile(),
                                          generateSmallFile()};
    return files[which];
}

Midi readOrDie(const GeneratedFile& file)
{
    ByteSource source = memorySource(file.Bytes);
    Result<Midi> midi = ReadMidi(source);
    if (!midi.ok()) {
        std::fprintf(stderr, "generated input does not read: %s\n", midi.error().Message.c_str());
        std::abort();
    }
    return std::move(midi.value());
}

void reportThroughput(benchmark::State& state, const GeneratedFile& file)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.Bytes.size()));
    state.counters["events/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * file.EventCount), benchmark::Counter::kIsRate);
}

void BM_ReadMidi(benchmark::State& state)
{
    const GeneratedFile& file = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ByteSource source = memorySource(file.Bytes);
        Result<Midi> midi = ReadMidi(source);
        benchmark::DoNotOptimize(midi);
    }
    reportThroughput(state, file);
}

void BM_Convert(benchmark::State& state)
{
    const GeneratedFile& file = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const Midi merged = planMerge(readOrDie(file));
        ByteSink sink;
        Status written = WriteMidiOnThreads(sink, merged);
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(sink.Buffer.data());
    }
    reportThroughput(state, file);
}

void BM_WriteMidi(benchmark::State& state)
{
    const GeneratedFile& file = input(static_cast<int>(state.range(0)));
    const Midi merged = planMerge(readOrDie(file));
    for (auto _ : state) {
        ByteSink sink;
        Status written = WriteMidiOnThreads(sink, merged);
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(sink.Buffer.data());
    }
    reportThroughput(state, file);
}

// Arguments: 0 the 5-million-event 16-track file, 1 the 65535-track file, 2 the small file.
void inputs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("input")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_ReadMidi)->Apply(inputs);
BENCHMARK(BM_Convert)->Apply(inputs);
BENCHMARK(BM_WriteMidi)->Apply(inputs);

BENCHMARK_MAIN();
