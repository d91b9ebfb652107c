/*
 * Decides how the main web view treats a download and turns a suggested file name into one Windows
 * accepts. sanitize_file_name replaces forbidden or undecodable characters with underscores, trims
 * dots and blanks at both ends, puts an underscore before a device name and cuts the stem to
 * MAX_FILE_NAME_BYTES while keeping the extension that split_file_extension finds.
 * free_download_name then tries numbered variants through the caller's taken predicate;
 * pending_download_name_taken answers that question for the downloads under way.
 * add_pending_download and take_pending_download keep that list keyed by URL, so a finished
 * download can find the path it was writing.
 */
#include "core/downloads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/navigation.hpp"
#include "core/unicode_space.hpp"

namespace tarnix {

namespace {

// ASCII only, so an extension made of other scripts' letters or digits is not taken for one.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// C0 controls, DEL and the C1 range 0x7F–0x9F, plus the nine characters Windows refuses in a name.
bool is_forbidden_in_file_name(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return false;
  }
}

// Works one decoded character at a time and stops at the first character that is neither a dot nor
// a Unicode space, or where no character decodes.
std::string_view trim_file_name_start(std::string_view text) {
  for (;;) {
    const Utf8Char c = decode_utf8_char(text);
    if (c.length == 0 || (c.code != U'.' && !is_unicode_space(c.code))) return text;
    text.remove_prefix(c.length);
  }
}

// Windows opens a device, not a file, for these names, whatever extension follows.
bool is_reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts, with trailing spaces cut and letters upper-cased,
  // so "con .txt" and "Nul.tar.gz" both match; without a dot the whole name is the base.
  const std::string base = ascii_upper(trim_unicode_space_end(name.substr(0, name.find('.'))));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  // "COM1" leaves the digit "1" and matches; "COM10" leaves "10" and "COM" leaves nothing, and
  // neither matches.
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  // A digit, or one of the superscript digits ¹ ² ³ that Windows takes for one.
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

// The longest start of the text of at most `limit` bytes that ends on a character boundary.
std::string_view cut_on_char_boundary(std::string_view text, std::size_t limit) {
  // Steps back while the byte at `end` is a continuation byte (10xxxxxx); for "abé" (4 bytes) and
  // limit 3, text[3] continues é, so the result is "ab".
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// The order matters: data URLs first, then blobs, then the server's own origins, and only then
// other http(s) URLs; any other scheme is refused.
DownloadKind download_url_kind(std::string_view url, std::string_view app, std::string_view local) {
  // Case does not matter, so "DATA:" and "Blob:" count as well.
  url = trim_unicode_space(url);
  if (starts_with_ascii_ci(url, "data:")) return DownloadKind::Save;
  if (starts_with_ascii_ci(url, "blob:")) {
    // A blob is judged by the URL it wraps, so one made by another site is refused.
    return same_origin_as_server(url.substr(5), app, local) == OriginClass::Other ? DownloadKind::Refuse
                                                                                  : DownloadKind::Save;
  }
  if (same_origin_as_server(url, app, local) != OriginClass::Other) return DownloadKind::Save;
  if (starts_with_ascii_ci(url, "https://") || starts_with_ascii_ci(url, "http://")) {
    return DownloadKind::OpenOutside;
  }
  return DownloadKind::Refuse;
}

std::string sanitize_file_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  while (!name.empty()) {
    const Utf8Char c = decode_utf8_char(name);
    if (c.length == 0) {
      // A byte that is no UTF-8 character can be no Windows name either.
      replaced += '_';
      name.remove_prefix(1);
      continue;
    }
    if (is_forbidden_in_file_name(c.code)) {
      replaced += '_';
    } else {
      replaced.append(name.substr(0, c.length));
    }
    name.remove_prefix(c.length);
  }

  // Trimming runs on the replaced text: "..:" becomes ".._" and then "_"; a name of only dots and
  // blanks ends empty and becomes "download".
  std::string_view trimmed = trim_file_name_end(trim_file_name_start(replaced));
  if (trimmed.empty()) return "download";
  // "con.txt" becomes "_con.txt".
  std::string safe = is_reserved_device_name(trimmed) ? "_" + std::string(trimmed) : std::string(trimmed);

  const auto [stem, extension] = split_file_extension(safe);
  // Only the stem is cut, so the extension survives whole; an extension is at most 17 bytes
  // (".tar" plus a dot and 12 characters), so the subtraction cannot wrap.
  if (stem.size() > MAX_FILE_NAME_BYTES - extension.size()) {
    safe = std::string(cut_on_char_boundary(stem, MAX_FILE_NAME_BYTES - extension.size())) +
           std::string(extension);
  }
  // Without an extension the cut may leave the stem ending in a dot or a space.
  return std::string(trim_file_name_end(safe));
}

std::pair<std::string_view, std::string_view> split_file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 is no extension: ".bashrc" is all stem.
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  const std::string_view after = name.substr(dot + 1);
  if (after.empty() || after.size() > 12 || !std::all_of(after.begin(), after.end(), is_ascii_alnum)) {
    return {name, {}};
  }
  std::size_t start = dot;
  // "archive.tar.gz" splits as "archive" and ".tar.gz"; dot > 4 keeps at least one byte of stem,
  // so ".tar.gz" splits as ".tar" and ".gz".
  if (dot > 4 && starts_with_ascii_ci(name.substr(dot - 4), ".tar")) start = dot - 4;
  return {name.substr(0, start), name.substr(start)};
}

std::string_view trim_file_name_end(std::string_view text) {
  for (;;) {
    // Blanks and dots are removed in turns: "a . ." loses " ." twice and gives "a".
    const std::string_view without_space = trim_unicode_space_end(text);
    if (without_space.ends_with('.')) {
      text = without_space.substr(0, without_space.size() - 1);
    } else {
      return without_space;
    }
  }
}

std::string numbered_file_name(std::string_view name, int n) {
  const auto [stem, extension] = split_file_extension(name);
  // The number goes before the whole extension: "archive.tar.gz" with n = 3 gives "archive
  // (3).tar.gz".
  return fmt::format("{} ({}){}", stem, n, extension);
}

std::optional<std::string> free_download_name(std::string_view name,
                                              const std::function<bool(const std::string&)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  // Each candidate is built from the original name, so numbers replace each other and never pile
  // up; taken is called at most 10000 times.
  for (int n = 1; n <= MAX_DOWNLOAD_NAME_NUMBER; ++n) {
    candidate = numbered_file_name(name, n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

void add_pending_download(std::vector<PendingDownload>& list, std::string_view url, std::string path) {
  // The same URL may be added twice; take_pending_download then gives the paths in the order they
  // were added.
  list.push_back(PendingDownload{std::string(url), std::move(path)});
}

std::optional<std::string> take_pending_download(std::vector<PendingDownload>& list, std::string_view url) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const PendingDownload& d) { return d.url == url; });
  if (found == list.end()) return std::nullopt;
  std::string path = std::move(found->path);
  list.erase(found);
  return path;
}

bool pending_download_name_taken(const std::vector<PendingDownload>& list, std::string_view path) {
  // Both sides are lowered, so only ASCII letters compare without regard to case; other bytes must
  // match exactly.
  const std::string lower = ascii_lower(path);
  return std::any_of(list.begin(), list.end(),
                     [&](const PendingDownload& d) { return ascii_lower(d.path) == lower; });
}

DownloadNotice download_notice(std::optional<std::string_view> name, std::string_view folder, bool ok) {
  // An absent or empty name is shown as "a file".
  const std::string_view shown = name && !name->empty() ? *name : std::string_view("a file");
  if (ok) return {fmt::format("Downloaded {}", shown), fmt::format("In {}", folder)};
  return {fmt::format("Could not download {}", shown),
          fmt::format("It was not saved in {}. Try again.", folder)};
}

}  // namespace tarnix
