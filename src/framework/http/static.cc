/*
 * Holds files in a map sorted by name and answers requests from it. Directories exist only as
 * prefixes of names, so the sort order is what lets IsDir find them. StaticHandler derives a name
 * from the request, then tries in turn the redirect away from "index.html", an exact file, a
 * directory and the fallback page, and ends in a 404.
 */
#include "framework/http/static.h"

namespace tallowfen::framework::http {

void FileSet::Add(std::string name, std::string bytes, base::Time mod_time) {
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  StaticFile f;
  // The tag has to be made before the next line moves the bytes away.
  f.etag = MakeETag(bytes);
  f.bytes = std::make_shared<const std::string>(std::move(bytes));
  f.mod_time = mod_time;
  files_[std::move(name)] = std::move(f);
}

const StaticFile* FileSet::Find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

// For "_app" the search starts at "_app/": the first name from there on has that prefix, or no
// name has. The added slash keeps "_app2/x" from counting.
bool FileSet::IsDir(std::string_view name) const {
  if (name.empty()) return !files_.empty();
  std::string prefix(name);
  if (prefix.back() != '/') prefix.push_back('/');
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> FileSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, f] : files_) out.push_back(name);
  return out;
}

namespace {

// Compares whole segments, so "a/../b" is refused while "a..b" passes.
bool SafeName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (name.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..")
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Status RedirectTo(Event& e, std::string_view path) {
  std::string location = PercentEncodePath(path);
  if (!e.request().raw_query().empty()) location += "?" + e.request().raw_query();
  return e.Redirect(301, location);
}

}  // namespace

Handler StaticHandler(std::shared_ptr<const FileSet> files, StaticOptions options) {
  return [files = std::move(files), options = std::move(options)](Event& e) -> base::Status {
    const std::string& path = e.request().path();
    std::string name =
        options.path_value.empty() ? path : e.request().PathValue(options.path_value);
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (!SafeName(name)) return base::Fail(NewNotFoundError());
    bool trailing = !path.empty() && path.back() == '/';
    if (!name.empty() && name.back() == '/') name.pop_back();

    auto serve = [&](const std::string& n, const StaticFile& f) {
      return e.ServeContent(n, f.mod_time, f.bytes, f.etag);
    };

    constexpr std::string_view kIndex = "index.html";
    // The length test keeps the subtraction from wrapping on short paths. "/docs/index.html" (16
    // characters) loses its last 10 and redirects to "/docs/", whether or not the file exists.
    if (path.size() >= kIndex.size() + 1 &&
        std::string_view(path).substr(path.size() - kIndex.size() - 1) == "/index.html")
      return RedirectTo(e, path.substr(0, path.size() - kIndex.size()));

    if (const StaticFile* f = files->Find(name)) {
      if (trailing) return RedirectTo(e, path.substr(0, path.size() - 1));
      return serve(name, *f);
    }
    if (files->IsDir(name)) {
      if (!trailing) return RedirectTo(e, path + "/");
      if (options.directory_index) {
        std::string index = name.empty() ? std::string(kIndex) : name + "/" + std::string(kIndex);
        if (const StaticFile* f = files->Find(index)) return serve(index, *f);
      }
      // With the fallback on, a directory without an index page goes on to the root page below.
      if (!options.index_fallback) return base::Fail(NewNotFoundError());
    }
    if (options.index_fallback) {
      if (const StaticFile* f = files->Find(kIndex)) return serve(std::string(kIndex), *f);
    }
    return base::Fail(NewNotFoundError());
  };
}

}  // namespace tallowfen::framework::http
