// fontconfig keeps its caches until the process ends; LeakSanitizer would
// report them. Only that library is excused: a suppression matches any
// frame of a leak's stack, so excusing GLib or GTK would hide our own
// leaks of their objects. Included once per test program.
#pragma once

extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
