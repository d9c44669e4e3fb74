// The catch-all route that serves the embedded web front end: the landing page, the application
// shell under "/kw", pages by name with or without ".html", and its assets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/http/router.h"

namespace tallowfen::framework::http {
class FileSet;
}

namespace tallowfen::app {

class FrontEnd {
 public:
  explicit FrontEnd(std::shared_ptr<const framework::http::FileSet> files);

  // The catch-all handler, for GET "/{path...}".
  base::Status HandleStaticFile(framework::http::Event& e) const;

  // The front-end file a request path names: "/" is "index.html"; else the name as given, the
  // name without one leading "/", then (unless it ends in ".html") with ".html" or
  // "/index.html". A name with a ".." segment or a NUL is never looked up.
  base::Result<std::string> ResolveFilePath(std::string_view path) const;

  // The Content-Type the front end sets for a file name ("" for endings it leaves to the file
  // server).
  static std::string_view ContentTypeFor(std::string_view name);

 private:
  bool Holds(std::string_view name) const;
  base::Status ServeFileDirectly(framework::http::Event& e, const std::string& name) const;
  base::Status ServeFileWithMimeType(framework::http::Event& e, const std::string& name) const;
  base::Status ServeWithFileServer(framework::http::Event& e, const framework::http::Handler& h,
                                   const std::string& name) const;

  std::shared_ptr<const framework::http::FileSet> files_;
  framework::http::Handler file_server_;   // directory index on
  framework::http::Handler static_files_;  // the framework's handler, no index fallback
};

// A redirect target that cannot leave the site: leading "/" and "\" collapse into one "/".
std::string LocalRedirectTarget(std::string_view path);

}  // namespace tallowfen::app
