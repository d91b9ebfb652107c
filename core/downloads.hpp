#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix {

// What to do with a download the main web view starts.
enum class DownloadKind : std::uint8_t {
  Save = 0,         // let the web view save the file
  OpenOutside = 1,  // open the URL in the user's browser and refuse the download
  Refuse = 2,       // refuse it
};

// A download under way: its URL and the full path of the file being written.
struct PendingDownload {
  std::string url;
  std::string path;
  bool operator==(const PendingDownload&) const = default;
};

// The most bytes (UTF-8) of stem and extension that a sanitized file name holds.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 200;
// The highest n of "report (n).pdf" tried for a free name; past it the download is refused.
inline constexpr int MAX_DOWNLOAD_NAME_NUMBER = 9999;

// Saves data URLs, blobs and pages of the web app or the local pages; hands other http(s) URLs to the
// browser; refuses everything else.
DownloadKind download_url_kind(std::string_view url, std::string_view app, std::string_view local);

// A file name that is safe to write on Windows (and here): no control or reserved characters, no
// leading or trailing dots and blanks, no device name, at most MAX_FILE_NAME_BYTES bytes, never empty.
std::string sanitize_file_name(std::string_view name);

// The name's stem and extension ("archive" and ".tar.gz"); stem followed by extension is the name.
std::pair<std::string_view, std::string_view> split_file_extension(std::string_view name);

// The text without its trailing dots and white space.
std::string_view trim_file_name_end(std::string_view text);

// "report (2).pdf" for the name "report.pdf" and n = 2.
std::string numbered_file_name(std::string_view name, int n);

// The first free name of "report.pdf", "report (1).pdf", … "report (9999).pdf"; none when all are taken.
std::optional<std::string> free_download_name(std::string_view name,
                                              const std::function<bool(const std::string&)>& taken);

void add_pending_download(std::vector<PendingDownload>& list, std::string_view url, std::string path);
// Removes the first download of this URL and gives its path; none (and the list unchanged) without one.
std::optional<std::string> take_pending_download(std::vector<PendingDownload>& list, std::string_view url);
// Whether a download under way writes this path, comparing ASCII letters without regard to case.
bool pending_download_name_taken(const std::vector<PendingDownload>& list, std::string_view path);

// The notification shown when a download ends.
struct DownloadNotice {
  std::string title;
  std::string body;
  bool operator==(const DownloadNotice&) const = default;
};
DownloadNotice download_notice(std::optional<std::string_view> name, std::string_view folder, bool ok);

}  // namespace tarnix
