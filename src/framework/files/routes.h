// The file routes:
//
//   GET  /api/files/{collection}/{id}/{filename}[?token=...][&download=1]
//   POST /api/files/token   (signed in)  -> {"token": "<file token>"}
//
// A download is allowed when the record's view rule holds for the caller. The caller is the
// record of a valid file token given as `token`, else the request's identity (LoadAuth).
// Files of protected fields need a valid file token. A record the rules hide, an unknown
// record, and a name that is not one of the record's files all answer 404.
#pragma once

#include "framework/auth/token.h"
#include "framework/files/filesystem.h"
#include "framework/http/router.h"
#include "framework/store/store.h"

namespace tallowfen::framework::files {

struct FilesDeps {
  store::Store* store = nullptr;
  const auth::TokenService* tokens = nullptr;
  Filesystem* filesystem = nullptr;
};

// Adds the routes above to `router` (the root group). `deps` must outlive the router, which
// must run auth::LoadAuth first.
void RegisterRoutes(http::RouterGroup& router, FilesDeps deps);

}  // namespace tallowfen::framework::files
