/*
 * Maps a request path to a file of the web build and turns the file into a response. serve_web
 * picks the paths it answers, resolve_below turns the rest of the path into a file name under
 * root, read_file loads it, and file_response adds the headers. A path that yields no file may
 * still get the entry page, so that the interface's own routes survive a reload. Nothing is cached
 * between calls: each request reads its file whole into memory.
 */
#include "cloud/http/static_files.h"

#include <boost/url/pct_string_view.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmor::cloud::http {

namespace fs = std::filesystem;

namespace {

// The extension is whatever follows the last dot, compared case-sensitively: "app.min.js" gives
// "js", while "LOGO.PNG" falls to the octet-stream default. As file_response also sends nosniff,
// browsers go by this type, so a new kind of script or stylesheet in the build needs its line
// here.
std::string_view media_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "webmanifest") return "application/manifest+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The regular-file test turns away directories before the open. An empty file gives an empty
// string, not nullopt, and is served as such.
std::optional<std::string> read_file(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

response file_response(const request& req, const std::string& path, std::string body,
                       bool no_cache) {
  response res{http::status::ok, req.version()};
  res.set(http::field::content_type, media_type(path));
  // Hashed asset names never change content; the entry page and worker must be re-checked.
  res.set(http::field::cache_control,
          no_cache ? "no-cache" : "public, max-age=31536000, immutable");
  res.set("X-Content-Type-Options", "nosniff");
  // A HEAD reply states the length GET would have but carries no body; prepare_payload would count
  // the empty body and announce 0.
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  return res;
}

}  // namespace

// Splits the path only after percent-decoding, so "a/%2e%2e/b" is seen as "a", "..", "b" and
// refused. The result need not exist, because weakly_canonical accepts missing trailing parts;
// read_file finds that out.
std::optional<std::string> resolve_below(const std::string& root, std::string_view relative) {
  std::string decoded;
  auto pct = boost::urls::make_pct_string_view(relative);
  if (!pct) return std::nullopt;
  decoded = pct->decode();
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos)
    return std::nullopt;
  fs::path rel;
  for (const auto& part : fs::path(decoded)) {
    const auto s = part.string();
    // Appending "/" to an fs::path replaces what was there, so the root part of a leading slash is
    // skipped, as is the empty part a trailing slash leaves.
    if (s == "/" || s.empty()) continue;
    if (s == "." || s == "..") return std::nullopt;
    rel /= part;
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::weakly_canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // A symbolic link inside the build must not lead outside it either.
  const auto b = base.string(), f = full.string();
  // The added slash makes the prefix end at a whole directory name: with base "/srv/web",
  // "/srv/web-old/x" does not match.
  if (f != b && !f.starts_with(b + "/")) return std::nullopt;
  return f;
}

std::optional<response> serve_web(const std::string& root, const request& req,
                                  std::string_view path) {
  if (root.empty()) return std::nullopt;
  const bool worker = path == "/sw.js";
  if (!worker && path != "/billiard" && !path.starts_with("/billiard/")) return std::nullopt;
  if (req.method() != http::verb::get && req.method() != http::verb::head) return std::nullopt;
  // Without the trailing slash a browser would resolve the page's relative links against "/"
  // instead of "/billiard/".
  if (path == "/billiard") {
    response res{http::status::moved_permanently, req.version()};
    res.set(http::field::location, "/billiard/");
    res.prepare_payload();
    return res;
  }
  // "/billiard/" is 10 characters long, so "/billiard/app.js" leaves "app.js" and the bare
  // directory leaves nothing, which becomes the entry page.
  std::string_view relative = worker ? std::string_view("sw.js") : path.substr(10);
  if (relative.empty()) relative = "index.html";
  if (auto full = resolve_below(root, relative)) {
    if (auto body = read_file(*full)) {
      // The worker script can also be reached as /billiard/sw.js, hence the test on the resolved
      // name besides the one on the request path.
      const bool no_cache = worker || full->ends_with(".html") || full->ends_with("/sw.js");
      auto res = file_response(req, *full, std::move(*body), no_cache);
      if (worker) res.set("Service-Worker-Allowed", "/");
      return res;
    }
  }
  // Routes of the single-page interface have no file: they get the entry page. A missing
  // asset (a name with an extension) is a plain 404.
  const auto last =
      relative.substr(relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/') + 1);
  // "/billiard/tables/12" ends in "12", has no dot and gets the entry page;
  // "/billiard/assets/app.js" does not, so a script tag never receives HTML in place of a script.
  if (!worker && last.find('.') == std::string_view::npos) {
    const std::string index = (fs::path(root) / "index.html").string();
    if (auto body = read_file(index)) return file_response(req, index, std::move(*body), true);
  }
  return std::nullopt;
}

}  // namespace velmor::cloud::http
