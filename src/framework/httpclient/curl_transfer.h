// Running one libcurl easy handle under a Context; shared by the packages that use libcurl.
// No curl header here: the handle is passed as the void* that CURL* is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework::httpclient::internal {

// curl_global_init, once per process.
void EnsureCurlGlobalInit();

struct CurlOutcome {
  int code = 0;       // CURLcode; 0 is success
  long os_errno = 0;  // CURLINFO_OS_ERRNO
  bool connected = false;
  std::string detail;  // curl's error buffer
  std::string host;    // of the URL last used
  std::string port;
  // Set when the context ended before the transfer did (cancelled or deadline).
  std::optional<base::Error> context_error;
};

// Runs `easy` (a CURL*, fully configured by the caller) to completion. Ends promptly when `ctx`
// is cancelled or its deadline passes. Sets the handle's error buffer and NOSIGNAL.
CurlOutcome RunEasy(const base::Context& ctx, void* easy);

// The canonical error for a failed outcome without a context error, such as
// "dial tcp 127.0.0.1:1: connection refused", with a TransportError payload.
base::Error TransportFailure(const CurlOutcome& outcome);

}  // namespace tallowfen::framework::httpclient::internal
