/*
 * Turns request paths into a decision on which file under the static folder may be read, plus the
 * helpers the page server needs around it. lookup_static percent-decodes once, splits the path
 * into clean segments, refuses "..", NUL and backslash, then joins the segments onto the root and
 * resolves them with resolve_under, so a symlink pointing out of the folder counts as missing.
 * Folders get a redirect, their index.html or a listing built by folder_listing; content_type_for
 * maps the requested name's extension through a fixed table. Every filesystem call uses error
 * codes, so failures become not-found rather than exceptions.
 */
#include "link/static_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace ostrel::link {

namespace fs = std::filesystem;

namespace {

// -1 marks a non-hex character, which percent_decode treats as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII-only and locale-independent, as extensions are compared byte by byte.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Extensions include the dot and are lowercase, matching what content_type_for builds; the search
// is linear.
constexpr std::array<TypeEntry, 25> CONTENT_TYPES = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "application/xml"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
}};

// True when `p` is `root` or lies under it (both canonical).
bool is_under(const fs::path& root, const fs::path& p) {
  // Compares whole path elements, not characters, so "/srv/web/x" is under "/srv/web" but
  // "/srv/website" is not; a path equal to root also counts.
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The canonical form of `p` when it exists and lies under `root`.
std::optional<fs::path> resolve_under(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // canonical fails on a missing path and resolves every symlink, so both a missing file and one
  // escaping through a link give nullopt.
  fs::path resolved = fs::canonical(p, ec);
  if (ec || !is_under(root, resolved)) return std::nullopt;
  return resolved;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters: "%4" at the end or a lone "%" is malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2*16+15 = 47, a '/', which then splits segments in lookup_static just like a
    // literal slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Uppercase hex, and '/' is encoded too, so callers encode one segment at a time; "my docs"
// becomes "my%20docs".
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string_view content_type_for(const fs::path& file) {
  // Only the last dot counts: "app.min.JS" gives ".JS", lowered to ".js"; a name without a dot
  // gives "" and so the default type.
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  for (const auto& entry : CONTENT_TYPES) {
    if (entry.ext == ext) return entry.type;
  }
  return "application/octet-stream";
}

StaticLookup lookup_static(const fs::path& root, std::string_view url_path) {
  using Kind = StaticLookup::Kind;
  if (url_path.empty() || url_path.front() != '/') return {Kind::bad_request, {}, {}};
  auto decoded = percent_decode(url_path);
  if (!decoded) return {Kind::bad_request, {}, {}};
  // Checked after decoding, so "%00" and "%5C" are refused as well.
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return {Kind::bad_request, {}, {}};
  }

  // Segments of the decoded path; "." and empty ones name nothing.
  std::vector<std::string> segments;
  // Starting at 1 skips the leading slash, and `<=` lets the text after the last '/' be read;
  // "/a//./b/" gives the segments "a" and "b".
  std::size_t start = 1;
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    std::string segment = decoded->substr(start, end - start);
    // Refused even where it would stay inside the folder.
    if (segment == "..") return {Kind::bad_request, {}, {}};
    if (!segment.empty() && segment != ".") segments.push_back(std::move(segment));
    start = end + 1;
  }
  // Checked after validation, so a malformed path is a bad request even with no folder.
  if (root.empty()) return {};

  fs::path candidate = root;
  for (const auto& s : segments) candidate /= fs::path(s);
  auto resolved = resolve_under(root, candidate);
  if (!resolved) return {};

  std::error_code ec;
  // Never empty here, as the path began with '/'.
  const bool trailing_slash = decoded->back() == '/';
  if (fs::is_directory(*resolved, ec)) {
    // A request for "/docs" naming a folder is sent to "/docs/", so relative links on its page
    // resolve inside it.
    if (!trailing_slash) {
      // Rebuilt from the clean segments, so it can never start with "//"
      // (which a browser would read as another host).
      std::string location;
      for (const auto& s : segments) location += "/" + percent_encode(s);
      return {Kind::redirect, {}, location + "/"};
    }
    // index.html is resolved under root again, since it could itself be a link leading out.
    if (auto index = resolve_under(root, *resolved / "index.html"); index && is_regular(*index)) {
      // The name "index.html" gives the file its HTML content type.
      return {Kind::file, *index, {}, "index.html"};
    }
    return {Kind::listing, *resolved, {}};
  }
  // A file asked for with a trailing slash, or something that is not a regular file, is not found.
  if (trailing_slash || !is_regular(*resolved)) return {};
  // The requested last segment, not the resolved target, names the file, so a link's content type
  // follows the name it was asked by.
  return {Kind::file, *resolved, {}, candidate.filename()};
}

std::string folder_listing(const fs::path& folder, std::string_view url_path) {
  std::vector<std::string> names;
  std::error_code ec;
  // Iteration stops at the first error, leaving a partial list; an entry whose type cannot be read
  // is listed as a file.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) name += "/";
    names.push_back(std::move(name));
  }
  // Byte-order sort, so uppercase names come before lowercase ones.
  std::sort(names.begin(), names.end());

  const std::string title =
      markup_escape(fmt::format("Directory listing for {}", percent_decode(url_path).value_or("")));
  std::string html = fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>{0}</title>\n</head>\n"
      "<body>\n<h1>{0}</h1>\n<hr>\n<ul>\n",
      title);
  for (const auto& name : names) {
    const bool dir = name.back() == '/';
    // The trailing '/' is left out of encoding and added back, so "my dir/" links to "my%20dir/",
    // relative to the folder's URL that the redirect made end in '/'.
    std::string href = percent_encode(dir ? std::string_view(name).substr(0, name.size() - 1)
                                          : std::string_view(name));
    if (dir) href += "/";
    html += fmt::format("<li><a href=\"{}\">{}</a></li>\n", href, markup_escape(name));
  }
  html += "</ul>\n<hr>\n</body>\n</html>\n";
  return html;
}

}  // namespace ostrel::link
