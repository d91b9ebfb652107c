/*
 * Checks the download rules. download_url_kind decides to save, open outside or refuse a URL,
 * given the web app's origin and the local origin. sanitize_file_name, split_file_extension and
 * trim_file_name_end make a name that Windows can write. free_download_name numbers a name until
 * the taken callback finds it free, and the pending list pairs URLs with the paths chosen for
 * them. The last test builds random names from awkward pieces and checks that every sanitized
 * result keeps all the rules at once.
 */
#include "core/downloads.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/unicode_space.hpp"

namespace tarnix {
namespace {

// The web app's origin and the local origin, each ending in a slash.
constexpr std::string_view APP = "https://acme.velmora.example/";
constexpr std::string_view LOCAL = "velmora://app/";

TEST(Downloads, UrlKind) {
  // data: URLs are saved whatever their case or leading space, and blob: only when its inner URL
  // lies under one of the two origins. https under the app origin is saved, while plain http to
  // the same host, or any other http or https, opens outside. Other schemes and an empty URL are
  // refused.
  const std::pair<std::string, DownloadKind> cases[] = {
      {"DATA:text/plain,hi", DownloadKind::Save},
      {" data:,x", DownloadKind::Save},
      {"blob:https://acme.velmora.example/9f2", DownloadKind::Save},
      {"Blob:velmora://app/1", DownloadKind::Save},
      {"blob:https://evil.test/9f2", DownloadKind::Refuse},
      {"blob:", DownloadKind::Refuse},
      {"https://acme.velmora.example/files/report.pdf", DownloadKind::Save},
      {"velmora://app/x", DownloadKind::Save},
      {"https://evil.test/a.exe", DownloadKind::OpenOutside},
      {"HTTP://evil.test/a.exe", DownloadKind::OpenOutside},
      {"http://acme.velmora.example/report.pdf", DownloadKind::OpenOutside},
      {"ftp://evil.test/a", DownloadKind::Refuse},
      {"mailto:someone", DownloadKind::Refuse},
      {"file:///C:/x", DownloadKind::Refuse},
      {"", DownloadKind::Refuse},
  };
  for (const auto& [url, kind] : cases) {
    EXPECT_EQ(download_url_kind(url, APP, LOCAL), kind) << url;
  }
  // Without a web app nothing of its host is saved.
  EXPECT_EQ(download_url_kind("https://acme.velmora.example/r.pdf", "", LOCAL), DownloadKind::OpenOutside);
  // With no app origin, a blob can match only the local one.
  EXPECT_EQ(download_url_kind("blob:https://acme.velmora.example/1", "", LOCAL), DownloadKind::Refuse);
}

TEST(Downloads, SanitizeFileName) {
  // 300 bytes, past the 200-byte limit the length cases show.
  const std::string stem300(300, 's');
  // 150 two-byte characters: a cut at 196 bytes falls between two characters; at 197 inside one.
  std::string two_byte_stem;
  for (int i = 0; i < 150; ++i) two_byte_stem += "\u00e9";
  // Characters Windows forbids and control characters, DEL and C1 included, become '_'. Dots and
  // Unicode spaces are trimmed from both ends, but a tab is replaced before trimming, so it stays
  // as '_'. A name left empty becomes "download".
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"", "download"},
      {"...", "download"},
      {" . ", "download"},
      {"\u00a0.\u3000", "download"},
      {"a:b|c?.txt", "a_b_c_.txt"},
      {"\"*/<>\\.x", "______.x"},
      {"..report.pdf.", "report.pdf"},
      {" . report.pdf . ", "report.pdf"},
      {"\treport.pdf\t", "_report.pdf_"},
      {"\u00a0report.pdf\u00a0", "report.pdf"},
      {"a\u0085b", "a_b"},
      {"a\u009fb\u007fc\u00a1", "a_b_c\u00a1"},
      {"line\nbreak\r.txt", "line_break_.txt"},
      {"r\u00e9sum\u00e9 \u2014 \u65e5\u672c.pdf", "r\u00e9sum\u00e9 \u2014 \u65e5\u672c.pdf"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..\\..\\boot.ini", "_.._boot.ini"},
      // Device names.
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"Lpt9.log", "_Lpt9.log"},
      {"nul .txt", "_nul .txt"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"COM0", "_COM0"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"xcon.txt", "xcon.txt"},
      {"conin$.txt", "_conin$.txt"},
      {"CONOUT$", "_CONOUT$"},
      {"COM\u00b9.txt", "_COM\u00b9.txt"},
      {"lpt\u00b3", "_lpt\u00b3"},
      {"COM\u00b4.txt", "COM\u00b4.txt"},
      // Length.
      {stem300 + ".pdf", std::string(196, 's') + ".pdf"},
      {stem300, std::string(200, 's')},
      {stem300 + ".tar.gz", std::string(193, 's') + ".tar.gz"},
      {two_byte_stem + ".pdf", two_byte_stem.substr(0, 196) + ".pdf"},
      {two_byte_stem + ".pd", two_byte_stem.substr(0, 196) + ".pd"},
      {std::string(195, 's') + "   x.pdf", std::string(195, 's') + " .pdf"},
      {std::string(197, 's') + "   xx", std::string(197, 's')},
      // Bytes that are no UTF-8 character.
      {"a\xff\xc3.txt", "a__.txt"},
  };
  // A reserved device name before the first dot gets a leading '_', in any case and ignoring
  // trailing spaces. COM0 and the superscript digits count; COM10, CONSOLE and an acute accent do
  // not. Too long a name loses bytes from the end of its stem, whole characters only, so the
  // extension survives: 300 's' + .pdf keeps 196 's'. Each undecodable byte becomes '_'.
  for (const auto& [name, expected] : cases) {
    // A stem cut that ends in spaces keeps them when an extension follows. A name without an
    // extension is trimmed again after the cut, so 197 's' plus three spaces becomes 197 's'.
    const std::string got = sanitize_file_name(name);
    EXPECT_EQ(got, expected) << name;
    EXPECT_LE(got.size(), MAX_FILE_NAME_BYTES) << name;
  }
}

TEST(Downloads, SplitFileExtension) {
  struct Case {
    std::string_view name;
    std::string_view stem;
    std::string_view extension;
  };
  // An extension is the part after the last dot, up to 12 letters or digits, or that plus a
  // preceding .tar. A space, hyphen or non-ASCII character there means none. A name that is a
  // single dot-started word has none, while .tar.gz alone splits as .tar and .gz.
  const Case cases[] = {
      {"photo.JPEG", "photo", ".JPEG"},
      {"backup.TAR.GZ", "backup", ".TAR.GZ"},
      {"archive.tar.gz", "archive", ".tar.gz"},
      {".tar.gz", ".tar", ".gz"},
      {"a.tar.gz", "a", ".tar.gz"},
      {"x.tar", "x", ".tar"},
      {"data.1234567890123", "data.1234567890123", ""},
      {"data.123456789012", "data", ".123456789012"},
      {"notes.tx t", "notes.tx t", ""},
      {".bashrc", ".bashrc", ""},
      {"report.", "report.", ""},
      {"report", "report", ""},
      {"", "", ""},
      {"v1.2.pdf", "v1.2", ".pdf"},
      {"a.b-c", "a.b-c", ""},
      {"r\u00e9sum\u00e9.\u00e9", "r\u00e9sum\u00e9.\u00e9", ""},
  };
  for (const Case& c : cases) {
    const auto [stem, extension] = split_file_extension(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
  }
}

TEST(Downloads, TrimFileNameEnd) {
  // Trailing dots, spaces and tabs are removed; leading ones stay.
  EXPECT_EQ(trim_file_name_end("a. .\u00a0.\t"), "a");
  EXPECT_EQ(trim_file_name_end(". a"), ". a");
  EXPECT_EQ(trim_file_name_end("..."), "");
}

TEST(Downloads, FreeNameCountsUpAndGivesUp) {
  std::set<std::string> files = {"report.pdf", "report (1).pdf", "archive.tar.gz", "notes"};
  const auto taken = [&](const std::string& name) { return files.count(name) > 0; };
  // A free name is returned as it is. Otherwise " (n)" is tried from 1, placed before the
  // extension, with .tar.gz kept whole.
  EXPECT_EQ(free_download_name("other.pdf", taken), "other.pdf");
  EXPECT_EQ(free_download_name("report.pdf", taken), "report (2).pdf");
  EXPECT_EQ(free_download_name("archive.tar.gz", taken), "archive (1).tar.gz");
  EXPECT_EQ(free_download_name("notes", taken), "notes (1)");

  int asked = 0;
  const auto all_taken = [&](const std::string&) {
    ++asked;
    return true;
  };
  // The plain name and then every number up to MAX_DOWNLOAD_NAME_NUMBER are asked once each before
  // giving up.
  EXPECT_EQ(free_download_name("report.pdf", all_taken), std::nullopt);
  EXPECT_EQ(asked, 1 + MAX_DOWNLOAD_NAME_NUMBER);
  EXPECT_EQ(numbered_file_name("report.pdf", MAX_DOWNLOAD_NAME_NUMBER), "report (9999).pdf");
}

TEST(Downloads, PendingList) {
  std::vector<PendingDownload> list;
  add_pending_download(list, "https://a/1", "/home/u/Downloads/Report.pdf");
  add_pending_download(list, "https://a/2", "/home/u/Downloads/b.pdf");
  // The same URL may wait twice, for two different paths.
  add_pending_download(list, "https://a/1", "/home/u/Downloads/Report (1).pdf");
  const auto before = list;

  EXPECT_EQ(take_pending_download(list, "https://a/3"), std::nullopt);
  // URLs match exactly, case included, and a miss leaves the list as it was.
  EXPECT_EQ(take_pending_download(list, "HTTPS://a/1"), std::nullopt);
  EXPECT_EQ(list, before);

  // Paths, unlike URLs, compare without case, but a trailing space makes a different path.
  EXPECT_TRUE(pending_download_name_taken(list, "/home/u/downloads/REPORT.PDF"));
  EXPECT_FALSE(pending_download_name_taken(list, "/home/u/Downloads/Report.pdf "));
  EXPECT_FALSE(pending_download_name_taken(list, "/home/u/Downloads/c.pdf"));

  // The oldest entry for a URL is taken first and removed, leaving the others in order.
  EXPECT_EQ(take_pending_download(list, "https://a/1"), "/home/u/Downloads/Report.pdf");
  EXPECT_EQ(list, (std::vector<PendingDownload>{before[1], before[2]}));
  EXPECT_FALSE(pending_download_name_taken(list, "/home/u/Downloads/Report.pdf"));
  EXPECT_EQ(take_pending_download(list, "https://a/1"), "/home/u/Downloads/Report (1).pdf");
  EXPECT_EQ(take_pending_download(list, "https://a/1"), std::nullopt);
  EXPECT_EQ(list, (std::vector<PendingDownload>{before[1]}));
}

TEST(Downloads, Notice) {
  // The title names the file, or "a file" when the name is missing or empty. The body names the
  // folder and, on failure, asks to try again.
  EXPECT_EQ(download_notice("report.pdf", "Downloads", true),
            (DownloadNotice{"Downloaded report.pdf", "In Downloads"}));
  EXPECT_EQ(download_notice(std::nullopt, "Downloads", true),
            (DownloadNotice{"Downloaded a file", "In Downloads"}));
  EXPECT_EQ(download_notice("", "Desktop", true), (DownloadNotice{"Downloaded a file", "In Desktop"}));
  EXPECT_EQ(download_notice("report.pdf", "Downloads", false),
            (DownloadNotice{"Could not download report.pdf", "It was not saved in Downloads. Try again."}));
  EXPECT_EQ(download_notice(std::nullopt, "Downloads", false),
            (DownloadNotice{"Could not download a file", "It was not saved in Downloads. Try again."}));
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// Made-up names of the characters that matter to Windows: every sanitized name must be one that can be
// written as a plain file, and sanitizing it again must change nothing.
TEST(Downloads, SanitizedNamesAreAlwaysWritable) {
  // The pieces include forbidden and control characters, Unicode spaces, device names, extension
  // fragments, bytes that are no UTF-8, an embedded NUL and a long run of 's' to reach the length
  // limit.
  const std::string_view pieces[] = {"a",
                                     "Z",
                                     ".",
                                     " ",
                                     "\t",
                                     "\u00a0",
                                     "\u3000",
                                     "\u0085",
                                     ":",
                                     "/",
                                     "\\",
                                     "?",
                                     "*",
                                     "\"",
                                     "<",
                                     "|",
                                     "\x01",
                                     "\x7f",
                                     "\u00e9",
                                     "\u65e5",
                                     "\U0001F600",
                                     "con",
                                     "LPT1",
                                     "aux ",
                                     ".tar",
                                     ".gz",
                                     "\xff",
                                     "\xe6\x97",
                                     std::string_view("\0", 1),
                                     "ssssssssssssssssssssssssssssssssssssssssssssssss"};
  // A fixed seed, so a failing name comes back on every run; lengths start at 0 to cover the empty
  // name.
  std::mt19937 random(1214);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 14);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    for (int n = length(random); n > 0; --n) name += pieces[pick(random)];
    const std::string safe = sanitize_file_name(name);
    ASSERT_FALSE(safe.empty());
    EXPECT_LE(safe.size(), MAX_FILE_NAME_BYTES) << name;
    // Sanitizing an already sanitized name must change nothing.
    EXPECT_EQ(sanitize_file_name(safe), safe) << name;
    std::string_view rest = safe;
    bool first = true;
    while (!rest.empty()) {
      // Walks the result one UTF-8 character at a time; a length of 0 marks bytes that decode to
      // nothing.
      const Utf8Char c = decode_utf8_char(rest);
      ASSERT_NE(c.length, 0u) << "not UTF-8: " << name;
      EXPECT_FALSE(c.code < 0x20 || (c.code >= 0x7F && c.code <= 0x9F)) << name;
      EXPECT_EQ(std::u32string_view(U"\"*/:<>?\\|").find(c.code), std::u32string_view::npos) << name;
      if (first) {
        EXPECT_FALSE(c.code == U'.' || is_unicode_space(c.code)) << name;
      }
      first = false;
      rest.remove_prefix(c.length);
    }
    EXPECT_EQ(trim_file_name_end(safe), safe) << name;
    // The part before the first dot (all of it when there is none), with trailing spaces trimmed
    // and uppercased, as the device-name rule reads it.
    const std::string base =
        ascii_upper(trim_unicode_space_end(std::string_view(safe).substr(0, safe.find('.'))));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "COM1", "LPT1", "LPT0"}) {
      EXPECT_NE(base, device) << name;
    }
  }
}

}  // namespace
}  // namespace tarnix
