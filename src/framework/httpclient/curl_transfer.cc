/*
 * Runs one libcurl easy handle to its end under a Context and turns a failure into a typed error.
 * RunEasy drives the handle through a multi handle of its own, because a multi poll can be woken
 * from another thread when the context is cancelled. It gathers the result code, errno, error text
 * and last host in a CurlOutcome, after which the easy handle is no longer needed. For a failure
 * without a context error, TransportFailure maps that outcome to a TransportError kind and a fixed
 * wording.
 */
#include "framework/httpclient/curl_transfer.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "framework/httpclient/httpclient.h"

namespace tallowfen::framework::httpclient::internal {
namespace {

using Kind = TransportError::Kind;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the part, so it is copied and then released with curl_free. A missing part
// gives an empty string.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Uses the effective URL, which after redirects is the last one requested. The scheme flag lets a
// URL parse even if this libcurl can't transfer it, and the port flag fills in the scheme's usual
// port, such as 443 for https. On failure host and port stay empty.
void FillHostPort(CURL* easy, CurlOutcome& out) {
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, effective, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return;
  out.host = UrlPart(url.get(), CURLUPART_HOST);
  out.port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Folds only the haystack to lower case, so `needle` must be lower case already: "connection
// refused" is found in "Connection refused".
bool Contains(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < needle.size() && match; ++j) {
      char a = haystack[i + j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      match = a == needle[j];
    }
    if (match) return true;
  }
  return false;
}

// The socket error behind a failure: the recorded errno, else what curl's text says.
int SocketErrno(const CurlOutcome& out) {
  if (out.os_errno != 0) return static_cast<int>(out.os_errno);
  const std::string& d = out.detail;
  if (Contains(d, "connection refused")) return ECONNREFUSED;
  if (Contains(d, "connection reset")) return ECONNRESET;
  if (Contains(d, "broken pipe")) return EPIPE;
  if (Contains(d, "network is unreachable")) return ENETUNREACH;
  if (Contains(d, "no route to host")) return EHOSTUNREACH;
  if (Contains(d, "timed out")) return ETIMEDOUT;
  return 0;
}

struct Canonical {
  Kind kind;
  const char* text;
};

// Gives each known errno one kind and one wording, whatever the system's own text says. For others
// the callers fall back to Kind::kOther with curl's text.
std::optional<Canonical> FromErrno(int e) {
  switch (e) {
    case ECONNREFUSED:
      return Canonical{Kind::kConnectionRefused, "connection refused"};
    case ECONNRESET:
      return Canonical{Kind::kConnectionReset, "connection reset by peer"};
    case EPIPE:
      return Canonical{Kind::kBrokenPipe, "broken pipe"};
    case ENETUNREACH:
      return Canonical{Kind::kNetworkUnreachable, "network is unreachable"};
    case EHOSTUNREACH:
      return Canonical{Kind::kHostUnreachable, "no route to host"};
    case ETIMEDOUT:
      return Canonical{Kind::kTimeout, "i/o timeout"};
    default:
      return std::nullopt;
  }
}

base::Error Make(Kind kind, std::string text) {
  // No answer from the other side: an outside service that is not available.
  return base::Error::WithPayload(std::move(text), TransportError{kind},
                                  base::ErrorKind::kUnavailable);
}

std::string Detail(const CurlOutcome& out) {
  if (!out.detail.empty()) return out.detail;
  return curl_easy_strerror(static_cast<CURLcode>(out.code));
}

}  // namespace

void EnsureCurlGlobalInit() {
  // Threads that arrive during the first call wait for it, so none uses libcurl half set up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlOutcome RunEasy(const base::Context& ctx, void* handle) {
  EnsureCurlGlobalInit();
  CURL* easy = static_cast<CURL*>(handle);
  CurlOutcome out;
  char errbuf[CURL_ERROR_SIZE];
  // curl may fail without writing a message, and the buffer is read as a string afterwards.
  errbuf[0] = '\0';
  // The buffer lives in this frame, so every return below must first set the option back to null,
  // or the caller's handle would keep a dangling pointer.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which doesn't work in a process with many
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

  // A context that has already ended starts no transfer.
  if (auto err = ctx.Err()) {
    out.code = CURLE_ABORTED_BY_CALLBACK;
    out.context_error = *err;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    return out;
  }

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) {
    out.code = CURLE_OUT_OF_MEMORY;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    return out;
  }
  CURLM* m = multi.get();
  curl_multi_add_handle(m, easy);

  bool finished = false;
  {
    // Cancellation and the deadline interrupt the poll at once.
    base::CancelRegistration reg = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        out.detail = curl_multi_strerror(mc);
        break;
      }
      // Nothing is running any more; the transfer's own result comes only through the message
      // queue, not from curl_multi_perform.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            out.code = msg->data.result;
            finished = true;
          }
        }
        if (!finished) out.code = CURLE_FAILED_INIT;
        break;
      }
      // A cancellation between this check and the poll isn't lost: a wakeup sent before the poll
      // makes that poll return at once. The 1000 ms only bounds a wait with no activity.
      if (ctx.Done()) break;
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        out.detail = curl_multi_strerror(mc);
        break;
      }
    }
    // The callback uses m, so the registration ends while the multi handle still exists.
    reg.Reset();
  }
  // A transfer that succeeded keeps its result even if the context ended meanwhile. One that
  // failed also reports the context's error, and one that never finished gets the abort code in
  // place of the loop's own.
  if (!finished || out.code != CURLE_OK) {
    if (auto err = ctx.Err()) {
      out.context_error = *err;
      if (!finished) out.code = CURLE_ABORTED_BY_CALLBACK;
    }
  }

  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  out.os_errno = os_errno;
  // Stays 0 if no connection was made, which later tells a timeout while dialling from one while
  // reading.
  curl_off_t connect_time = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  out.connected = connect_time > 0;
  FillHostPort(easy, out);
  if (out.detail.empty()) out.detail = errbuf;

  // Detached before the multi handle is cleaned up at return, so the caller can go on using the
  // easy handle.
  curl_multi_remove_handle(m, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  return out;
}

base::Error TransportFailure(const CurlOutcome& out) {
  std::string host_port = out.host;
  if (!out.port.empty()) {
    // IPv6 hosts come bracketed from the URL parser already.
    host_port = out.host;
    host_port += ":" + out.port;
  }
  // The prefix names the step that failed: host "[::1]" with port "8080" gives "read tcp
  // [::1]:8080: ". Without a host the address is left out.
  const std::string dial = host_port.empty() ? "dial tcp: " : "dial tcp " + host_port + ": ";
  const std::string read = host_port.empty() ? "read tcp: " : "read tcp " + host_port + ": ";
  const std::string write = host_port.empty() ? "write tcp: " : "write tcp " + host_port + ": ";

  switch (static_cast<CURLcode>(out.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Make(Kind::kNoSuchHost, fmt::format("dial tcp: lookup {}: no such host", out.host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      // out.host is the target's host, not the proxy's, so the text names neither.
      return Make(Kind::kNoSuchHost, "proxyconnect tcp: lookup proxy: no such host");
    case CURLE_COULDNT_CONNECT: {
      // ECONNREFUSED, for example, yields kConnectionRefused and the dial prefix followed by
      // "connection refused".
      if (auto c = FromErrno(SocketErrno(out))) return Make(c->kind, dial + c->text);
      return Make(Kind::kOther, dial + Detail(out));
    }
    case CURLE_OPERATION_TIMEDOUT:
      return Make(Kind::kTimeout, (out.connected ? read : dial) + "i/o timeout");
    case CURLE_RECV_ERROR: {
      if (auto c = FromErrno(SocketErrno(out))) return Make(c->kind, read + c->text);
      return Make(Kind::kOther, read + Detail(out));
    }
    case CURLE_SEND_ERROR: {
      if (auto c = FromErrno(SocketErrno(out))) return Make(c->kind, write + c->text);
      return Make(Kind::kOther, write + Detail(out));
    }
    case CURLE_GOT_NOTHING:
      // An empty reply and a body cut short share kEof, so only the text tells them apart.
      return Make(Kind::kEof, "EOF");
    case CURLE_PARTIAL_FILE:
      return Make(Kind::kEof, "unexpected EOF");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      // The certificate and handshake codes share one kind; the exact cause survives only in the
      // detail.
      return Make(Kind::kTls, "tls: " + Detail(out));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Make(Kind::kOther, "unsupported protocol scheme");
    case CURLE_URL_MALFORMAT:
      return Make(Kind::kOther, "invalid URL");
    case CURLE_TOO_MANY_REDIRECTS:
      return Make(Kind::kOther, "stopped after 10 redirects");
    default:
      return Make(Kind::kOther, Detail(out));
  }
}

}  // namespace tallowfen::framework::httpclient::internal
