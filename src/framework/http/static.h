// Serving an in-memory file set (an embedded web front end, fixtures of fakes).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "framework/http/router.h"

namespace tallowfen::framework::http {

struct StaticFile {
  std::shared_ptr<const std::string> bytes;
  base::Time mod_time;
  std::string etag;  // quoted, made from the content
};

// Files by relative name ("index.html", "_app/version.json"); directories are implied by names.
class FileSet {
 public:
  void Add(std::string name, std::string bytes, base::Time mod_time = {});
  const StaticFile* Find(std::string_view name) const;
  // True when some file lies below `name` ("" is the root).
  bool IsDir(std::string_view name) const;
  // A file or a directory.
  bool Has(std::string_view name) const { return Find(name) || IsDir(name); }
  size_t size() const { return files_.size(); }
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, StaticFile, std::less<>> files_;
};

struct StaticOptions {
  // The path value holding the file name; empty to take the request's path.
  std::string path_value = "path";
  // Serve "<dir>/index.html" for a directory (never a listing).
  bool directory_index = true;
  // Serve the root "index.html" for names that are not there (single-page applications).
  bool index_fallback = false;
};

// Serves files of `files` with conditional and range requests and a type by extension (unless
// the response already has one). Like a plain file server it redirects (301, keeping the query)
// a request path ending in "/index.html" to its directory, a directory without a final "/" to
// the path with one, and a file with a final "/" to the path without it; these look at the
// request's path. A missing file is 404 "The requested resource wasn't found.".
Handler StaticHandler(std::shared_ptr<const FileSet> files, StaticOptions options = {});

}  // namespace tallowfen::framework::http
