// Sanitizer builds only. Fontconfig keeps the font sets it loads (for the first text GTK lays out) until
// the process ends, and LeakSanitizer would report them as leaks of ours.
// The web views' script engine keeps allocations of its own (its heap's tables) for the life of the process
// too.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
