// Link-time library of the Node.js command line: where Emscripten's file
// system for Node.js (NODERAWFS) answers otherwise than the operating system,
// the driver gets the operating system's answer.
mergeInto(LibraryManager.library, {
  // The WebAssembly build converts on one thread: the CPU mask the driver
  // asks for holds one CPU, and counting it gives one.
  sched_getaffinity: function (pid, size, mask) {
    HEAPU8.fill(0, mask, mask + size);
    if (size > 0) HEAPU8[mask] = 1;
    return 0;
  },
  __sched_cpucount: function (size, mask) {
    var count = 0;
    for (var at = 0; at < size; ++at)
      for (var byte = HEAPU8[mask + at]; byte; byte >>= 1) count += byte & 1;
    return count;
  },

  // Emscripten 3.1.6's C library declares getrandom but holds none; the
  // names of the driver's temporary files take their bits from Node.js.
  getrandom: function (buffer, size, flags) {
    require("crypto").randomFillSync(HEAPU8.subarray(buffer, buffer + size));
    return size;
  },

  // Emscripten's mmap of a file copies it into memory, where a file cut short
  // during the copy would read as zeros with no error; failing it makes the
  // driver read the file in large reads, as it does any input it cannot map.
  _mmap_js: function () {
    return -{{{ cDefine("ENODEV") }}};
  },

  // Emscripten's fstat looks the descriptor's path up again, which fails for
  // the standard streams (they have none) and names another file once that
  // path is renamed or removed: ask Node.js about the descriptor itself.
  __syscall_fstat64__deps: ["$SYSCALLS", "$FS", "$ERRNO_CODES"],
  __syscall_fstat64: function (fd, buf) {
    try {
      var stream = SYSCALLS.getStreamFromFD(fd);
      return SYSCALLS.doStat(function () { return fs.fstatSync(stream.nfd); }, stream.path, buf);
    } catch (e) {
      if (e && e.code && ERRNO_CODES[e.code]) return -ERRNO_CODES[e.code];
      if (typeof FS == "undefined" || !(e instanceof FS.ErrnoError)) throw e;
      return -e.errno;
    }
  },

  // Emscripten takes the standard streams for terminals, and no file opened
  // by name for one (/dev/tty): ask Node.js whether the descriptor is one.
  fd_fdstat_get__deps: ["$SYSCALLS", "$FS"],
  fd_fdstat_get: function (fd, pbuf) {
    try {
      var stream = SYSCALLS.getStreamFromFD(fd);
      var terminal = require("tty").isatty(stream.nfd);
      HEAP8[pbuf >> 0] = terminal ? {{{ cDefine("__WASI_FILETYPE_CHARACTER_DEVICE") }}}
        : FS.isDir(stream.mode) ? {{{ cDefine("__WASI_FILETYPE_DIRECTORY") }}}
        : FS.isLink(stream.mode) ? {{{ cDefine("__WASI_FILETYPE_SYMBOLIC_LINK") }}}
        : {{{ cDefine("__WASI_FILETYPE_REGULAR_FILE") }}};
      return 0;
    } catch (e) {
      if (typeof FS == "undefined" || !(e instanceof FS.ErrnoError)) throw e;
      return e.errno;
    }
  },
});
