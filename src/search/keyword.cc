#include "search/keyword.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "framework/app.h"
#include "framework/db/database.h"
#include "search/errors.h"
#include "workspace/scope.h"

namespace tallowfen::search {

namespace {

constexpr std::array<std::string_view, 107> kStopWords = {
    "a",         "an",        "the",   "i",      "you",   "he",     "she",    "it",      "we",
    "they",      "me",        "him",   "her",    "us",    "them",   "my",     "your",    "his",
    "its",       "our",       "their", "mine",   "yours", "hers",   "ours",   "theirs",  "to",
    "for",       "of",        "in",    "on",     "at",    "by",     "with",   "without", "from",
    "into",      "onto",      "upon",  "and",    "or",    "but",    "so",     "yet",     "nor",
    "is",        "are",       "was",   "were",   "be",    "been",   "being",  "have",    "has",
    "had",       "having",    "do",    "does",   "did",   "doing",  "will",   "would",   "could",
    "should",    "may",       "might", "must",   "can",   "cannot", "can't",  "won't",   "wouldn't",
    "couldn't",  "shouldn't", "what",  "where",  "when",  "why",    "how",    "which",   "who",
    "this",      "that",      "these", "those",  "here",  "there",  "now",    "then",    "today",
    "yesterday", "tomorrow",  "very",  "really", "quite", "just",   "only",   "also",    "too",
    "some",      "any",       "all",   "every",  "each",  "both",   "either", "neither",
};

constexpr std::array<std::string_view, 18> kPhrases = {
    "how to",   "what is",     "what are",     "where to",       "when to",    "why to",
    "which is", "who is",      "step by step", "best practices", "how do",     "how can",
    "how does", "in order to", "as well as",   "such as",        "instead of", "rather than",
};

constexpr std::array<std::string_view, 7> kQuestionWords = {"how", "what",  "where", "when",
                                                            "why", "which", "who"};

constexpr std::array<std::string_view, 5> kQuestionPhrases = {"how to", "what is", "where can",
                                                              "when should", "why does"};

// Read-only after first use.
struct Tables {
  std::set<std::string, std::less<>> stop_words;
  std::vector<std::unique_ptr<RE2>> phrase_patterns;

  Tables() {
    for (std::string_view w : kStopWords) stop_words.emplace(w);
    for (std::string_view p : kPhrases) {
      phrase_patterns.push_back(
          std::make_unique<RE2>(fmt::format("(?i)(\\b{}\\b)", RE2::QuoteMeta(p))));
    }
  }
};

const Tables& GetTables() {
  static const Tables* tables = new Tables();
  return *tables;
}

bool IsStopWord(std::string_view w) { return GetTables().stop_words.contains(w); }

bool IsAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The pieces between runs of white space.
std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    std::string_view unit = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (r.valid && base::IsSpace(r.rune)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(unit);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string LowerTrimmed(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

bool ContainsQuestionWords(std::string_view text) {
  std::string lower = base::ToLower(text);
  for (std::string_view w : kQuestionWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

bool IsPunctuation(char c) {
  switch (c) {
    case '?':
    case '!':
    case '.':
    case ',':
    case ';':
    case ':':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
    case '\'':
    case '`':
      return true;
    default:
      return false;
  }
}

std::string PreprocessUnquotedContent(std::string_view text) {
  if (base::TrimSpace(text).empty()) return "";
  const std::string lower = LowerTrimmed(text);

  std::vector<std::string> phrases;
  for (const auto& pattern : GetTables().phrase_patterns) {
    re2::StringPiece input(lower);
    std::string match;
    while (RE2::FindAndConsume(&input, *pattern, &match)) {
      std::string trimmed(base::TrimSpace(match));
      if (!trimmed.empty()) phrases.push_back(std::move(trimmed));
    }
  }
  std::set<std::string, std::less<>> phrase_words;
  for (const std::string& p : phrases) {
    for (std::string& w : Fields(p)) phrase_words.insert(std::move(w));
  }

  std::string cleaned = lower;
  for (char& c : cleaned) {
    if (IsPunctuation(c)) c = ' ';
  }
  std::vector<std::string> parts;
  for (const std::string& p : phrases) parts.push_back("\"" + p + "\"");
  for (std::string& w : Fields(cleaned)) {
    if (IsStopWord(w) || phrase_words.contains(w)) continue;
    parts.push_back(std::move(w));
  }
  return base::Join(parts, " ");
}

bool IsBarewordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == 0x1A || c >= 0x80;
}

bool AllBareword(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsBarewordByte(c); });
}

// A bareword, optionally with one trailing "*" (a prefix query).
bool IsBarewordToken(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '*') s.remove_suffix(1);
  return !s.empty() && AllBareword(s);
}

// "(word)" or "^word".
bool IsStructuralToken(std::string_view s) {
  if (s.size() >= 3 && s.front() == '(' && s.back() == ')') {
    return AllBareword(s.substr(1, s.size() - 2));
  }
  if (s.size() >= 2 && s.front() == '^') return AllBareword(s.substr(1));
  return false;
}

// The bareword inside "word", "word*", "(word)" or "^word" is one of FTS5's operators.
bool IsOperatorToken(std::string_view s) {
  if (!s.empty() && (s.front() == '(' || s.front() == '^')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ')' || s.back() == '*')) s.remove_suffix(1);
  return s == "AND" || s == "OR" || s == "NOT";
}

std::string RemoveChars(std::string_view s, std::string_view chars) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (chars.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::string SanitizePhraseInner(std::string_view s) { return RemoveChars(s, "!?+&:~@[]{}"); }

// True when a term's text holds something the tokenizer can index (a letter or digit, or a
// character outside ASCII); a term without one ("-", "_", "...") can never match and would make
// the whole conjunction match nothing, so it is left out.
bool PhraseHasToken(std::string_view inner) {
  return std::any_of(inner.begin(), inner.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
  });
}

std::string Phrase(std::string_view inner) {
  if (!PhraseHasToken(inner)) return "";
  return "\"" + std::string(inner) + "\"";
}

std::string WrapDoubleQuoted(std::string_view s) {
  return Phrase(SanitizePhraseInner(base::ReplaceAll(s, "\"", "\"\"")));
}

}  // namespace

bool ShouldPreprocess(std::string_view query) {
  const std::string t = LowerTrimmed(query);
  for (std::string_view w : kQuestionWords) {
    if (t.starts_with(std::string(w) + " ")) return true;
  }
  for (std::string_view p : kQuestionPhrases) {
    if (t.find(p) != std::string::npos) return true;
  }
  std::vector<std::string> words = Fields(t);
  if (words.size() > 2) {
    size_t stop = std::count_if(words.begin(), words.end(),
                                [](const std::string& w) { return IsStopWord(w); });
    if (static_cast<double>(stop) / static_cast<double>(words.size()) > 0.3) return true;
  }
  for (std::string_view w : kQuestionWords) {
    if (t.find(std::string(w) + " ") != std::string::npos) return true;
  }
  return false;
}

std::string PreprocessMixedQuery(std::string_view query) {
  std::vector<std::string> parts;
  std::string buf;
  bool in_quote = false;
  char quote = 0;
  auto unquoted = [&](std::string_view text) {
    std::string p = PreprocessUnquotedContent(text);
    if (!p.empty()) parts.push_back(std::move(p));
  };
  for (char c : query) {
    if (!in_quote && (c == '"' || c == '\'')) {
      if (c == '\'' && !buf.empty() && !IsAsciiBlank(buf.back())) {
        buf.push_back(c);  // an apostrophe
        continue;
      }
      if (!buf.empty()) unquoted(buf);
      buf.clear();
      in_quote = true;
      quote = c;
    } else if (in_quote && c == quote) {
      if (ContainsQuestionWords(buf)) {
        unquoted(buf);
      } else {
        parts.push_back(std::string(1, quote) + buf + std::string(1, quote));
      }
      buf.clear();
      in_quote = false;
    } else {
      buf.push_back(c);
    }
  }
  if (!buf.empty()) unquoted(buf);
  return base::Join(parts, " AND ");
}

std::vector<std::string> ParseQueryTerms(std::string_view text) {
  std::vector<std::string> raw;
  std::string buf;
  bool in_quote = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_quote) {
      if (c == ' ') {
        if (!buf.empty()) raw.push_back(std::move(buf));
        buf.clear();
      } else if (c == '"' || c == '\'') {
        if (c == '\'' && !buf.empty()) {
          buf.push_back(c);  // an apostrophe
        } else {
          in_quote = true;
          quote = c;
        }
      } else {
        buf.push_back(c);
      }
      continue;
    }
    if (c == quote && !(i > 0 && text[i - 1] == '\\')) {
      if (!buf.empty()) raw.push_back(std::string(1, quote) + buf + std::string(1, quote));
      buf.clear();
      in_quote = false;
    } else {
      buf.push_back(c);
    }
  }
  if (!buf.empty()) raw.push_back(std::move(buf));

  std::vector<std::string> terms;
  for (const std::string& t : raw) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) terms.emplace_back(trimmed);
  }
  return terms;
}

std::string EscapeFTS5Term(std::string_view term) {
  // FTS5 reads an expression as a C string: a NUL would end it inside the term.
  if (term.find('\0') != std::string_view::npos)
    return EscapeFTS5Term(base::ReplaceAll(term, std::string_view("\0", 1), ""));
  // 1. A quoted phrase.
  if (term.size() >= 2 && term.front() == term.back() &&
      (term.front() == '"' || term.front() == '\'')) {
    const char q = term.front();
    std::string inner =
        base::ReplaceAll(term.substr(1, term.size() - 2), std::string("\\") + q, std::string(2, q));
    if (q == '"') return Phrase(SanitizePhraseInner(inner));
    return WrapDoubleQuoted(inner);
  }
  // 2. Terms FTS5 would read as column filters or operators: quoted whole.
  const bool special = term.find_first_of("@#:") != std::string_view::npos ||
                       (term.find('-') != std::string_view::npos && !term.starts_with("-"));
  if (special) return Phrase(base::ReplaceAll(term, "\"", "\"\""));
  // 3. Operator characters removed.
  std::string cleaned = base::ReplaceAll(RemoveChars(term, "!?+&~[]{}'"), "\"", "\\\"");
  if (base::TrimSpace(cleaned).empty()) return "";
  // 4. Safe as it is. A leading "-" is not (FTS5 reads it as a column filter), so such a term
  // becomes a phrase below.
  // An operator word left over by the cleaning ("NOT]") is a phrase too.
  if ((IsBarewordToken(cleaned) || IsStructuralToken(cleaned)) && !IsOperatorToken(cleaned)) {
    return PhraseHasToken(cleaned) ? cleaned : "";
  }
  // 5. A phrase.
  return WrapDoubleQuoted(cleaned);
}

std::string PrepareFTS5Query(std::string_view query) {
  if (base::TrimSpace(query).empty()) return "";
  std::string text(query);
  if (ShouldPreprocess(text)) text = PreprocessMixedQuery(text);
  if (base::TrimSpace(text).empty()) return "";
  std::vector<std::string> escaped;
  for (const std::string& term : ParseQueryTerms(text)) {
    if (term == "OR" || term == "AND" || term == "NOT") continue;
    std::string e = EscapeFTS5Term(term);
    if (!e.empty()) escaped.push_back(std::move(e));
  }
  return base::Join(escaped, " AND ");
}

float NormalizeBM25Score(float rank) {
  double score = 1.0 / (1.0 + std::exp(static_cast<double>(rank)));
  return static_cast<float>(std::clamp(score, 0.0, 1.0));
}

// ---- The searcher

DBKeywordSearcher::DBKeywordSearcher(
    framework::App& app, std::shared_ptr<workspace::WorkspaceScopeResolver> scope_resolver)
    : app_(app), scope_resolver_(std::move(scope_resolver)) {
  (void)GetTables();  // builds the word tables now rather than on the first search
}

namespace {

int64_t ChunkIndexOf(const framework::db::Value& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v))
    return std::isfinite(*d) ? static_cast<int64_t>(*d) : 0;
  if (const std::string* s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && ptr == s->data() + s->size()) return out;
  }
  return 0;
}

double RankOf(const framework::db::Value& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const std::string* s = std::get_if<std::string>(&v)) {
    char* end = nullptr;
    double out = std::strtod(s->c_str(), &end);
    if (end != s->c_str() && *end == '\0') return out;
  }
  return 0;
}

}  // namespace

// The best-first plan first looks at the first kScopeSample matches (by rowid) for the share of
// them that the scope keeps. Below one in kScopeShareInverse, ranking every match on the
// full-text table costs more than joining them all and ranking only those in scope, so the
// search scores every match at once. Otherwise it ranks this many times `limit` of the best
// matches, and at least kScopeSample (so that fewer matches than the sample are all ranked):
// twice what the least share expects to keep `limit`. Joining them is cheap beside ranking
// every match, which both plans do.
constexpr int64_t kScopeSample = 256;
constexpr int64_t kScopeShareInverse = 8;
constexpr int64_t kBestFirstFactor = 2 * kScopeShareInverse;
constexpr int64_t kBestFirstMinimum = kScopeSample;

int64_t BestFirstCandidates(int64_t limit) {
  return std::max(limit * kBestFirstFactor, kBestFirstMinimum);
}

namespace {

// Columns 0 to 7 of both statements, in this order.
constexpr std::string_view kKeywordResultColumns =
    "c.id, c.document, c.chunk_index, c.text_content, c.headings, d.name as document_name, "
    "c.workspace as workspace_id";

SearchResult KeywordResultOf(const framework::db::Row& row) {
  SearchResult r;
  r.id = row.Text(0);
  r.chunk_id = r.id;
  r.document_id = row.Text(1);
  r.chunk_index = ChunkIndexOf(row.At(2));
  r.content = row.Text(3);
  std::string headings = row.Text(4);
  r.document_name = row.Text(5);
  r.workspace_id = row.Text(6);
  r.headings = headings.empty() ? r.document_name : headings;
  const float rank = static_cast<float>(RankOf(row.At(7)));
  r.score = NormalizeBM25Score(rank);
  r.text_score = r.score;
  r.metadata = nlohmann::json{
      {"ws_id", r.workspace_id}, {"doc_id", r.document_id}, {"chnk_idx", r.chunk_index}};
  return r;
}

// Whether the rows of the best-first statement (column 8: how many candidates it ranked) are
// the first `limit` results of all matches. The candidates are the first ones of all matches in
// the order of the results (bm25, then rowid), so the rows the scope keeps of them are a prefix
// of the results: they are the first `limit` results when there are `limit` of them, or when
// the candidates were every match.
bool BestFirstSettled(const std::vector<framework::db::Row>& rows, int64_t limit,
                      int64_t candidates) {
  if (static_cast<int64_t>(rows.size()) >= limit) return true;
  return !rows.empty() && rows.front().Int(8) < candidates;  // no rows: nothing says how many
}

}  // namespace

base::Result<SearchResultsResponse> DBKeywordSearcher::SearchKeywords(
    const base::Context& ctx, const SearchRequest& request) {
  return SearchKeywordsWith(ctx, request, Plan::kBestFirst);
}

base::Result<SearchResultsResponse> DBKeywordSearcher::SearchKeywordsWith(
    const base::Context& ctx, const SearchRequest& request, const Plan asked) {
  Plan plan = asked;
  if (request.query.empty())
    return base::Fail(SearchError(kCodeInvalidRequest, "query is required"));
  auto account = AccountIDFromContext(ctx);
  if (!account) return base::Fail(account.error());

  auto scope = scope_resolver_->ResolveWorkspaceIDs(ctx, *account, request.workspace_ids);
  if (!scope) {
    return base::Fail(
        SearchError(kCodeVectorSearchFailed, "failed to resolve workspace scope", scope.error()));
  }
  SearchResultsResponse reply;
  if (scope->empty()) return reply;

  const int64_t limit =
      request.limit <= 0 ? kDefaultLimit : std::min<int64_t>(request.limit, kMaxLimit);
  const std::string expression = PrepareFTS5Query(request.query);
  if (expression.empty()) return reply;

  framework::db::Params params;
  params["searchQuery"] = expression;
  params["limit"] = limit;
  std::string placeholders;
  for (size_t i = 0; i < scope->size(); ++i) {
    std::string name = fmt::format("ws{}", i);
    if (i > 0) placeholders += ",";
    placeholders += "{:" + name + "}";
    params[name] = (*scope)[i];
  }

  base::Result<std::vector<framework::db::Row>> rows = std::vector<framework::db::Row>{};
  bool settled = false;
  if (plan == Plan::kBestFirst) {
    params["sample"] = kScopeSample;
    auto sample = app_.DB().QueryOne(
        fmt::format("SELECT count(*), coalesce(sum(EXISTS (SELECT 1 FROM vq_chunks c "
                    "JOIN vq_documents d ON d.id = c.document "
                    "WHERE c.rowid = first.hit AND c.workspace IN ({}))), 0) "
                    "FROM (SELECT rowid AS hit FROM vq_chunks_fts "
                    "WHERE vq_chunks_fts MATCH {{:searchQuery}} LIMIT {{:sample}}) first",
                    placeholders),
        params);
    if (!sample) return base::Fail(base::Wrap("FTS5 search failed", sample.error()));
    const int64_t sampled = sample->Int(0), kept = sample->Int(1);
    if (sampled == kScopeSample && kept * kScopeShareInverse < sampled) plan = Plan::kScoreAll;
  }
  if (plan == Plan::kBestFirst) {
    // The matches are ranked by bm25 on the full-text table alone, without reading their
    // chunk rows, and the sorter keeps only the first `candidates` of them (FTS5's own ORDER BY
    // rank would sort every match, and leaves the order of ties to itself); CROSS JOIN keeps
    // the candidates the outer loop.
    const int64_t candidates = BestFirstCandidates(limit);
    params["candidates"] = candidates;
    rows = app_.DB().Query(
        fmt::format(
            "WITH best AS MATERIALIZED (SELECT rowid AS hit, bm25(vq_chunks_fts) AS hit_rank "
            "FROM vq_chunks_fts WHERE vq_chunks_fts MATCH {{:searchQuery}} "
            "ORDER BY hit_rank, hit LIMIT {{:candidates}}) "
            "SELECT {}, best.hit_rank as rank, (SELECT count(*) FROM best) AS candidates "
            "FROM best CROSS JOIN vq_chunks c ON c.rowid = best.hit "
            "JOIN vq_documents d ON d.id = c.document "
            "WHERE c.workspace IN ({}) "
            "ORDER BY best.hit_rank, best.hit LIMIT {{:limit}}",
            kKeywordResultColumns, placeholders),
        params);
    if (!rows) return base::Fail(base::Wrap("FTS5 search failed", rows.error()));
    settled = BestFirstSettled(*rows, limit, candidates);
  }
  if (!settled) {
    if (asked == Plan::kBestFirst) fallbacks_.fetch_add(1, std::memory_order_relaxed);
    rows = app_.DB().Query(fmt::format("SELECT {}, bm25(vq_chunks_fts) as rank "
                                       "FROM vq_chunks_fts "
                                       "JOIN vq_chunks c ON c.rowid = vq_chunks_fts.rowid "
                                       "JOIN vq_documents d ON d.id = c.document "
                                       "WHERE vq_chunks_fts MATCH {{:searchQuery}} "
                                       "AND c.workspace IN ({}) "
                                       "ORDER BY rank, c.rowid LIMIT {{:limit}}",
                                       kKeywordResultColumns, placeholders),
                           params);
    if (!rows) return base::Fail(base::Wrap("FTS5 search failed", rows.error()));
  }

  reply.results.reserve(rows->size());
  for (const framework::db::Row& row : *rows) reply.results.push_back(KeywordResultOf(row));
  std::stable_sort(reply.results.begin(), reply.results.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  for (size_t i = 0; i < reply.results.size(); ++i) reply.results[i].rank = static_cast<int>(i + 1);
  reply.total = static_cast<int64_t>(reply.results.size());
  return reply;
}

}  // namespace tallowfen::search
