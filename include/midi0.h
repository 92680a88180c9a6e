/* midi0: converts Standard MIDI Files (format 0, 1 or 2) held in memory into
   format-0 files with one track. No global state: calls on different data may
   run at once from several threads. The library never prints, never exits and
   never touches files. */
#ifndef MIDI0_H
#define MIDI0_H

#include <stddef.h>

/* Marks what the shared library exports; everything else in it is hidden. */
#ifndef MIDI0_API
#if defined(__GNUC__)
#define MIDI0_API __attribute__((visibility("default")))
#else
#define MIDI0_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum midi0_adjustment { MIDI0_PLAIN = 0, MIDI0_MAX = 1, MIDI0_SETTINGS = 2 };

/* Converts a Standard MIDI File held in memory into a format-0 file.
   adjustment: MIDI0_PLAIN, MIDI0_MAX (as --max) or MIDI0_SETTINGS (as --metadata,
   with settings/settings_size the text of a settings file).
   On success: returns 0, *output and *output_size hold a new buffer, *message is NULL.
   On failure: returns 1, *output is NULL, *message holds a new NUL-terminated text,
   the message the command line prints, without date and time.
   Free both with midi0_free. */
MIDI0_API int midi0_convert(const unsigned char* input, size_t input_size,
                            enum midi0_adjustment adjustment,
                            const char* settings, size_t settings_size,
                            unsigned char** output, size_t* output_size, char** message);

MIDI0_API void midi0_free(void* memory);

/* The version, as "1.0.0". */
MIDI0_API const char* midi0_version(void);

/* What a conversion did, filled in by midi0_convert_keep and
   midi0_convert_options on success. */
struct midi0_report {
    size_t tracks_merged;              /* track chunks in the input */
    unsigned long long events_kept;    /* input events written to the output */
    unsigned long long events_dropped; /* input events left out */
    /* The warnings, one per line, each line ending in "\n"; NULL when there
       are none. Free with midi0_free. From midi0_convert_options, all of them
       in the command line's order: the settings file's (unknown keys, lines
       without "="), those of the repairs made (with repair set), and last the
       words dropped (lyric events, and text events with a .kar input_name).
       From midi0_convert_keep, as before the words warning came: the
       settings file's, then the repairs'. */
    char* warnings;
};

/* As midi0_convert, and:
   keep/keep_size: the --keep list as text ("lyrics,sysex", ...); NULL or empty
   keeps nothing beyond the default. An unknown item fails with the command
   line's message.
   report: when not NULL, filled in on success; on failure its warnings is NULL
   and its figures are 0. */
MIDI0_API int midi0_convert_keep(const unsigned char* input, size_t input_size,
                                 enum midi0_adjustment adjustment,
                                 const char* settings, size_t settings_size,
                                 const char* keep, size_t keep_size,
                                 unsigned char** output, size_t* output_size, char** message,
                                 struct midi0_report* report);

/* Every choice a conversion takes, for midi0_convert_options; all zero is
   the plain conversion on one thread, as midi0_convert gives it. */
struct midi0_options {
    enum midi0_adjustment adjustment; /* as for midi0_convert */
    const char* settings;             /* for MIDI0_SETTINGS, as for midi0_convert */
    size_t settings_size;
    const char* keep; /* as for midi0_convert_keep */
    size_t keep_size;
    /* The most threads the conversion uses: 0 or 1, the calling thread
       alone; MIDI0_ALL_CPUS, as many as the machine has CPUs. The result is
       the same with any number; a file too small to gain starts none. */
    unsigned threads;
    /* Non-zero: a file that the normal reading refuses is read again by the
       lenient reading of --repair, which gets past the damage players get
       past (see the manual page); each kind of repair made is a warning. A
       file the normal reading accepts converts to the same bytes either way. */
    int repair;
    /* The input's file name (NUL-terminated) or NULL: only whether it ends in
       .kar matters, as for the command line's INPUT.mid, whose karaoke files
       hold their words in text events too. */
    const char* input_name;
};

#define MIDI0_ALL_CPUS (~0u)

/* As midi0_convert_keep, with its choices in options (NULL: all zero). */
MIDI0_API int midi0_convert_options(const unsigned char* input, size_t input_size,
                                    const struct midi0_options* options,
                                    unsigned char** output, size_t* output_size, char** message,
                                    struct midi0_report* report);

#ifdef __cplusplus
}
#endif

#endif
