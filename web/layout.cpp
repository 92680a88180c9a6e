// Where the fields of struct midi0_report lie in WebAssembly memory, so that the
// worker finds them by the compiler's offsets instead of a copy of the layout.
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

} // extern "C"
