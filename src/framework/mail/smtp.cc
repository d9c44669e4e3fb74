/*
 * Delivers one message per call over SMTP with libcurl. Send builds the MIME text, checks the
 * configuration, sets up a fresh handle and runs it under the caller's context, shortened by the
 * configured timeout. While it runs, OnRead feeds the message to libcurl and OnDebug picks the
 * server's last error reply out of the protocol lines. Send then turns the outcome into an error,
 * preferring the server's own words where they say more than libcurl's code.
 */
#include "framework/mail/smtp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "framework/httpclient/curl_transfer.h"
#include "framework/mail/mime.h"

namespace tallowfen::framework::mail {
namespace {

namespace http_internal = httpclient::internal;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

// Hands out the next piece and returns its size; 0 tells libcurl that the message is complete. A
// 100-byte message read through a 64-byte buffer goes as 64, 36 and 0.
size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t len = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(buffer, u->data.data() + u->pos, len);
  u->pos += len;
  return len;
}

// The last error reply of the server (a line starting with 4 or 5), for error texts. Only
// incoming protocol lines are looked at: outgoing ones carry the credentials.
struct ServerReplies {
  std::string last_error;
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // The return value must be 0 in all cases, as libcurl requires of a debug callback.
  if (type != CURLINFO_HEADER_IN || size < 3) return 0;
  auto* replies = static_cast<ServerReplies*>(user);
  if (data[0] != '4' && data[0] != '5') return 0;
  std::string line;
  // The data is not NUL-terminated, so `size` bounds the loop. The text is cut at 200 characters,
  // and others than printable ASCII become "?", as it ends up in error messages.
  for (size_t i = 0; i < size && line.size() < 200; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\r' || c == '\n') break;
    line += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  }
  replies->last_error = line;
  return 0;
}

// Decided by the spelling alone, without resolving the name.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

bool IsValidHost(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // These characters would end the host or change its meaning within the URL. The range test
    // must come first: strchr also finds the terminating NUL.
    if (c <= 32 || c >= 127 || std::strchr("/?#@\\", c)) return false;
  }
  return true;
}

// The name becomes the path of the URL. An empty one passes, since Send puts "localhost" in its
// place.
bool IsValidLocalName(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Error SmtpError(const base::Error& cause) { return base::Wrap("smtp", cause); }

}  // namespace

SmtpMailer::SmtpMailer(SmtpConfig config, const base::Clock& clock)
    : config_(std::move(config)), clock_(clock) {
  // libcurl's global setup has to be done before the first handle is created.
  http_internal::EnsureCurlGlobalInit();
}

base::Status SmtpMailer::Send(const base::Context& parent, const Message& message) {
  // This also validates the message, so the addresses put in angle brackets below hold no brackets
  // or line breaks.
  auto mime = BuildMime(message, MimeOptions{.date = clock_.Now()});
  if (!mime) return base::Fail(mime.error());

  const SmtpConfig& c = config_;
  std::string host = c.host;
  // Brackets are taken off here and put back in the URL for a host with a colon, so "::1" and
  // "[::1]" mean the same.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!IsValidHost(host)) return base::Fail("smtp: invalid host");
  if (!IsValidLocalName(c.local_name)) return base::Fail("smtp: invalid local name");
  if (c.port < 0 || c.port > 65535) return base::Fail("smtp: invalid port");
  const bool implicit = c.security == SmtpConfig::Security::kImplicitTls;
  int port = c.port != 0 ? c.port : (implicit ? 465 : 587);
  std::string url = fmt::format("{}://{}:{}/{}", implicit ? "smtps" : "smtp",
                                host.find(':') != std::string::npos ? "[" + host + "]" : host, port,
                                c.local_name.empty() ? "localhost" : c.local_name);

  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (c.timeout.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, c.timeout);
  // Ends the timeout context on every return path. The function is empty when no timeout is set,
  // hence the test.
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel};

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return base::Fail("smtp: out of memory");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // The empty string also keeps libcurl from using a proxy named in the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // mail goes to the server directly
  if (c.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.timeout.count()));
    // No reply of the server is waited for longer than the whole send may take (libcurl's own
    // limit is two minutes). A send stopped by its deadline ends the message and may wait for
    // that reply once more while the handle is let go.
    const long seconds =
        static_cast<long>(std::chrono::ceil<std::chrono::seconds>(c.timeout).count());
    // libcurl takes whole seconds here, so the timeout is rounded up: 1.5 seconds gives 2.
    curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, seconds));
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host; checking the peer alone would accept a valid
  // certificate of another host.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!c.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, c.ca_file.c_str());
  if (!implicit) {
    // With a username, TLS is required for a host that is not loopback, whatever the setting, so
    // that the password does not go out in plain text. Otherwise STARTTLS is tried and the send
    // goes on without it if the server does not offer it.
    bool required = c.security == SmtpConfig::Security::kStartTlsRequired ||
                    (!c.username.empty() && !IsLoopbackHost(host));
    curl_easy_setopt(e, CURLOPT_USE_SSL, required ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  }
  if (!c.username.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, c.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, c.password.c_str());
    // For other values of `auth` libcurl picks the method from those the server offers.
    if (c.auth == SmtpConfig::Auth::kPlain)
      curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    if (c.auth == SmtpConfig::Auth::kLogin)
      curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }

  std::string from = "<" + message.from.address + ">";
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  for (const Address& a : message.to) {
    curl_slist* head = curl_slist_append(rcpt.get(), ("<" + a.address + ">").c_str());
    if (!head) return base::Fail("smtp: out of memory");
    // The first append creates the list and later ones return the same head, so it is stored once.
    // When an append fails, the list built so far is still owned and freed by `rcpt`.
    if (!rcpt) rcpt.reset(head);
  }
  // libcurl does not copy this list, so `rcpt` has to hold it during the transfer.
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt.get());

  Upload upload{*mime};
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &upload);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mime->size()));

  ServerReplies replies;
  // libcurl calls the debug function only in verbose mode; with OnDebug set, nothing is printed to
  // stderr.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &replies);

  http_internal::CurlOutcome out = http_internal::RunEasy(ctx, e);
  // Checked before the code, so that a cancelled or expired send is reported as that and not as
  // the transfer error it caused.
  if (out.context_error) return base::Fail(SmtpError(*out.context_error));
  if (out.code == CURLE_OK) return base::Ok();

  switch (static_cast<CURLcode>(out.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return base::Fail(SmtpError(http_internal::TransportFailure(out)));
    case CURLE_LOGIN_DENIED: {
      std::string text = "authentication failed";
      if (!replies.last_error.empty()) text += ": " + replies.last_error;
      return base::Fail(SmtpError(base::Error(text)));
    }
    // Reached when TLS is required, as decided above, and could not be had.
    case CURLE_USE_SSL_FAILED:
      return base::Fail(SmtpError(base::Error("the server does not offer STARTTLS")));
    default:
      break;
  }
  if (!replies.last_error.empty()) {
    // "RCPT failed: 550" with the server's own words in place of the bare code.
    std::string what = out.detail;
    // "RCPT failed: 550" is cut to "RCPT failed", and a reply "550 No such user" then gives "RCPT
    // failed: 550 No such user".
    if (size_t colon = what.find(':'); colon != std::string::npos) what.resize(colon);
    if (what.empty()) what = "server refused";
    return base::Fail(SmtpError(base::Error(what + ": " + replies.last_error)));
  }
  return base::Fail(SmtpError(http_internal::TransportFailure(out)));
}

}  // namespace tallowfen::framework::mail
