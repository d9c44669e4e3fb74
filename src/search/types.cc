/*
 * Converts the search vocabulary to and from JSON. Replies go out through `to_json` overloads that
 * the JSON library finds by argument type, so assigning or pushing a nested value runs its own
 * overload. `ordered_json` keeps insertion order, which makes the order of the statements the
 * order of the keys in the output. Requests come in through ParseSearchRequest, which runs small
 * typed readers over the body; a reader leaves its target alone when the member is absent or null
 * and returns a failure naming the member when the type is wrong.
 */
#include "search/types.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace tallowfen::search {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A 32-bit float as the JSON number that prints it shortest ("0.3", not 0.30000001192...).
double F32(float f) {
  char buf[32];
  // Without a precision argument, `to_chars` gives the shortest text that reads back to the same
  // float. 0.3f becomes "0.3", and parsing that as a double gives 0.3, where a direct cast would
  // give 0.30000001192.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f);
  if (ec != std::errc()) return static_cast<double>(f);
  *end = '\0';
  // `to_chars` writes no terminator but `strtod` needs one. The shortest form of a float is far
  // below 32 characters, so `end` still lies inside `buf`.
  return std::strtod(buf, nullptr);
}

// A template because a chunk is written both as `ordered_json` and as plain `json`, and both carry
// citations. The score goes through F32 like every other float score written here.
template <class J>
void CitationJson(J& j, const Citation& v) {
  j = J::object();
  j["document_id"] = v.document_id;
  j["document_name"] = v.document_name;
  j["chunk_index"] = v.chunk_index;
  j["score"] = F32(v.score);
  j["text"] = v.text;
}

template <class J>
J UsageJson(const llm::Usage& u) {
  J j = J::object();
  j["input_tokens"] = u.input_tokens;
  j["output_tokens"] = u.output_tokens;
  // The token counts above are written even when 0; the cache counts and the duration appear only
  // when they are not 0, so a reader must take a missing key as 0.
  if (u.cache_read_input_tokens) j["cache_read_input_tokens"] = u.cache_read_input_tokens;
  if (u.cache_write_input_tokens) j["cache_write_input_tokens"] = u.cache_write_input_tokens;
  if (u.duration) j["duration"] = u.duration;
  return j;
}

template <class J>
void ChunkJson(J& j, const RAGResponseChunk& v) {
  j = J::object();
  j["content"] = v.content;
  j["is_last"] = v.is_last;
  // Presence of the optional decides, not its numbers: a usage of all zeros is still written.
  if (v.usage) j["usage"] = UsageJson<J>(*v.usage);
  if (!v.error.empty()) j["error"] = v.error;
  if (!v.error_code.empty()) j["error_code"] = v.error_code;
  if (!v.request_id.empty()) j["request_id"] = v.request_id;
  if (!v.citations.empty()) {
    J list = J::array();
    for (const Citation& c : v.citations) {
      J item;
      // Called directly, since Citation has a `to_json` for `ordered_json` only and J may be plain
      // `json` here.
      CitationJson(item, c);
      list.push_back(std::move(item));
    }
    j["citations"] = std::move(list);
  }
}

ordered_json ResultList(const std::vector<SearchResult>& results) {
  // Starting from an explicit array makes an empty result list come out as [] instead of null.
  ordered_json list = ordered_json::array();
  for (const SearchResult& r : results) list.push_back(r);
  return list;
}

// ---- Reading

std::string TypeError(std::string_view key, std::string_view want) {
  return fmt::format("invalid value for \"{}\": expected {}", key, want);
}

// Treats an absent member and an explicit null alike, which is what lets clients send null for
// "use the default". The pointer leads into `obj` and is valid only while `obj` lives unchanged.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status ReadString(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(TypeError(key, "a string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status ReadBool(const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(TypeError(key, "a boolean"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status ReadInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Member(obj, key);
  if (!v) return base::Ok();
  // The unsigned test must come first: the library parses non-negative integers as unsigned, and
  // `is_number_integer` is true for them as well. Without the range check, 9223372036854775808
  // would wrap to a negative number; here it fails.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::Fail(TypeError(key, "an integer in the 64-bit range"));
    out = static_cast<int64_t>(u);
    return base::Ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return base::Ok();
  }
  // Fractions and numbers written with a point or exponent end up here, so 10.0 is refused
  // although it is whole.
  return base::Fail(TypeError(key, "an integer"));
}

base::Status ReadDouble(const json& obj, std::string_view key, double& out) {
  const json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_number()) return base::Fail(TypeError(key, "a number"));
  out = v->get<double>();
  return base::Ok();
}

base::Status ReadFloat(const json& obj, std::string_view key, float& out) {
  double d = 0;
  if (auto st = ReadDouble(obj, key, d); !st) return st;
  // Asks again whether the member exists, because `d` is 0 both for an absent member and for a
  // real 0, and only the latter may overwrite the default. The range is checked before narrowing:
  // 1e39 fits a double but not a float.
  if (Member(obj, key)) {
    if (std::abs(d) > std::numeric_limits<float>::max())
      return base::Fail(TypeError(key, "a number in the 32-bit range"));
    out = static_cast<float>(d);
  }
  return base::Ok();
}

base::Status ReadObject(const json& obj, std::string_view key, json& out) {
  const json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_object()) return base::Fail(TypeError(key, "an object"));
  out = *v;
  return base::Ok();
}

// Appends to `out`, so the caller passes an empty list. A null inside the list is not skipped but
// fails, as it is not a string.
base::Status ReadStrings(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(TypeError(key, "a list of strings"));
  for (const json& item : *v) {
    if (!item.is_string()) return base::Fail(TypeError(key, "a list of strings"));
    out.push_back(item.get<std::string>());
  }
  return base::Ok();
}

base::Status ReadMessages(const json& obj, std::string_view key, std::vector<llm::Message>& out) {
  const json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(TypeError(key, "a list of messages"));
  for (const json& item : *v) {
    if (!item.is_object()) return base::Fail(TypeError(key, "a list of messages"));
    // A message without a role or content is accepted with that text empty; other keys are
    // ignored.
    llm::Message m;
    if (auto st = ReadString(item, "role", m.role); !st) return st;
    if (auto st = ReadString(item, "content", m.content); !st) return st;
    out.push_back(std::move(m));
  }
  return base::Ok();
}

}  // namespace

std::string FormatAnswerTime(const std::optional<base::Time>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  // Rounds down rather than toward zero, so `nanos` is never negative. For 1.5 seconds before
  // 1970, `secs` is -2 and `nanos` is 500000000, giving 23:59:58.5 on the last day of 1969.
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(*t - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns becomes "050000000" and,
    // trimmed, ".05"; unpadded it would read ".5". As `nanos` is above 0, a digit is left after
    // trimming.
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

void to_json(ordered_json& j, const SearchResult& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["chunk_id"] = v.chunk_id;
  j["score"] = F32(v.score);
  if (v.vector_score != 0) j["vector_score"] = F32(v.vector_score);
  if (v.text_score != 0) j["text_score"] = F32(v.text_score);
  j["rank"] = v.rank;
  j["content"] = v.content;
  // Null and empty metadata are left out. The source is plain `json`, so its keys come out sorted,
  // not in the order they were stored.
  if (v.metadata.is_object() && !v.metadata.empty()) j["metadata"] = ordered_json(v.metadata);
  if (!v.document_id.empty()) j["document_id"] = v.document_id;
  if (!v.document_name.empty()) j["document_name"] = v.document_name;
  // Left out when 0, so a reader takes a missing index as 0; a citation always writes its index.
  if (v.chunk_index != 0) j["chunk_index"] = v.chunk_index;
  if (!v.headings.empty()) j["headings"] = v.headings;
  if (!v.workspace_id.empty()) j["workspace_id"] = v.workspace_id;
}

void to_json(ordered_json& j, const SearchResultsResponse& v) {
  j = ordered_json::object();
  j["results"] = ResultList(v.results);
  j["total"] = v.total;
  j["time"] = v.time;
}

void to_json(ordered_json& j, const HybridSearchResponse& v) {
  j = ordered_json::object();
  j["results"] = ResultList(v.results);
  j["total"] = v.total;
  j["time"] = v.time;
  j["vector_time"] = v.vector_time;
  j["text_time"] = v.text_time;
  j["fusion_time"] = v.fusion_time;
}

void to_json(ordered_json& j, const RRFResult& v) {
  j = ordered_json::object();
  j["chunk_id"] = v.chunk_id;
  j["rrf_score"] = F32(v.rrf_score);
  j["vector_rank"] = v.vector_rank;
  j["text_rank"] = v.text_rank;
  j["combined_rank"] = v.combined_rank;
}

void to_json(ordered_json& j, const Citation& v) { CitationJson(j, v); }

void to_json(ordered_json& j, const RAGResponse& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["content"] = v.content;
  j["model"] = v.model;
  j["usage"] = UsageJson<ordered_json>(v.usage);
  if (!v.citations.empty()) {
    ordered_json list = ordered_json::array();
    for (const Citation& c : v.citations) list.push_back(c);
    j["citations"] = std::move(list);
  }
  j["status"] = v.status;
  // Always present: an answer without a creation time gets the zero timestamp, while a missing
  // completion time drops its key below.
  j["created_at"] = FormatAnswerTime(v.created_at);
  if (v.completed_at) j["completed_at"] = FormatAnswerTime(v.completed_at);
  if (!v.error.empty()) j["error"] = v.error;
}

void to_json(ordered_json& j, const SearchResponse& v) {
  j = ordered_json::object();
  j["query"] = v.query;
  j["search_type"] = v.search_type;
  j["results"] = ResultList(v.results);
  j["total"] = v.total;
  j["time"] = v.time;
  if (v.ai_response) j["ai_response"] = *v.ai_response;
  j["workspace_ids"] = v.workspace_ids;
}

void to_json(ordered_json& j, const RAGResponseChunk& v) { ChunkJson(j, v); }
// The plain `json` form sorts its keys, so its text differs from the ordered form though the
// content is the same.
void to_json(json& j, const RAGResponseChunk& v) { ChunkJson(j, v); }

void to_json(ordered_json& j, const StreamingSearchResponse& v) {
  j = ordered_json::object();
  j["session_id"] = v.session_id;
  j["topic"] = v.topic;
  j["search_response"] = v.search_response;
}

base::Result<SearchRequest> ParseSearchRequest(const json& body) {
  SearchRequest r;
  // A null body counts as an empty request, with every field at its default; whether a query is
  // required is not checked here.
  if (body.is_null()) return r;
  if (!body.is_object()) return base::Fail("request body must be a JSON object");
  // The readers in a braced list run in the order written, and all of them run before the loop
  // looks at the outcome. With both `limit` and `query` wrong, the failure names `query`, because
  // it stands first here, whatever the order in the body.
  base::Status checks[] = {
      ReadString(body, "query", r.query),
      ReadStrings(body, "workspace_ids", r.workspace_ids),
      ReadString(body, "search_type", r.search_type),
      ReadBool(body, "generate_response", r.generate_response),
      ReadInt(body, "limit", r.limit),
      ReadObject(body, "filters", r.filters),
      ReadString(body, "model", r.model),
      ReadFloat(body, "temperature", r.temperature),
      ReadInt(body, "max_tokens", r.max_tokens),
      ReadMessages(body, "context_messages", r.context_messages),
      ReadString(body, "session_id", r.session_id),
      ReadDouble(body, "vector_weight", r.vector_weight),
      ReadDouble(body, "text_weight", r.text_weight),
      ReadString(body, "conversation_id", r.conversation_id),
  };
  for (auto& st : checks) {
    if (!st) return base::Fail(st.error());
  }
  if (const json* v = Member(body, "vector_search_data")) {
    if (!v->is_object()) return base::Fail(TypeError("vector_search_data", "an object"));
    // A reference, so the values land in `r` directly. Failures get the group's name in front,
    // which tells this `limit` from the top-level one.
    VectorSearchData& d = r.vector_search_data;
    base::Status inner[] = {
        ReadInt(*v, "limit", d.limit),
        ReadFloat(*v, "score_threshold", d.score_threshold),
        ReadObject(*v, "filters", d.filters),
        ReadBool(*v, "with_payload", d.with_payload),
        ReadBool(*v, "with_vector", d.with_vector),
    };
    for (auto& st : inner) {
      if (!st) return base::Fail(base::Wrap("vector_search_data", st.error()));
    }
  }
  if (const json* v = Member(body, "rag_response_data")) {
    if (!v->is_object()) return base::Fail(TypeError("rag_response_data", "an object"));
    // Built apart and moved into the optional only after all checks pass, so `rag_response_data`
    // is set exactly when the body holds that object.
    RAGResponseData d;
    base::Status inner[] = {
        ReadString(*v, "model", d.model),
        ReadFloat(*v, "temperature", d.temperature),
        ReadInt(*v, "max_tokens", d.max_tokens),
        ReadString(*v, "conversation_id", d.conversation_id),
        ReadMessages(*v, "context_messages", d.context_messages),
    };
    for (auto& st : inner) {
      if (!st) return base::Fail(base::Wrap("rag_response_data", st.error()));
    }
    r.rag_response_data = std::move(d);
  }
  return r;
}

}  // namespace tallowfen::search
