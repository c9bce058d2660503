// The toolkit keeps caches until the process ends (fontconfig, Pango's font
// maps, GLib's type system, GTK's style data); LeakSanitizer would report
// them as leaks. Included once per test program; our own leaks still show.
#pragma once

extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n";
}
