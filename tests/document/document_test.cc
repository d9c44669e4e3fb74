// The document service over a migrated database: access by account, fetching, creation and its
// checks, status changes with their processing time, line counts, metadata, and find.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/migrated_app.h"
#include "auth/auth.h"
#include "document/document.h"
#include "document/service.h"
#include "errors/app_error.h"
#include "framework/app.h"
#include "framework/store/store.h"
#include "metadata/metadata.h"

namespace tallowfen::document {
namespace {

using nlohmann::json;
// Puts accounts, workspaces and documents straight into the store, then calls the document service
// as one of those accounts and checks the returned values, the error codes and messages, or the
// stored records. The first fixture owns the application, the metadata repository and the service,
// which work on the same store, so a test can write through one and read through another. The find
// tests build on that fixture and add a short way to send a request. The processing time depends
// on an update hook that the fixture binds when the application is made.
const base::Context kCtx = base::Context::Background();

std::string CodeOf(const base::Error& err) {
  const errors::AppError* e = base::As<errors::AppError>(err);
  return e ? e->code : "<none>";
}
// Needed beside CodeOf because different failures share a code: invalid_content stands for an
// empty account, an empty name and a name that is too long.
std::string MessageOf(const base::Error& err) {
  const errors::AppError* e = base::As<errors::AppError>(err);
  return e ? e->message : "<none>";
}
template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error("<no error>") : r.error();
}

// Binds the hook that gives `last_processed` the save's own time, as the application does.
void BindAlignHook(framework::App& app) {
  app.OnRecordUpdateExecute().Bind(
      [](framework::store::RecordEvent& e, const framework::store::Next& next) {
        // Has to come before next(), which carries on with the save; the record must hold the
        // value by then.
        AlignLastProcessed(*e.record);
        return next();
      },
      {"vq_documents"});
}

class DocumentServiceTest : public ::testing::Test {
 protected:
  // Account A gets two workspaces and B one, so tests can tell a limit by workspace from a limit
  // by account.
  void SetUp() override {
    account_ = t_.Account("A", "placeholder0001").Id();
    other_account_ = t_.Account("B", "placeholder0002").Id();
    ws_ = t_.Put("vq_workspaces", {{"name", "w"}, {"account", account_}}).Id();
    ws2_ = t_.Put("vq_workspaces", {{"name", "w2"}, {"account", account_}}).Id();
    other_ws_ = t_.Put("vq_workspaces", {{"name", "x"}, {"account", other_account_}}).Id();
  }
  // Writes the record directly, past the service's own checks, so a test can set up states that
  // CreateDocument would not produce.
  std::string Doc(const std::string& ws, const std::string& account, const std::string& name,
                  json extra = json::object()) {
    json values = {{"workspace_id", ws},
                   {"account", account},
                   {"name", name},
                   {"path", name},
                   {"status", "pending"}};
    // Values in extra replace the defaults above when they have the same key.
    values.update(extra);
    return t_.Put("vq_documents", values).Id();
  }
  CallerInfo Caller(const std::string& account) const {
    // The last value is false for an ordinary caller. The test of system callers builds its own
    // value with true.
    return {account, "user00000000001", false};
  }

  // Must stay the first member: the repository and the service below are built from its app, and
  // members are initialised in the order of declaration and destroyed in reverse.
  testing::MigratedApp t_{BindAlignHook};
  std::shared_ptr<metadata::MetadataRepository> metadata_ =
      std::make_shared<metadata::MetadataRepository>(t_.app());
  std::shared_ptr<DocumentService> service_ = NewDocumentService(
      t_.app(), metadata_, std::make_shared<auth::ResourceAuthorizerImpl>(t_.app()));
  std::string account_, other_account_, ws_, ws2_, other_ws_;
};

TEST_F(DocumentServiceTest, GetDocumentChecksTheCallersAccountFirst) {
  std::string doc = Doc(ws_, account_, "a.md", {{"text_content", "# A"}});
  auto got = service_->GetDocument(kCtx, Caller(account_), doc);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->text_content.value_or(""), "# A");
  // The field must be present and empty; the fallback text would appear if it were missing.
  EXPECT_EQ(got->document_file_id.value_or("<absent>"), "");

  EXPECT_EQ(CodeOf(ErrorOf(service_->GetDocument(kCtx, Caller(other_account_), doc))),
            "resource_access_denied");
  EXPECT_EQ(CodeOf(ErrorOf(service_->GetDocument(kCtx, Caller(account_), ""))),
            "invalid_document_id");
  // A system caller is held to the account like anyone else.
  EXPECT_EQ(CodeOf(ErrorOf(service_->GetDocument(kCtx, {other_account_, "", true}, doc))),
            "resource_access_denied");
}

TEST_F(DocumentServiceTest, FetchDocumentsNewestFirstSkippingMissingAndRefusingEmptyIds) {
  std::string first = Doc(ws_, account_, "1");
  std::string second = Doc(ws2_, account_, "2");
  // Distinct creation times, whatever the clock's resolution.
  ASSERT_TRUE(
      t_.store().Exec("UPDATE vq_documents SET created = '2020-01-01 00:00:00.000Z' "
                      "WHERE id = {:id}",
                      {{"id", first}}));
  // The ids are given oldest first with an unknown one between them. The unknown id is skipped
  // without an error, and the order of the result comes from the creation times, not from the
  // request.
  auto got = service_->FetchDocuments(kCtx, {first, "nosuchdoc000001", second});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, second);
  EXPECT_EQ((*got)[1].id, first);

  EXPECT_TRUE(service_->FetchDocuments(kCtx, {})->empty());
  // Unlike an unknown id, an empty one fails the whole call, even beside a valid id.
  EXPECT_EQ(CodeOf(ErrorOf(service_->FetchDocuments(kCtx, {first, ""}))), "invalid_document_id");

  // The first document exists but is in the other workspace, so it is left out without an error.
  auto in_ws = service_->FetchDocumentsByWorkspace(kCtx, ws2_, {first, second});
  ASSERT_TRUE(in_ws);
  ASSERT_EQ(in_ws->size(), 1u);
  EXPECT_EQ((*in_ws)[0].id, second);
  EXPECT_EQ(CodeOf(ErrorOf(service_->FetchDocumentsByWorkspace(kCtx, "", {first}))),
            "invalid_workspace_id");
}

TEST_F(DocumentServiceTest, CreateDocumentChecksItsInputAndTheWorkspacesAccount) {
  struct Case {
    std::string workspace, account, name;
    std::string code, message;
  };
  // The longest name allowed, accepted further down. The limit counts bytes, although the error
  // message speaks of characters.
  std::string name255(255, 'n');
  // 128 two-byte letters: 256 bytes although fewer than 256 characters.
  std::string multibyte;
  for (int i = 0; i < 128; ++i) multibyte += "\xc3\xa9";
  const Case cases[] = {
      {"", account_, "n", "invalid_workspace_id", "invalid workspace ID: empty workspace ID"},
      {ws_, "", "n", "invalid_content", "empty account ID"},
      {ws_, account_, "", "invalid_content", "name cannot be empty"},
      {ws_, account_, multibyte, "invalid_content",
       "name exceeds maximum length of 255 characters"},
      {other_ws_, account_, "n", "document_query_failed",
       "document query failed for 'workspace access denied'"},
  };
  for (const Case& c : cases) {
    auto r = service_->CreateDocument(kCtx, c.workspace, c.account, c.name, "", "text");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.name;
    EXPECT_EQ(MessageOf(r.error()), c.message) << c.name;
  }
  // None of the refused calls may leave a record behind.
  EXPECT_EQ(*t_.store().CountRecords("vq_documents"), 0);

  auto made = service_->CreateDocument(kCtx, ws_, account_, name255, "", "");
  ASSERT_TRUE(made) << made.error().Text();
  json j = *made;
  // Empty text is left out of the JSON, while the empty file id below stays in it as an empty
  // string.
  EXPECT_FALSE(j.contains("text_content"));
  EXPECT_EQ(j.value("document_file_id", "<absent>"), "");
  EXPECT_EQ(j.value("status", ""), "pending");
}

TEST_F(DocumentServiceTest, CreateDocumentRecordsTheContextsProvenance) {
  // The creator travels in the context and is not an argument of CreateDocument, so the plain kCtx
  // would not carry it.
  base::Context ctx = metadata::WithCreateProvenance(kCtx, "agent", "agent0000000001");
  auto made = service_->CreateDocument(ctx, ws_, account_, "Quarterly Report 2024.pdf", "",
                                       "line one\nline two");
  ASSERT_TRUE(made) << made.error().Text();
  // Letters become lower case, blanks become dashes, the dot is dropped and .md is added; the old
  // extension therefore runs into the number as 2024pdf.
  EXPECT_EQ(made->path, "quarterly-report-2024pdf.md");
  EXPECT_EQ(made->title.value_or(""), "");  // the view never fills the title
  EXPECT_EQ(t_.Get("vq_documents", made->id).GetString("title"), "Quarterly Report 2024.pdf");
  auto creator = metadata_->GetDocumentMetadataValue(kCtx, made->id, "meta.creator_id");
  // Two layers to check: the call may fail, and a successful call may find no value.
  ASSERT_TRUE(creator && *creator);
  EXPECT_EQ(**creator, "agent0000000001");
}

TEST(PathFromNameTest, KeepsLowerCaseLettersDigitsDashAndUnderscore) {
  // The second name is split into two literals because a hex escape takes every hex digit that
  // follows, and the b and e of "ber" are hex digits. Its first letter is not ASCII and is
  // dropped. Runs of blanks and dashes shrink to one dash and are trimmed at the ends, and a name
  // with nothing left becomes "document".
  const std::pair<std::string, std::string> cases[] = {
      {"Quarterly Report 2024.pdf", "quarterly-report-2024pdf.md"},
      {"\xc3\x9c"
       "ber uns",
       "ber-uns.md"},
      {"  --a  b-- ", "a-b.md"},
      {"***", "document.md"},
      {"snake_case name", "snake_case-name.md"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(PathFromName(name), path) << name;
}

TEST_F(DocumentServiceTest, StatusChangesSetLastProcessedFromTheSavesOwnTime) {
  std::string doc = Doc(ws_, account_, "d", {{"text_content", "x"}});
  ASSERT_TRUE(service_->UpdateDocumentStatus(kCtx, Caller(account_), doc, "processing"));
  // Moving to processing does not count as having been processed, so the time stays empty.
  EXPECT_EQ(t_.Get("vq_documents", doc).GetString("last_processed"), "");

  ASSERT_TRUE(service_->UpdateDocumentStatus(kCtx, Caller(account_), doc, "processed"));
  auto record = t_.Get("vq_documents", doc);
  EXPECT_FALSE(record.GetString("last_processed").empty());
  // One time for both, so an unedited document never looks edited after processing.
  EXPECT_EQ(record.GetString("last_processed"), record.GetString("updated"));

  auto bad = service_->UpdateDocumentStatus(kCtx, Caller(account_), doc, "done");
  EXPECT_EQ(CodeOf(ErrorOf(bad)), "invalid_status");
  EXPECT_EQ(MessageOf(ErrorOf(bad)),
            "invalid status: done, must be one of: [pending processing processed failed]");
  // An empty status has its own message, without the list of allowed values.
  EXPECT_EQ(MessageOf(ErrorOf(service_->UpdateDocumentStatus(kCtx, Caller(account_), doc, ""))),
            "empty status");
}

TEST_F(DocumentServiceTest, UploadedDocumentsCanBeRenamedButNotEdited) {
  std::string file =
      t_.Put("vq_document_files",
             {{"workspace_id", ws_}, {"account", account_}, {"original_filename", "f.pdf"}})
          .Id();
  // The link to a file record is what makes this an uploaded document, whose text cannot be
  // edited.
  std::string doc = Doc(ws_, account_, "f.pdf", {{"document_file_id", file}});
  auto edit = service_->UpdateDocumentContent(kCtx, Caller(account_), doc, "new");
  EXPECT_EQ(CodeOf(ErrorOf(edit)), "document_not_editable");
  ASSERT_TRUE(service_->UpdateDocumentName(kCtx, Caller(account_), doc, "g.pdf"));
  auto record = t_.Get("vq_documents", doc);
  EXPECT_EQ(record.GetString("name"), "g.pdf");
  EXPECT_EQ(record.GetString("title"), "g.pdf");
  // A rename changes the name and the title but leaves the path as it was.
  EXPECT_EQ(record.GetString("path"), "f.pdf");
}

TEST_F(DocumentServiceTest, LineCountFallsBackToCountingTheText) {
  // Two newlines give 3 lines: the empty piece after the last newline counts as well.
  std::string doc = Doc(ws_, account_, "d", {{"text_content", "a\nb\n"}});
  auto n = service_->GetDocumentLineCount(kCtx, Caller(account_), doc);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  // A stored count that is not a number is ignored, and the text is counted again.
  ASSERT_TRUE(metadata_->UpsertDocumentMetadata(kCtx, doc, "file_line_count", "many", "integer"));
  EXPECT_EQ(*service_->GetDocumentLineCount(kCtx, Caller(account_), doc), 3);
  // A usable stored count wins over the text, even where the two disagree as here.
  ASSERT_TRUE(metadata_->UpsertDocumentMetadata(kCtx, doc, "file_line_count", "42", "integer"));
  EXPECT_EQ(*service_->GetDocumentLineCount(kCtx, Caller(account_), doc), 42);
}

TEST_F(DocumentServiceTest, MetadataOperationsCheckKeysAccessAndPresence) {
  std::string doc = Doc(ws_, account_, "d");
  EXPECT_EQ(MessageOf(ErrorOf(service_->UpsertDocumentMetadata(kCtx, doc, "", "v", "string"))),
            "metadata key is required");
  ASSERT_TRUE(service_->UpsertDocumentMetadata(kCtx, doc, "author", "Ada", "string"));
  auto entry = service_->GetDocumentMetadata(kCtx, Caller(account_), doc, "author");
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->value_type, "string");
  EXPECT_EQ(
      CodeOf(ErrorOf(service_->GetDocumentMetadata(kCtx, Caller(other_account_), doc, "author"))),
      "resource_access_denied");

  // Deleting a key that does not exist is an error and not a silent success.
  auto missing = service_->DeleteDocumentMetadata(kCtx, Caller(account_), doc, "nope");
  EXPECT_EQ(CodeOf(ErrorOf(missing)), "document_metadata_not_found");
  EXPECT_EQ(MessageOf(ErrorOf(missing)),
            "document metadata not found: document=" + doc + " key=nope");
  ASSERT_TRUE(service_->DeleteDocumentMetadata(kCtx, Caller(account_), doc, "author"));
  EXPECT_TRUE(service_->ListDocumentMetadata(kCtx, Caller(account_), doc, {})->empty());
}

TEST_F(DocumentServiceTest, SearchByFilterNeedsAFilter) {
  Doc(ws_, account_, "a");
  // An empty filter is refused rather than taken to match every document.
  EXPECT_EQ(CodeOf(ErrorOf(service_->SearchDocumentsByFilter(kCtx, "", 0))), "invalid_filter");
  auto found = service_->SearchDocumentsByFilter(kCtx, "name = 'a'", 0);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 1u);
}

// ---- Find

class DocumentFindTest : public DocumentServiceTest {
 protected:
  // Sends the request as account A, so workspaces of B in the list test the limit by account.
  base::Result<DocumentFindResult> Find(std::vector<std::string> workspaces, std::string field,
                                        std::string match, std::string value, int limit = 0) {
    DocumentFindRequest r{
        std::move(workspaces), {std::move(field), std::move(match), std::move(value)}, limit};
    return service_->FindDocuments(kCtx, account_, &r);
  }
  // Keeps the order of the result, which the recency test depends on.
  std::vector<std::string> Names(const DocumentFindResult& r) {
    std::vector<std::string> out;
    for (const auto& d : r.documents) out.push_back(d.name);
    return out;
  }
};

TEST_F(DocumentFindTest, RefusesBadRequests) {
  // Each case has one fault and is otherwise valid. Blanks alone count as empty, the match word is
  // case-sensitive, and "meta. " has no key after its prefix.
  const std::tuple<std::vector<std::string>, std::string, std::string, std::string> cases[] = {
      {{}, "name", "exact", "at least one workspace_id is required"},
      {{ws_, "  "}, "name", "exact", "workspace_ids must not contain empty entries"},
      {{ws_}, " ", "exact", "where.field is required"},
      {{ws_}, "name", "Exact", "where.match must be one of: exact, contains, begins_with"},
      {{ws_}, "meta. ", "exact", "where.field must name a document column or metadata key"},
  };
  for (const auto& [workspaces, field, match, message] : cases) {
    auto r = Find(workspaces, field, match, "v");
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(CodeOf(r.error()), "invalid_find_request");
    EXPECT_EQ(MessageOf(r.error()), message);
  }
  // Both the account and the request are missing here; the account is reported, so it is checked
  // first.
  EXPECT_EQ(MessageOf(ErrorOf(service_->FindDocuments(kCtx, "", nullptr))),
            "account ID is required");
  EXPECT_EQ(MessageOf(ErrorOf(service_->FindDocuments(kCtx, account_, nullptr))),
            "request is required");
}

TEST_F(DocumentFindTest, ColumnMatchesAreLiteralAndScopedToTheAccountsWorkspaces) {
  // The percent sign must match itself. As a SQL wildcard, "50%" would also find "report 500".
  Doc(ws_, account_, "report 50% done");
  Doc(ws_, account_, "report 500");
  Doc(ws2_, account_, "report 50% in ws2");
  Doc(other_ws_, other_account_, "report 50% foreign");

  // The blanks around the field are trimmed and the "doc." prefix is removed, which leaves the
  // column name.
  auto contains = Find({ws_}, " doc.name ", "contains", "50%");
  ASSERT_TRUE(contains) << contains.error().Text();
  EXPECT_EQ(contains->resolved_as, "document_column");
  EXPECT_EQ(Names(*contains), std::vector<std::string>{"report 50% done"});

  // A workspace of another account in the request adds nothing.
  auto all = Find({ws_, ws2_, other_ws_}, "name", "begins_with", "");
  ASSERT_TRUE(all);
  // An empty prefix matches every name: two documents in the first workspace and one in the
  // second, without the foreign one.
  EXPECT_EQ(all->found_count, 3);

  auto exact = Find({ws_}, "name", "exact", "REPORT 500");
  EXPECT_EQ(exact->found_count, 0);  // exact is case-sensitive
  // "doc." names the metadata key "doc." itself, "meta.name" the key "name".
  EXPECT_EQ(Find({ws_}, "doc.", "exact", "x")->resolved_as, "metadata");
  // The "meta." prefix leads to metadata even when a document column has the same name.
  EXPECT_EQ(Find({ws_}, "meta.name", "exact", "x")->resolved_as, "metadata");
}

TEST_F(DocumentFindTest, MetadataMatchesAreScopedOrderedByRecencyAndLimited) {
  // The other account's many rows must not crowd out this account's documents.
  for (int i = 0; i < 30; ++i) {
    std::string foreign = Doc(other_ws_, other_account_, "f" + std::to_string(i));
    ASSERT_TRUE(metadata_->UpsertDocumentMetadata(kCtx, foreign, "author", "ada", "string"));
  }
  std::vector<std::string> docs;
  for (int i = 0; i < 3; ++i) {
    docs.push_back(Doc(ws_, account_, "d" + std::to_string(i)));
    ASSERT_TRUE(metadata_->UpsertDocumentMetadata(kCtx, docs.back(), "author", "Ada L.", "string"));
  }
  // Recency of the matching rows decides the order: d0 newest, then d2, d1.
  auto stamp = [&](const std::string& doc, const std::string& when) {
    // Written in SQL so that `updated` takes exactly the given time. The assertion leaves only
    // this lambda; the test itself goes on.
    ASSERT_TRUE(
        t_.store().Exec("UPDATE vq_document_metadata SET updated = {:when} WHERE "
                        "document_id = {:doc}",
                        {{"when", when}, {"doc", doc}}));
  };
  stamp(docs[0], "2030-01-03 00:00:00.000Z");
  stamp(docs[1], "2030-01-01 00:00:00.000Z");
  stamp(docs[2], "2030-01-02 00:00:00.000Z");
  // The stored value is "Ada L.", so begins_with ignores case, unlike exact.
  auto found = Find({ws_}, "author", "begins_with", "ada");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->resolved_as, "metadata");
  // The 30 foreign rows match the value too, yet none of them appears.
  EXPECT_EQ(Names(*found), (std::vector<std::string>{"d0", "d2", "d1"}));

  auto limited = Find({ws_}, "meta.author", "contains", "a", 2);
  // Three documents match, so found_count is the number returned after the limit and not the
  // number of matches.
  EXPECT_EQ(limited->found_count, 2);
  // A "_" in the value matches only itself.
  EXPECT_EQ(Find({ws_}, "author", "contains", "_")->found_count, 0);
}

}  // namespace
}  // namespace tallowfen::document
