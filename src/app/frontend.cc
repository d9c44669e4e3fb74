/*
 * Answers page requests from an in-memory file set. HandleStaticFile is an ordered chain of rules
 * in which the first match ends the request: redirects come first, then fixed pages, then a lookup
 * by name through ResolveFilePath. A resolved name leaves either through ServeFileDirectly, which
 * writes the stored bytes itself, or through ServeWithFileServer, which lends the request to one
 * of two framework handlers made in the constructor. Name checks go through SafeName before the
 * file set is asked.
 */
#include "app/frontend.h"

#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/static.h"
#include "log/log.h"

namespace tallowfen::app {
namespace {

namespace http = framework::http;

// Compares whole segments, split at "/" and "\", so "a/../b" and "a\.." match while "a..b" does
// not. The loop runs while start <= size, so the empty piece after a trailing separator is still a
// valid substr; start then becomes size + 1 and ends it.
bool HasDotDotSegment(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool SafeName(std::string_view name) {
  return name.find('\0') == std::string_view::npos && !HasDotDotSegment(name);
}

std::string_view StripOneSlash(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

}  // namespace

// Collapses all leading slashes and backslashes into one "/", so "//a/b" becomes "/a/b". Browsers
// read a Location of "//a/b" as host "a", which would take the redirect off this site.
std::string LocalRedirectTarget(std::string_view path) {
  size_t i = 0;
  while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
  return "/" + std::string(path.substr(i));
}

FrontEnd::FrontEnd(std::shared_ptr<const http::FileSet> files) : files_(std::move(files)) {
  // A null set becomes an empty one before the handlers take it, so lookups can dereference files_
  // without a check.
  if (!files_) files_ = std::make_shared<const http::FileSet>();
  http::StaticOptions server;
  server.path_value.clear();  // the request's path
  server.directory_index = true;
  file_server_ = http::StaticHandler(files_, server);
  http::StaticOptions plain;
  plain.path_value = "path";
  plain.directory_index = false;
  plain.index_fallback = false;
  static_files_ = http::StaticHandler(files_, plain);
}

// An empty result means "no fixed type": ServeFileDirectly then asks MimeTypeByExtension, and
// ServeFileWithMimeType sets no header. The match is case-sensitive.
std::string_view FrontEnd::ContentTypeFor(std::string_view name) {
  if (name.ends_with(".js")) return "application/javascript";
  if (name.ends_with(".css")) return "text/css";
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".xml")) return "application/xml";
  if (name.ends_with(".txt")) return "text/plain";
  return {};
}

bool FrontEnd::Holds(std::string_view name) const { return SafeName(name) && files_->Has(name); }

// Tries the name as given, without one leading slash, with ".html", then with "/index.html"; the
// first held wins. "/docs/guide" thus tries "docs/guide.html" before "docs/guide/index.html".
// Unsafe names get the same error as absent ones.
base::Result<std::string> FrontEnd::ResolveFilePath(std::string_view path) const {
  if (path == "/") return std::string("index.html");
  if (SafeName(path)) {
    if (Holds(path)) return std::string(path);
    std::string_view stripped = StripOneSlash(path);
    if (Holds(stripped)) return std::string(stripped);
    if (!path.ends_with(".html")) {
      std::string html = std::string(stripped) + ".html";
      if (Holds(html)) return html;
      std::string index = std::string(stripped) + "/index.html";
      if (Holds(index)) return index;
    }
  }
  return base::Failf("file not found: {}", path);
}

base::Status FrontEnd::ServeFileDirectly(http::Event& e, const std::string& name) const {
  const http::StaticFile* f = SafeName(name) ? files_->Find(name) : nullptr;
  if (!f || !f->bytes) return base::Fail(http::NewNotFoundError("File not found"));
  std::string_view type = ContentTypeFor(name);
  std::string content_type = type.empty() ? http::MimeTypeByExtension(name) : std::string(type);
  e.response().headers().Set("Content-Type", content_type);
  return e.response().Write(200, f->bytes, 0, f->bytes->size());
}

base::Status FrontEnd::ServeWithFileServer(http::Event& e, const http::Handler& h,
                                           const std::string& name) const {
  std::string saved = e.request().path();
  std::string saved_value = e.request().PathValue("path");
  // file_server_ reads the request path and static_files_ the "path" value, so both are set to the
  // resolved name. HandleStaticFile passes "index.html" here only for "/", which stays as it is.
  if (name != "index.html") e.request().SetPath("/" + std::string(StripOneSlash(name)));
  e.request().SetPathValue("path", std::string(StripOneSlash(name)));
  base::Status st = h(e);
  // Put back so that code running after the handler sees the path the client asked for.
  e.request().SetPath(saved);
  e.request().SetPathValue("path", saved_value);
  return st;
}

base::Status FrontEnd::ServeFileWithMimeType(http::Event& e, const std::string& name) const {
  std::string_view type = ContentTypeFor(name);
  if (!type.empty()) e.response().headers().Set("Content-Type", std::string(type));
  return ServeWithFileServer(e, file_server_, name);
}

base::Status FrontEnd::HandleStaticFile(http::Event& e) const {
  const std::string path = e.request().path();
  const std::string query = e.request().raw_query();
  const std::string host = e.request().host();

  // 1. www.<host> goes to the bare host over HTTPS.
  if (host.size() > 3 && host.starts_with("www.")) {
    std::string target = "https://" + host.substr(4) + LocalRedirectTarget(path);
    if (!query.empty()) target += "?" + query;
    return e.Redirect(301, target);
  }
  // 2. The documentation's entry page.
  if (path == "/docs" || path == "/docs/") return e.Redirect(301, "/docs/index");
  // 3. "/page/" for a page kept as "page.html" drops the final "/".
  if (path.size() > 1 && path.ends_with("/")) {
    // Drops the first and last character: "/page/" gives "page", and the redirect goes to "/page".
    std::string_view q = std::string_view(path).substr(1, path.size() - 2);
    if (Holds(std::string(q) + ".html") && !Holds(std::string(q) + "/index.html")) {
      std::string target = LocalRedirectTarget(std::string_view(path).substr(0, path.size() - 1));
      if (!query.empty()) target += "?" + query;
      return e.Redirect(301, target);
    }
  }
  // 4. Unknown API paths are not pages.
  if (path.starts_with("/api/")) return base::Fail(http::NewNotFoundError("API route not found"));
  // 5. The landing page.
  if (path == "/") return ServeFileWithMimeType(e, "index.html");
  // 6. The OAuth callback page.
  if (path == "/oauth/callback" || path.starts_with("/oauth/callback/")) {
    // With neither file held, the request goes on to the lookup by name.
    if (Holds("oauth/callback.html")) return ServeFileWithMimeType(e, "oauth/callback.html");
    if (Holds("oauth/callback/index.html"))
      return ServeFileDirectly(e, "oauth/callback/index.html");
  }
  // 7. The application shell.
  if (path == "/kw" || path.starts_with("/kw/")) return ServeFileWithMimeType(e, "app.html");
  // 8. Anything else by name.
  std::string_view normalized = path;
  // The size test keeps "/" whole, which ResolveFilePath maps to "index.html".
  if (normalized.size() > 1 && normalized.ends_with("/")) normalized.remove_suffix(1);
  auto name = ResolveFilePath(normalized);
  if (!name) {
    log::Error()
        .Str("requestedPath", path)
        .Str("normalizedPath", normalized)
        .Err(name.error())
        .Msg("Static file not found");
    return base::Fail(http::NewNotFoundError("File not found"));
  }
  // 9. Directory pages are served as they are.
  if (*name == "index.html" || name->ends_with("/index.html")) return ServeFileDirectly(e, *name);
  // 10. Scripts, style sheets and pages with their types.
  if (name->ends_with(".js") || name->ends_with(".css") || name->ends_with(".html"))
    return ServeFileWithMimeType(e, *name);
  // 11. Folders named without ".html", then the framework's file handler.
  if (name->find('.') == std::string::npos && !name->ends_with("/")) {
    // Reached only when the dotless name itself is held; a page beside it or an index below it
    // takes precedence.
    if (Holds(*name + ".html")) return ServeFileWithMimeType(e, *name + ".html");
    if (Holds(*name + "/index.html")) return ServeFileDirectly(e, *name + "/index.html");
  }
  // Covers names with a dot, such as "v1.2" for "/v1.2/", which skip the block above.
  if (path.ends_with("/") && Holds(*name + "/index.html"))
    return ServeFileDirectly(e, *name + "/index.html");
  return ServeWithFileServer(e, static_files_, *name);
}

}  // namespace tallowfen::app
