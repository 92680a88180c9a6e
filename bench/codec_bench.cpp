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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// The static array is filled on the first call, all three files at once, so even a run filtered
// down to one input pays for generating the others. That happens in the setup of a benchmark,
// before its timed loop. The index is not checked: which must be 0, 1 or 2.
const GeneratedFile& input(int which)
{
    static const GeneratedFile files[] = {generateLargeFile(), generateManyTracksFile(),
                                          generateSmallFile()};
    return files[which];
}

// Aborts rather than returning an error, because a timing on an input that fails to read would
// mean nothing.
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

// Call it after the timed loop, when the iteration count is final. Both rates refer to the input
// file, also for the writing benchmarks, so the figures of reading, converting and writing one
// file can be compared directly.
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
        // A new source each round, so that no state of the previous read carries over.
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
        // The sink starts empty each round, so growing its buffer is part of the measured time.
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
    // Reading and planning stay outside the timed loop. The same const plan is written every
    // round.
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

// These lines only register the functions; they run when main calls RunSpecifiedBenchmarks.
BENCHMARK(BM_ReadMidi)->Apply(inputs);
BENCHMARK(BM_Convert)->Apply(inputs);
BENCHMARK(BM_WriteMidi)->Apply(inputs);

namespace {

// The files of a directory (midi0_generate's), each read and written, so that
// every shape's check and merge can be timed apart from the process.
void registerFilesOf(const std::filesystem::path& directory)
{
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().extension() == ".mid")
            paths.push_back(entry.path());
    // Directory iteration has no specified order; sorting keeps the order of the report the same
    // between runs.
    std::sort(paths.begin(), paths.end());
    for (const std::filesystem::path& path : paths) {
        // The benchmarks run long after this loop has ended, so the two lambdas below share
        // ownership of the bytes by capturing the pointer by value. A reference to the local would
        // dangle.
        auto file = std::make_shared<GeneratedFile>();
        std::ifstream in(path, std::ios::binary);
        file->Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A file from disk brings no event count, so one untimed read supplies it. An unreadable
        // file therefore aborts here, before any benchmark has run.
        file->EventCount = inputEventCount(readOrDie(*file).Facts);
        const std::string name = path.filename().string();
        benchmark::RegisterBenchmark(("BM_ReadMidi/" + name).c_str(), [file](benchmark::State& state) {
            for (auto _ : state) {
                ByteSource source = memorySource(file->Bytes);
                Result<Midi> midi = ReadMidi(source);
                benchmark::DoNotOptimize(midi);
            }
            reportThroughput(state, *file);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_WriteMidi/" + name).c_str(), [file](benchmark::State& state) {
            // The library may call this function several times while it settles on an iteration
            // count; each call plans anew, outside the timed loop.
            const Midi merged = planMerge(readOrDie(*file));
            for (auto _ : state) {
                ByteSink sink;
                Status written = WriteMidiOnThreads(sink, merged);
                benchmark::DoNotOptimize(written);
                benchmark::DoNotOptimize(sink.Buffer.data());
            }
            reportThroughput(state, *file);
        })->Unit(benchmark::kMillisecond);
    }
}

} // namespace

// MIDI0_BENCH_INPUTS=DIRECTORY adds the files there (midi0_generate DIRECTORY
// makes the benchmark's inputs).
int main(int argc, char** argv)
{
    // Registration must come before RunSpecifiedBenchmarks, which runs only what is registered by
    // then.
    if (const char* directory = std::getenv("MIDI0_BENCH_INPUTS"))
        registerFilesOf(directory);
    // Initialize takes the library's own flags out of argv, so what the next check finds left over
    // is a mistyped option.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
