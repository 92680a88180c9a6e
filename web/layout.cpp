// Where the fields of struct midi0_report and struct midi0_options lie in
// WebAssembly memory, so that JavaScript finds them by the compiler's offsets
// instead of a copy of the layout.
#include <midi0.h>

#include <cstddef>

extern "C" {

// size, then the offsets of tracks_merged, events_kept, events_dropped, warnings.
const unsigned* midi0_web_report_layout(void)
{
    static const unsigned layout[] = {
        sizeof(midi0_report),
        offsetof(midi0_report, tracks_merged),
        offsetof(midi0_report, events_kept),
        offsetof(midi0_report, events_dropped),
        offsetof(midi0_report, warnings),
    };
    return layout;
}

// size, then the offsets of adjustment, settings, settings_size, keep,
// keep_size, threads, repair, input_name.
const unsigned* midi0_web_options_layout(void)
{
    static const unsigned layout[] = {
        sizeof(midi0_options),
        offsetof(midi0_options, adjustment),
        offsetof(midi0_options, settings),
        offsetof(midi0_options, settings_size),
        offsetof(midi0_options, keep),
        offsetof(midi0_options, keep_size),
        offsetof(midi0_options, threads),
        offsetof(midi0_options, repair),
        offsetof(midi0_options, input_name),
    };
    return layout;
}

} // extern "C"
