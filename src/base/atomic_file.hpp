#pragma once
// Files are replaced whole: a sibling with the extension "tmp" is written, flushed to the disk and renamed
// over the target, so the target holds the old or the whole new content at every moment.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnix {

// The sibling written before the rename: the target with its extension replaced by "tmp".
std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view extension);

// Creates the folder and its missing parents, each owner-only (0700).
Status create_folders(const std::filesystem::path& folder);

// Replaces `target` with `bytes`. The folder is created when missing; the sibling is created owner-only
// (0600) without following a link standing in its place.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The system's text for an errno value.
std::string system_error_text(int error);

}  // namespace tarnix
