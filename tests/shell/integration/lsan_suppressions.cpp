// Fontconfig keeps the font sets it loads (for the first text GTK draws) until the process ends, and
// LeakSanitizer reports them as leaks of ours. Weak, so that another definition in the same program wins.
extern "C" __attribute__((weak, visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
