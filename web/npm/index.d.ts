// Types of the midi0 package: Standard MIDI Files (format 0, 1 or 2) converted
// into format-0 files with one track, by the same core as the command line.

/** What to do with the note-on velocities and the ticks per quarter note. */
export type Adjustment =
  /** Nothing: the events as they are (the default). */
  | "none"
  /** Scale note-on velocities so that the loudest is 127, as `--max`. */
  | "max"
  /** Apply a settings file's key=value lines, as `--metadata FILE`: its text, or its bytes as read. */
  | { settings: string | Uint8Array };

/** One item of the `--keep` list. */
export type KeepItem =
  | "lyrics" | "text" | "karaoke" | "markers" | "signatures" | "names" | "sysex" | "end" | "all";

export interface ConvertOptions {
  adjustment?: Adjustment;
  /**
   * What to keep beyond channel events and tempo changes, as `--keep LIST`:
   * a comma-separated text such as "karaoke,end" or a list of items.
   * An empty text or list keeps nothing more.
   */
  keep?: string | readonly (KeepItem | string)[];
  /**
   * As `--repair`: a file that the normal reading refuses is read again by a
   * lenient reading that gets past the damage players get past, and each kind
   * of repair made is a line of `Report.warnings`. A file the normal reading
   * accepts gives the same bytes either way. The default is false.
   */
  repair?: boolean;
  /**
   * The input's file name, as the command line's INPUT.mid: a name ending in
   * `.kar` counts the file's text events among the words dropped, as karaoke
   * files hold their words there. The default is none.
   */
  name?: string;
}

/** What a conversion did. */
export interface Report {
  /** The track chunks of the input. */
  tracksMerged: number;
  /** The input's events written to the output. */
  eventsKept: number;
  /** The input's events left out. */
  eventsDropped: number;
  /**
   * The command line's warnings, one text each, in its order: about the
   * settings file (unknown keys, lines without "="), then the repairs made
   * (with `repair`), and last the words dropped.
   */
  warnings: string[];
}

export interface Converted {
  /** The format-0 file. */
  output: Uint8Array;
  report: Report;
}

/** The bytes of a Standard MIDI File. */
export type Input = Uint8Array | ArrayBufferView | ArrayBuffer | SharedArrayBuffer;

/** A conversion that failed: `message` is the command line's message without the date and time. */
export declare class Midi0Error extends Error {
  constructor(message: string);
  readonly name: "Midi0Error";
}

/**
 * Converts a Standard MIDI File into a format-0 file. Loads the WebAssembly
 * core on first use. Rejects with a Midi0Error when the file cannot be
 * converted, with a TypeError when the arguments are not of the kinds above.
 */
export declare function convert(input: Input, options?: ConvertOptions): Promise<Converted>;

/** The loaded core, for converting without awaiting each file. */
export interface Converter {
  /** As `convert`, synchronously: throws a Midi0Error or a TypeError. */
  convert(input: Input, options?: ConvertOptions): Converted;
  /** The core's version, as "1.0.0". */
  readonly version: string;
}

/** Loads the WebAssembly core once (later calls give the same one). */
export declare function load(): Promise<Converter>;

/** The package's version, as "1.0.0". */
export declare const version: string;
