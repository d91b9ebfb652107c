// Sanitizer builds only. Fontconfig keeps the font sets it loads (for the first text GTK lays out) until
// the process ends, and LeakSanitizer would report them as leaks of ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
