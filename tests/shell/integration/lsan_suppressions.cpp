// Fontconfig keeps the font sets it loads (for the first text GTK draws) until the process ends, and
// LeakSanitizer reports them as leaks of ours; the web views' script engine keeps allocations of its own
// (its heap's tables) for the life of the process too. Weak, so that another definition in the same
// program wins.
extern "C" __attribute__((weak, visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
