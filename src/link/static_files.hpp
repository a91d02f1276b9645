// Mapping request paths onto the controller page's static folder: the part
// of the page server that decides which file, if any, a request may read.
//
// Only what lies under the static folder, after every symlink is resolved,
// can be named: the path is percent-decoded exactly once, a ".." segment, a
// backslash or a NUL is refused outright, and the resolved path must still
// lie under the resolved folder. Only regular files are served (a FIFO or a
// device would block or leak).
//
// Pure functions over the file system; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::link {

// The percent-decoded text, or nullopt for a malformed escape ("%", "%zz").
// '+' stays '+' (it means a space only in form bodies).
std::optional<std::string> percent_decode(std::string_view text);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view text);

// The content type for a file name, by its extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string_view content_type_for(const std::filesystem::path& file);

struct StaticLookup {
  enum class Kind {
    file,         // serve `path`, a regular file under the folder
    listing,      // list `path`, a folder under the folder with no index.html
    redirect,     // a folder named without its trailing slash: go to `location`
    not_found,    // nothing to serve (missing, outside the folder, not a regular file)
    bad_request,  // a path that may not be asked for at all
  };
  Kind kind = Kind::not_found;
  std::filesystem::path path;  // resolved, for file and listing
  std::string location;        // for redirect: the normalised path plus "/"
  std::filesystem::path name;  // for file: the name asked for, which gives the content type
};

// What the request path `url_path` (percent-encoded, without its query)
// names under `root`, which must already be canonical (empty: no folder,
// so nothing is found).
StaticLookup lookup_static(const std::filesystem::path& root, std::string_view url_path);

// A simple HTML page listing the entries of `folder` (sub-folders with a
// trailing "/"), sorted by name, titled with the decoded `url_path`.
std::string folder_listing(const std::filesystem::path& folder, std::string_view url_path);

}  // namespace ostrel::link
