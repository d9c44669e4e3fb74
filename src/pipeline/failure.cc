/*
 * Turns the error chain of a failed pipeline stage into a failure kind and a sentence for the
 * document's owner. DescribeStageFailure condenses the chain into Signals once, settles
 * cancellation, oversized results and chains without application codes, then hands over to the
 * function of the stage. Those functions test the signals from the specific to the general and end
 * in a fallback, so where an error fits several branches the order of the checks decides. Words
 * taken from an error reach the sentence only by way of ServiceWords and SafeServiceText.
 */
#include "pipeline/failure.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "errors/app_error.h"
#include "errors/user_facing.h"
#include "framework/httpclient/httpclient.h"
#include "pipeline/result_cache.h"
#include "pipeline/task.h"

namespace tallowfen::pipeline {
namespace {

// The longest text of an outside service quoted in a reason.
constexpr size_t kMaxQuotedBytes = 300;
// The longest document name quoted in a reason.
constexpr size_t kMaxNameBytes = 200;

// Marks of a service's text that may carry something the user must not see: an address (which
// may hold credentials) and a secret written as a value ("token=...", "password: ...",
// "Bearer ...").
constexpr std::array<std::string_view, 2> kAddressMarks = {"://", "@"};
// Matched as substrings of lower-cased text, so entries must be lower case, and "key" also catches
// longer names such as "access-key".
constexpr std::array<std::string_view, 8> kSecretKeys = {
    "token", "secret", "password", "passwd", "api_key", "apikey", "authorization", "key"};

// True when `lower` names a secret key followed by a value ("token=abc", "password: x").
bool HoldsSecretValue(std::string_view lower) {
  for (std::string_view key : kSecretKeys) {
    // Goes on past an occurrence without a value: in "token expired, token=abc" the first "token"
    // is followed by a word, the second by "=", which makes the text count as holding a secret.
    for (size_t at = lower.find(key); at != std::string_view::npos; at = lower.find(key, at + 1)) {
      size_t i = at + key.size();
      while (i < lower.size() && lower[i] == ' ') ++i;
      if (i < lower.size() && (lower[i] == '=' || lower[i] == ':')) return true;
    }
  }
  // "bearer " needs no separator: the value follows the space directly, so the word alone is
  // enough.
  return lower.find("bearer ") != std::string_view::npos;
}

// What a failed processing step says. Besides the codes and kinds of our own errors, the texts
// of the chain are read: the failures of the conversion service, the chunker and the providers
// arrive as their own words, and those words are all there is to tell them apart by.
struct Signals {
  std::vector<std::string> codes;  // application-error codes along the chain, outermost first
  std::string text;                // the lower-cased texts of the whole chain
  bool transport = false;          // a transport failure (no answer) somewhere in the chain
  bool cancelled = false;
  bool deadline = false;
};

Signals ReadSignals(const base::Error& err) {
  Signals s;
  s.codes = errors::CollectAppErrorCodes(err);
  s.text = errors::CombinedErrorText(err);
  s.cancelled = base::Is(err, base::ErrCanceled());
  s.deadline = base::Is(err, base::ErrDeadlineExceeded());
  // A TransportError may lie under several wrapping errors, so the payload of each link is looked
  // at, down to the one without a cause.
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (e->Payload<framework::httpclient::TransportError>()) s.transport = true;
  }
  return s;
}

bool Has(const Signals& s, std::string_view code) {
  return std::find(s.codes.begin(), s.codes.end(), code) != s.codes.end();
}

// One matching word is enough. The search is case-sensitive on lower-cased text, so the words must
// be given in lower case.
bool Mentions(const Signals& s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.text.find(w) != std::string::npos) return true;
  }
  return false;
}

// A service's own words, when they are printable and hold nothing that looks like an address or
// a secret value (cut to a short length); else nothing.
std::optional<std::string> SafeServiceText(std::string_view raw) {
  std::string text(base::TrimSpace(base::SanitizeUtf8(raw)));
  if (text.empty()) return std::nullopt;
  std::string lower = base::AsciiLower(text);
  for (std::string_view mark : kAddressMarks) {
    if (lower.find(mark) != std::string::npos) return std::nullopt;
  }
  if (HoldsSecretValue(lower)) return std::nullopt;
  // Line breaks and tabs count as control characters here and drop the text. The cast matters
  // where char is signed: a UTF-8 byte such as 0xC3 would be negative there, compare below 0x20
  // and drop the text too.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  // The cut comes after the checks, so an address mark beyond byte 300 still drops the whole text.
  if (text.size() > kMaxQuotedBytes)
    text = std::string(base::ValidPrefix(text, kMaxQuotedBytes)) + "...";
  return text;
}

// What the conversion service said about a failed job: the details of the job's failure, or
// the text after "chunking task failed: " for the chunker.
std::optional<std::string> ServiceWords(const base::Error& err) {
  constexpr std::string_view kChunkerPrefix = "chunking task failed: ";
  // Goes from the outermost error inwards, and the first match ends the search: when
  // SafeServiceText refuses its text, the result is nothing, and deeper errors are not tried.
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (const errors::AppError* app = errors::As(*e);
        app && app->code == "conversion_failed" && !app->details.empty())
      return SafeServiceText(app->details);
    std::string text = e->Text();
    // Only a link whose text starts with the prefix counts; behind another wrapper's words, the
    // loop may still find it at a deeper link. "chunking task failed: bad input" gives "bad
    // input".
    if (text.starts_with(kChunkerPrefix))
      return SafeServiceText(text.substr(kChunkerPrefix.size()));
  }
  return std::nullopt;
}

// Begins with a space because the callers put it straight after a full stop; without usable words
// it is empty and leaves no gap. "bad file" becomes " The conversion service said: bad file."
std::string SaidBy(const std::optional<std::string>& words) {
  if (!words || *words == "unknown error") return "";
  std::string quoted = *words;
  if (!quoted.ends_with('.') && !quoted.ends_with('!') && !quoted.ends_with("...")) quoted += '.';
  return " The conversion service said: " + quoted;
}

// "report.xyz" with its quotes, or "this document".
std::string Named(std::string_view name) {
  if (name.empty()) return "this document";
  if (name.size() > kMaxNameBytes)
    return "\"" + std::string(base::ValidPrefix(name, kMaxNameBytes)) + "...\"";
  return "\"" + std::string(name) + "\"";
}
std::string NamedCapital(std::string_view name) {
  if (name.empty()) return "This document";
  return Named(name);
}

// ".xyz" of "report.xyz"; empty without an extension.
std::string Extension(std::string_view name) {
  // Dots in folder names must not count: "a.b/report.XYZ" is reduced to "report.XYZ" and gives
  // ".xyz".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A leading dot (".env") or a trailing one ("report.") makes no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return "";
  return base::AsciiLower(base.substr(dot));
}

// Takes three kinds of evidence: the transport payload, application codes and wording, where the
// gateway errors 502, 503 and 504 count too. An error may satisfy TimedOut as well; the stage
// functions then let this one win.
bool Unreachable(const Signals& s) {
  return s.transport || Has(s, "connection_failed") || Has(s, "service_unavailable") ||
         Mentions(
             s, {"connection refused", "no such host", "network is unreachable",
                 "connection reset by peer", "http error 502", "http error 503", "http error 504"});
}

bool TimedOut(const Signals& s) {
  return s.deadline || Has(s, "timeout") ||
         Mentions(s, {"timed out", "i/o timeout", "deadline exceeded"});
}

document::ProcessingFailure Failure(std::string_view kind, std::string reason) {
  return document::ProcessingFailure{std::string(kind), std::move(reason)};
}

// Takes no error, so nothing of the cause can slip into the sentence.
document::ProcessingFailure Internal(std::string_view name) {
  return Failure(kFailureInternal,
                 fmt::format("Processing of {} failed because of an internal error. Process it "
                             "again; if it keeps failing, ask an administrator to look at the "
                             "server log.",
                             Named(name)));
}

document::ProcessingFailure ContentExtraction(const base::Error& err, const Signals& s,
                                              std::string_view name) {
  // Asks for a new upload, as processing again would look for the same missing file.
  if (Has(s, "file_not_found")) {
    return Failure(kFailureInternal,
                   fmt::format("The uploaded file of {} could not be read from storage. Delete "
                               "the document and upload the file again.",
                               Named(name)));
  }
  if (Has(s, "post_content_convertor_failed")) return Internal(name);
  std::optional<std::string> words = ServiceWords(err);
  // The code and the wording are both required: conversion_failed also marks jobs that failed for
  // other reasons, and the wording may come from any link of the chain. "report.xyz" is then
  // followed by " (.xyz)" in the sentence; a name without an extension gets no parentheses.
  if (Has(s, "conversion_failed") &&
      Mentions(s, {"unsupported", "not supported", "format not allowed", "file format not"})) {
    std::string ext = Extension(name);
    return Failure(
        kFailureUnsupportedFormat,
        fmt::format("{} is in a format the document conversion service cannot read{}. Convert "
                    "it to a supported format (for example PDF, Word, HTML, Markdown or plain "
                    "text) and upload it again.{}",
                    NamedCapital(name), ext.empty() ? "" : " (" + ext + ")", SaidBy(words)));
  }
  // Asked before TimedOut, so a transport failure that reads "i/o timeout" is reported as
  // unreachable and points to the service, not to the size of the file.
  if (Unreachable(s)) {
    return Failure(kFailureConversionUnreachable,
                   "The document conversion service could not be reached, so the file was not "
                   "converted. Process the document again later; if it keeps failing, ask an "
                   "administrator to check that the conversion service is running and that "
                   "importer.url points to it.");
  }
  if (TimedOut(s)) {
    return Failure(kFailureTimeout,
                   fmt::format("The conversion of {} took too long and was stopped. Process it "
                               "again later, or split the file into smaller parts.",
                               Named(name)));
  }
  return Failure(kFailureConversionFailed,
                 fmt::format("The document conversion service could not convert {}.{} Check "
                             "that the file opens correctly, then upload it again or process it "
                             "again.",
                             Named(name), SaidBy(words)));
}

document::ProcessingFailure Chunking(const base::Error& err, const Signals& s,
                                     std::string_view name) {
  if (Has(s, "invalid_content")) {
    return Failure(kFailureChunkingFailed,
                   fmt::format("{} has no text to split into chunks. Add text to it, or upload a "
                               "file with readable text, and process it again.",
                               NamedCapital(name)));
  }
  if (Has(s, "invalid_input_type")) return Internal(name);
  if (Unreachable(s)) {
    return Failure(kFailureConversionUnreachable,
                   "The document conversion service, which splits documents into chunks, could "
                   "not be reached. Process the document again later; if it keeps failing, ask "
                   "an administrator to check that the conversion service is running and that "
                   "importer.url points to it.");
  }
  if (TimedOut(s)) {
    return Failure(kFailureTimeout,
                   fmt::format("Splitting {} into chunks took too long and was stopped. Process "
                               "it again later.",
                               Named(name)));
  }
  // Only this fallback quotes the service, so its words are fetched here and not for the branches
  // above.
  return Failure(kFailureChunkingFailed,
                 fmt::format("The text of {} could not be split into chunks.{} Process the "
                             "document again; if it keeps failing, ask an administrator to check "
                             "the conversion service's chunker.",
                             Named(name), SaidBy(ServiceWords(err))));
}

// Gets no error, only its signals, so a provider's own words can pick the branch but cannot be
// quoted.
document::ProcessingFailure Embedding(const Signals& s, std::string_view name,
                                      const FailureSettings& settings) {
  std::string server = settings.embedding_server.empty()
                           ? std::string("The embedding model server")
                           : "The embedding model server at " + settings.embedding_server;
  // The kind is that of chunking although the embedding stage failed, because the chunks are what
  // is missing.
  if (Has(s, "no_chunks_found")) {
    return Failure(kFailureChunkingFailed,
                   fmt::format("No chunks were made of the text of {}, so there was nothing to "
                               "embed. Check that it has readable text and process it again.",
                               Named(name)));
  }
  // Asked before the provider's codes: when one of these wraps, say, "unauthorized", the user is
  // not sent to check an API key.
  if (Has(s, "vector_storage_failed") || Has(s, "collection_creation_failed") ||
      Has(s, "post_embedding_failed") || Has(s, "chunk_retrieval_failed") ||
      Has(s, "template_formatting_failed"))
    return Internal(name);
  if (Has(s, "unauthorized")) {
    return Failure(kFailureEmbeddingFailed,
                   server +
                       " refused the credentials it was given. Check the API key under "
                       "Settings → Model providers, then process the document again.");
  }
  if (Has(s, "rate_limit_exceeded") || Has(s, "insufficient_quota") ||
      Has(s, "resource_exhausted")) {
    return Failure(kFailureEmbeddingFailed,
                   server +
                       " is refusing requests for now (a rate limit or a quota). Process "
                       "the document again later.");
  }
  if (Has(s, "invalid_request")) {
    return Failure(kFailureEmbeddingFailed,
                   server +
                       " rejected the request. Check the embedding model's name under "
                       "Settings → Model providers, then process the document again.");
  }
  // An error that carries both signals falls through to the next branch and becomes
  // model_unreachable.
  if (TimedOut(s) && !Unreachable(s)) {
    return Failure(kFailureTimeout,
                   server + " took too long to answer. Process the document again later.");
  }
  if (Unreachable(s)) {
    return Failure(kFailureModelUnreachable,
                   server +
                       " does not answer. Check that it is running and that its address "
                       "is right under Settings → Model providers, then process the "
                       "document again.");
  }
  return Failure(kFailureEmbeddingFailed,
                 fmt::format("The embedding model could not embed the text of {}. Process it "
                             "again; if it keeps failing, check the embedding model under "
                             "Settings → Model providers.",
                             Named(name)));
}

// "30.2 MB": decimal megabytes, as file managers show sizes.
std::string Megabytes(size_t bytes) {
  // Divides by 1,000,000, not 1,048,576: 5,242,880 bytes give "5.2 MB".
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// "5,242,880".
std::string GroupedDigits(size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so the positions still to come do not shift: "5242880" gets commas at 4
  // and then 1, and the loop stops at -2. The index is signed because it goes below zero, for "12"
  // at once.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// The limit appears both rounded and in exact bytes, since a text slightly over it can show the
// same rounded size.
document::ProcessingFailure TooLarge(const ResultTooLarge& big, std::string_view name) {
  return Failure(kFailureTooLarge,
                 fmt::format("The text of {} is too large to process: it takes {}, and the text "
                             "of one document may take at most {} ({} bytes). Split the file "
                             "into smaller parts and upload those instead.",
                             Named(name), Megabytes(big.bytes), Megabytes(kMaxResultFileBytes),
                             GroupedDigits(kMaxResultFileBytes)));
}

}  // namespace

document::ProcessingFailure CancelledFailure() {
  return Failure(kFailureCancelled,
                 "Processing was cancelled. Start processing again to make this document "
                 "searchable.");
}

document::ProcessingFailure DescribeStageFailure(std::string_view stage, const base::Error& err,
                                                 std::string_view document_name,
                                                 const FailureSettings& settings) {
  Signals s = ReadSignals(err);
  // Comes first because a cancelled call may also carry transport or timeout signals, which would
  // otherwise name the wrong cause.
  if (s.cancelled) return CancelledFailure();
  // Must precede the check for codes: a ResultTooLarge without an application code would otherwise
  // be described as internal.
  if (const ResultTooLarge* big = base::As<ResultTooLarge>(err))
    return TooLarge(*big, document_name);
  // Every failure of a stage's own work carries an application error; one without (a fault, an
  // input that could not be built, a task of another account's document) is the system's own.
  if (s.codes.empty()) return Internal(document_name);
  if (stage == kStageContentExtraction) return ContentExtraction(err, s, document_name);
  if (stage == kStageChunking) return Chunking(err, s, document_name);
  if (stage == kStageEmbeddingGeneration) return Embedding(s, document_name, settings);
  return Internal(document_name);
}

}  // namespace tallowfen::pipeline
