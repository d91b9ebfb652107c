#include "core/page_sources.hpp"

namespace tarnix::page_sources {

// The head both local pages share. Our pages load nothing from the network: the font stacks fall back to
// what the system has, and the content policy refuses every outside load.
constexpr std::string_view LOOK =
    R"html(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<meta name="color-scheme" content="light">
<style>
  :root {
    --paper: #fbf8f2;
    --porcelain: #f3efe7;
    --ink: #151511;
    --cobalt: #1767b2;
    --deep: #0d477f;
    --abyss: #0a3660;
    --sky: #dcebf7;
    --signal: #ed7d3a;
    --line: rgba(23, 103, 178, .26);
    --soft: rgba(13, 71, 127, .8);
    --on: #fff;
    --on-soft: rgba(255, 255, 255, .78);
    --serif: Fraunces, Georgia, "Times New Roman", serif;
    --sans: Geist, system-ui, -apple-system, "Segoe UI", Roboto, Ubuntu, Cantarell, "Noto Sans", "Helvetica Neue", Arial, sans-serif;
    --mono: "IBM Plex Mono", ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", "Liberation Mono", monospace;
    color-scheme: light;
  }
  *, *::before, *::after { box-sizing: border-box; }
  .logo { display: inline-flex; align-items: center; gap: 9px; color: var(--ink); }
  .logo svg { display: block; flex-shrink: 0; height: 22px; width: auto; }
  [hidden] { display: none !important; }
</style>)html";

// The product's mark and word mark, drawn in the text colour.
constexpr std::string_view LOGO = R"html(<span class="logo" role="img" aria-label="Velmora">
    <svg viewBox="198 366 858 501" width="38" height="22" fill="currentColor" aria-hidden="true" focusable="false">
      <path d="M292 366 258 374 235 388 215 409 200 445 198 759 201 798 213 825 232 847 267 864 684 867 735 862 752 853 765 838 775 814 773 749 766 733 466 433 396 373 375 368Z"/>
      <path d="M725 366 716 368 690 379 673 399 667 422 669 500 678 519 982 823 1012 845 1024 846 1035 843 1045 836 1051 827 1055 816 1056 497 1052 430 1042 410 1029 393 1011 379 991 370 968 366Z"/>
    </svg>
    <svg viewBox="0 0 2466 501" width="108" height="22" fill="currentColor" fill-rule="evenodd" aria-hidden="true" focusable="false">
      <path d="M 0 0 100 0 170 351 240 0 340 0 226 501 114 501 ZM 365 0 627 0 627 84 449 84 449 208 590 208 590 292 449 292 449 417 627 417 627 501 365 501 ZM 653 0 737 0 737 417 903 417 903 501 653 501 ZM 928 0 1028 0 1130 301 1232 0 1332 0 1332 501 1248 501 1248 150 1156 421 1104 421 1012 150 1012 501 928 501 ZM 1539 0 H 1559 A 182 182 0 0 1 1741 182 V 319 A 182 182 0 0 1 1559 501 H 1539 A 182 182 0 0 1 1357 319 V 182 A 182 182 0 0 1 1539 0 ZM 1539 84 H 1559 A 98 98 0 0 1 1657 182 V 319 A 98 98 0 0 1 1559 417 H 1539 A 98 98 0 0 1 1441 319 V 182 A 98 98 0 0 1 1539 84 ZM 1767 0 H 1949 A 140 140 0 0 1 2089 140 V 152 A 140 140 0 0 1 1969 290 L 2089 501 H 1988 L 1902 292 H 1851 V 501 H 1767 ZM 1851 84 H 1949 A 56 56 0 0 1 2005 140 V 152 A 56 56 0 0 1 1949 208 H 1851 ZM 2230 0 2350 0 2466 501 2366 501 2339 383 2241 383 2214 501 2114 501 ZM 2290 173 2322 312 2258 312 Z"/>
    </svg>
  </span>)html";

}  // namespace tarnix::page_sources
