/*
 * Pins the id rules by example: ids derived from names and given a kind prefix, the screening of
 * incoming request ids, and the scanner that finds record ids in free text. Larger groups are
 * tables walked in a loop, with the input or case name printed on failure. The request-id cases
 * share one piece of global state, the process logger, which ScopedLogCapture swaps for a writer
 * in memory and puts back when it goes out of scope. The scanner cases build their expected
 * records with Keyed and Bare and compare whole lists, so the order of the results counts too.
 */
#include "ids/ids.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace tallowfen::ids {
namespace {

// ---- Deterministic ids --------------------------------------------------------------------

TEST(DeterministicIDTest, KnownVersion5UUIDs) {
  // Reference values of the RFC 4122 URL namespace.
  EXPECT_EQ(NameBasedUUID("http://python.org/"), "4c565f0d-3f5a-5890-b41b-20cf47701c5e");
  EXPECT_EQ(NameBasedUUID(""), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  // The fixed value covers the prefix, the order of the parts and the way they are joined before
  // hashing, so a change to any of these gives another id and fails here.
  EXPECT_EQ(GenerateVectorID("doc1", "ws1", 0), "vec_14318a5e-bc92-529d-bc16-60bbd3a96f48");
  EXPECT_EQ(GenerateTaskID("a", "b"), "task_b45a9d79-db1e-526a-9c11-593809785ca4");
}

TEST(DeterministicIDTest, StableAndSensitiveToEveryPart) {
  const std::string id = GenerateTaskID("doc1", "content_extraction");
  EXPECT_EQ(id, GenerateTaskID("doc1", "content_extraction"));
  EXPECT_NE(id, GenerateTaskID("doc2", "content_extraction"));
  EXPECT_NE(id, GenerateTaskID("doc1", "chunking"));
  EXPECT_NE(GenerateVectorID("d", "w", 1), GenerateVectorID("d", "w", 2));
  // GetUUIDPart drops "task_" and leaves the plain UUID text: 32 hex digits and 4 dashes make 36
  // characters.
  EXPECT_EQ(GetUUIDPart(id)->size(), 36u);
}

TEST(DeterministicIDTest, PrefixTable) {
  // The last row is a kind without a short form: it comes back unchanged as its own prefix.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"workspace", "ws"},  {"document", "doc"},    {"vector", "vec"}, {"chunk", "chunk"},
      {"embedding", "emb"}, {"collection", "coll"}, {"task", "task"},  {"session", "sess"},
      {"workflow", "wf"},   {"other", "other"},
  };
  for (const auto& [kind, prefix] : table) EXPECT_EQ(PrefixFor(kind), prefix) << kind;
  EXPECT_TRUE(GeneratePrefixedID("session", "x").starts_with("sess_"));
}

TEST(DeterministicIDTest, SplitPrefixedIDs) {
  struct Case {
    std::string id;
    std::optional<std::string> prefix;
    std::optional<std::string> rest;
  };
  // The split is at the first underscore, so "doc_a_b" gives "doc" and "a_b". An empty side is
  // reported as no value, not as an empty text: "_abc" has a rest but no prefix, "abc_" the
  // reverse. Without an underscore both are missing.
  const Case cases[] = {
      {"doc_a_b", "doc", "a_b"},        {"plain", std::nullopt, std::nullopt},
      {"_abc", std::nullopt, "abc"},    {"abc_", "abc", std::nullopt},
      {"", std::nullopt, std::nullopt}, {"_", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPrefix(c.id), c.prefix) << c.id;
    EXPECT_EQ(GetUUIDPart(c.id), c.rest) << c.id;
  }
}

TEST(DeterministicIDTest, CollectionNames) {
  EXPECT_EQ(AccountChunksCollectionName("acc123"), "acc123_chunks");
  // A collection named after an account yields no workspace id, so the part before "_chunks" must
  // not be returned here.
  EXPECT_EQ(ExtractWorkspaceIDFromCollection("acc123_chunks"), "");
}

// ---- Request ids --------------------------------------------------------------------------

// Sends the process logger's lines to memory while it lives.
class ScopedLogCapture {
 public:
  // capture_ is declared before previous_, so the writer already exists when the body hands it to
  // the logger. The old logger must be saved before the swap, or the destructor would have nothing
  // to restore.
  ScopedLogCapture() : previous_(log::ProcessLogger()) {
    log::SetProcessLogger(log::ProcessLogger().Output(capture_));
  }
  ~ScopedLogCapture() { log::SetProcessLogger(previous_); }
  // Returns a copy, so a caller can keep the lines after the capture has ended.
  std::vector<std::string> Lines() const { return capture_->Lines(); }

 private:
  std::shared_ptr<log::CaptureWriter> capture_ = std::make_shared<log::CaptureWriter>();
  log::Logger previous_;
};

TEST(RequestIDTest, SanitizeAcceptsOnlyShortSafeIDs) {
  using Reason = RequestIDRejection::Reason;
  struct Case {
    std::string raw;
    std::string want;
    // Empty both for an accepted id and for a blank one; a blank input gives an empty id without
    // counting as refused.
    std::optional<Reason> reason;
  };
  // SanitizeRequestID logs the ids it refuses; the capture keeps those lines out of the process
  // log.
  ScopedLogCapture quiet;
  // The length limit applies after trimming: 128 letters between two blanks are 130 bytes and
  // still pass, while 129 letters do not. Line breaks inside an id are refused, which keeps a
  // second header line from being carried in it.
  const Case cases[] = {
      {"", "", std::nullopt},
      {" \t ", "", std::nullopt},
      {"  abc-_XYZ09  ", "abc-_XYZ09", std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a'), std::nullopt},
      {" " + std::string(128, 'a') + " ", std::string(128, 'a'), std::nullopt},
      {std::string(129, 'a'), "", Reason::kTooLong},
      {"a.b", "", Reason::kInvalidCharacters},
      {"a b", "", Reason::kInvalidCharacters},
      {"日本", "", Reason::kInvalidCharacters},
      {"id\r\nX-Injected: 1", "", Reason::kInvalidCharacters},
  };
  for (const Case& c : cases) {
    RequestIDCheck check = CheckRequestID(c.raw);
    EXPECT_EQ(check.id, c.want) << c.raw;
    EXPECT_EQ(SanitizeRequestID(c.raw), c.want) << c.raw;
    // Must stop the case on a mismatch, because the next check reads the rejection.
    ASSERT_EQ(check.rejection.has_value(), c.reason.has_value()) << c.raw;
    if (c.reason) {
      EXPECT_EQ(check.rejection->reason, *c.reason) << c.raw;
    }
  }
}

TEST(RequestIDTest, RejectionCarriesWhatToLog) {
  RequestIDCheck invalid = CheckRequestID(" a.b ");
  ASSERT_TRUE(invalid.rejection);
  EXPECT_EQ(invalid.rejection->message,
            "Request ID contains invalid characters, will generate new one");
  EXPECT_EQ(invalid.rejection->request_id, "a.b");

  // An oversized id is logged cut to the limit, on a code-point boundary, with its full length.
  const std::string huge = "x" + std::string(10000, 'a');
  RequestIDCheck too_long = CheckRequestID(huge);
  ASSERT_TRUE(too_long.rejection);
  EXPECT_EQ(too_long.rejection->message,
            "Request ID exceeds maximum length, will generate new one");
  EXPECT_EQ(too_long.rejection->request_id, huge.substr(0, 128));
  EXPECT_EQ(too_long.rejection->length, huge.size());

  // With the leading "a" each "é" starts at an odd offset, so the one at bytes 127 and 128
  // straddles the limit of 128. The cut steps back to 127 bytes: the "a" and 63 whole letters, 126
  // bytes.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";  // 140 bytes
  RequestIDCheck cut = CheckRequestID("a" + wide);
  ASSERT_TRUE(cut.rejection);
  EXPECT_EQ(cut.rejection->request_id, "a" + wide.substr(0, 126));
}

TEST(RequestIDTest, SanitizeLogsRefusedIDsCut) {
  // Declared outside the block so that the lines outlive the capture, and the process logger is
  // back in place before they are examined.
  std::vector<std::string> lines;
  {
    ScopedLogCapture capture;
    EXPECT_EQ(SanitizeRequestID(std::string(5000, 'a')), "");
    EXPECT_EQ(SanitizeRequestID("bad.id"), "");
    EXPECT_EQ(SanitizeRequestID("   "), "");  // blank: nothing logged
    lines = capture.Lines();
  }
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::json first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "warn");
  EXPECT_EQ(first["message"], "Request ID exceeds maximum length, will generate new one");
  EXPECT_EQ(first["request_id"], std::string(128, 'a'));
  EXPECT_EQ(first["length"], 5000);
  EXPECT_EQ(first["max_length"], 128);
  const nlohmann::json second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["message"], "Request ID contains invalid characters, will generate new one");
  EXPECT_EQ(second["request_id"], "bad.id");
  // The length goes into the log only for an oversized id, where the logged id is cut and no
  // longer shows it.
  EXPECT_FALSE(second.contains("length"));
}

TEST(RequestIDTest, GeneratedIDsAreRandomAndSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = GenerateRequestID();
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(id->size(), 16u);
    EXPECT_EQ(SanitizeRequestID(*id), *id);  // every generated id is accepted back
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// ---- Record-id scanner --------------------------------------------------------------------

IDOccurrence Keyed(std::string id, std::string field, std::string snippet) {
  // The source "src" matches the first argument that the table cases pass to ScanText.
  return {std::move(id), std::move(field), std::move(snippet), "src"};
}
// A bare id has no field name, and its snippet is the id itself.
IDOccurrence Bare(std::string id) { return {id, "", id, "src"}; }

TEST(ScanTextTest, KeyedAndBareOccurrences) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<IDOccurrence> want;
  };
  // Ids are runs of 15 lower-case letters and digits, and both samples have that length. So does
  // the ordinary word "internationally", which is why the scanner reports it as a bare id below.
  const std::string id1 = "abcdefghijklmn1";
  const std::string id2 = "zyxwvutsrqpon22";
  // Keyed matches come in the order of the known keys, then bare ones by position. An id found
  // after a key is not reported again as bare. One use between "<<" and ">>" hides the bare uses
  // of that id elsewhere in the text, and a closing ">>" directly after an id is enough to hide
  // it.
  const std::vector<Case> cases = {
      {"yaml key", "agent_id: " + id1, {Keyed(id1, "agent_id", "agent_id: " + id1)}},
      {"quotes and blanks",
       "document_id :  '" + id1 + "'",
       {Keyed(id1, "document_id", "document_id :  '" + id1 + "'")}},
      {"longer key claimed by the earlier listed key",
       "skills_workspace_id: \"" + id1 + "\"",
       {Keyed(id1, "workspace_id", "workspace_id: \"" + id1 + "\"")}},
      {"keyed wins over bare",
       id1 + " then agent_id: " + id1,
       {Keyed(id1, "agent_id", "agent_id: " + id1)}},
      {"key order before text order, bare last",
       "workspace_id: " + id2 + "\nagent_id: " + id1 + "\nsee internationally",
       {Keyed(id1, "agent_id", "agent_id: " + id1),
        Keyed(id2, "workspace_id", "workspace_id: " + id2), Bare("internationally")}},
      {"first 15 of a longer run after a key",
       "agent_id: " + id1 + "xyz",
       {Keyed(id1, "agent_id", "agent_id: " + id1)}},
      {"bare needs word boundaries",
       "internationally abcdefghijklmnop Xabcdefghijklmno _abcdefghijklmno abcdefghijklmno.",
       {Bare("internationally"), Bare("abcdefghijklmno")}},
      {"upper case is no id", "agent_id: ABCDEFGHIJKLMNO", {}},
      {"JSON keys end in a quote, so the id counts as bare",
       "{\"agent_id\": \"" + id1 + "\"}",
       {Bare(id1)}},
      {"placeholder suppresses every bare report",
       "<<" + id1 + ">> and later " + id1 + " and " + id2 + ">>",
       {}},
      {"placeholder does not suppress a keyed id",
       "agent_id: " + id1 + " <<" + id1 + ">>",
       {Keyed(id1, "agent_id", "agent_id: " + id1)}},
      {"repeated bare reported once", id1 + " " + id1, {Bare(id1)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanText("src", c.text), c.want) << c.name;
  }
}

TEST(ScanTextTest, LongSnippetIsCut) {
  const std::string id = "abcdefghijklmno";
  // The key takes 9 bytes, so the 120 bytes kept hold it and 111 blanks. The id lies beyond the
  // cut, yet the occurrence is still found, because matching does not depend on the snippet.
  const std::string text = "agent_id:" + std::string(200, ' ') + id;
  auto found = ScanText("steps[0].config", text);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].snippet, text.substr(0, 120) + "...");
  EXPECT_EQ(found[0].source, "steps[0].config");
}

TEST(ScanTextTest, OccurrenceJsonLeavesOutEmptyFields) {
  // Keys come out in alphabetical order, as nlohmann::json sorts them, not in the order of the
  // struct.
  EXPECT_EQ(ToJson(IDOccurrence{"abcdefghijklmno", "", "abcdefghijklmno", ""}).dump(),
            R"({"id":"abcdefghijklmno","snippet":"abcdefghijklmno"})");
  EXPECT_EQ(ToJson(IDOccurrence{"abcdefghijklmno", "agent_id", "s", "src"}).dump(),
            R"({"field":"agent_id","id":"abcdefghijklmno","snippet":"s","source":"src"})");
}

TEST(ScannerHelpersTest, PlaceholdersPathsAndKinds) {
  // White space around the marks is ignored and the name between them may be empty, but both pairs
  // must be complete.
  for (std::string_view yes : {"<<>>", "<<agent>>", "  <<a b>>\n"}) {
    EXPECT_TRUE(IsRefPlaceholder(yes)) << yes;
  }
  for (std::string_view no : {"", "<<agent>", "<agent>>", "x<<a>>", "<<"}) {
    EXPECT_FALSE(IsRefPlaceholder(no)) << no;
  }

  EXPECT_EQ(FormatValidationPath("steps[1].config", "agent_id", "x"), "steps[1].config.agent_id");
  // Without a field name the id itself becomes the last part of the path.
  EXPECT_EQ(FormatValidationPath("steps[1].config", "", "abcdefghijklmno"),
            "steps[1].config.abcdefghijklmno");

  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"agent_id", "agent"},
      {"workspace_ids", "workspace"},
      {"scope_id", "workspace"},
      {"skills_workspace_id", "workspace"},
      {"memory_log_doc_id", "document"},
      {"document_ids", "document"},
      {"mcp_server_id", "mcp_server"},
      {"workflow_id", "workflow"},
      {"provider_id", "llm_provider"},
      {"llm_provider_id", "llm_provider"},
      {"name", ""},
      {"", ""},
  };
  for (const auto& [key, kind] : kinds) EXPECT_EQ(KindForField(key), kind) << key;
  // A key added to the scanner's list also needs a kind, or this loop fails.
  for (std::string_view key : KnownIDKeys()) EXPECT_NE(KindForField(key), "") << key;
}

}  // namespace
}  // namespace tallowfen::ids
