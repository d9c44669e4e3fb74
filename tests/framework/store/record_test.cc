/*
 * Takes records through validation, storage, lookup, JSON output, hooks, deletion along relations
 * and rollback. RecordTest works on one wide collection with many field kinds, DeleteTest on a
 * small family of collections whose relations cascade, clear or refuse; both call StoreTest::SetUp
 * before they create anything. The cache tests share a pattern: read once so that a copy is kept,
 * change the data by some other path, then read again and compare. Tests of hooks and transactions
 * gather what they saw in locals or in events_ and compare it once the store call has returned.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "framework/security/random.h"
#include "framework/store/fixture.h"
#include "framework/store/ids.h"

namespace tallowfen::framework::store {
namespace {

using nlohmann::json;
using testing::StoreTest;

// Fixture with the wide "things" collection, whose limits are small enough for a test to step just
// over them, and one owner for relations to point at.
class RecordTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Create(R"J({"name": "owners", "fields": [{"name": "name", "type": "text"}]})J"));
    // The unique index on note leaves out empty notes. Without that condition the tests that save
    // several records from Valid() would collide on the second one.
    ASSERT_TRUE(Create(R"J({"name": "things", "fields": [
      {"name": "title", "type": "text", "required": true, "min": 2, "max": 5},
      {"name": "code", "type": "text", "pattern": "^[a-f0-9]{4}$"},
      {"name": "note", "type": "text"},
      {"name": "qty", "type": "number", "min": 0, "max": 10, "onlyInt": true},
      {"name": "duration", "type": "number", "required": true},
      {"name": "when", "type": "date"},
      {"name": "status", "type": "select", "required": true, "values": ["on", "off"]},
      {"name": "labels", "type": "select", "values": ["x", "y", "z"], "maxSelect": 2},
      {"name": "owner", "type": "relation", "collectionId": "tfc_owners"},
      {"name": "friends", "type": "relation", "collectionId": "tfc_owners", "maxSelect": 5},
      {"name": "data", "type": "json", "maxSize": 20},
      {"name": "config", "type": "json"},
      {"name": "flag", "type": "bool"},
      {"name": "doc", "type": "file", "maxSize": 100, "mimeTypes": ["text/plain"]},
      {"name": "created", "type": "autodate", "onCreate": true},
      {"name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}],
      "indexes": ["CREATE UNIQUE INDEX `idx_things_note` ON `things` (`note`) WHERE `note` != ''"]})J"));
    owner_ = Put("owners", {{"name", "o1"}}).Id();
  }
  // Fills just the required fields, so a test that changes one field of the result knows that a
  // failure comes from that field.
  Record Valid() { return New("things", {{"title", "abc"}, {"duration", 5}, {"status", "on"}}); }
  std::string owner_;
};

TEST_F(RecordTest, ValidatingSaveChecksEveryFieldKind) {
  struct Case {
    const char* field;
    json value;
    const char* code;  // "" = valid
  } cases[] = {
      {"title", "", "validation_required"},
      {"title", "a", "validation_min_text_constraint"},
      {"title", "abcdef", "validation_max_text_constraint"},
      {"title", "äöüßé", ""},  // characters, not bytes
      {"code", "12ab", ""},
      {"code", "12AB", "validation_invalid_format"},
      {"note", std::string(5001, 'n'), "validation_max_text_constraint"},  // default limit
      {"note", std::string(5000, 'n'), ""},
      {"qty", 11, "validation_max_number_constraint"},
      {"qty", -1, "validation_min_number_constraint"},
      {"qty", 1.5, "validation_only_int_constraint"},
      {"qty", "7", ""},
      {"qty", "seven", "validation_invalid_number"},
      {"duration", 0, "validation_required"},  // a required number must be non-zero
      {"when", "2024-02-30", "validation_invalid_date"},
      {"when", "2024-02-03T10:00:00Z", ""},
      {"status", "maybe", "validation_invalid_value"},
      {"status", "", "validation_required"},
      {"labels", json::array({"x", "y", "z"}), "validation_too_many_values"},
      {"labels", json::array({"x", "q"}), "validation_invalid_value"},
      {"owner", "nosuchowner1234", "validation_missing_rel_records"},
      {"friends", json::array({"nosuchowner1234"}), "validation_missing_rel_records"},
      {"data", json::array({"a long text here that is too long"}), "validation_json_size_limit"},
      {"data", json::object({{"k", 1}}), ""},
  };
  for (const auto& c : cases) {
    Record r = Valid();
    // Set has to accept even a value such as "seven" for a number; the refusal is expected from
    // Validate, with a code for the field.
    ASSERT_TRUE(r.Set(c.field, c.value)) << c.field;
    auto st = store_->Validate(r);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(st) << c.field << ": " << st.error().Text().substr(0, 200);
      continue;
    }
    // The dump is cut to 50 characters, which keeps the 5001-character note out of the failure
    // message.
    ASSERT_FALSE(st) << c.field << " " << c.value.dump().substr(0, 50);
    EXPECT_TRUE(base::Is(st.error(), ErrValidation()));
    const ValidationErrors* errs = base::As<ValidationErrors>(st.error());
    // The error must carry the per-field details, not merely match ErrValidation. The checks below
    // read the map, so the test stops here if there is none.
    ASSERT_NE(errs, nullptr);
    ASSERT_TRUE(errs->fields.count(c.field)) << c.field << ": " << st.error().Text();
    EXPECT_EQ(errs->fields.at(c.field).code, c.code)
        << c.field << " " << c.value.dump().substr(0, 50);
  }
  // Relations to existing records pass; a plain save skips every check.
  Record ok = Valid();
  ok.Set("owner", owner_);
  ok.Set("friends", json::array({owner_}));
  EXPECT_TRUE(store_->Save(ok));
  // Breaks three rules at once: an empty title, a status outside the listed values and no
  // duration.
  Record unchecked = New("things", {{"title", ""}, {"status", "maybe"}});
  EXPECT_TRUE(store_->SaveNoValidate(unchecked));
  // A failed validating save writes nothing.
  int64_t before = Count("things");
  Record bad = Valid();
  bad.Set("title", "");
  EXPECT_FALSE(store_->Save(bad));
  EXPECT_EQ(Count("things"), before);
  // A refused save leaves the record marked as new, in line with the unchanged row count.
  EXPECT_TRUE(bad.IsNew());
}

TEST_F(RecordTest, FileMetadataIsChecked) {
  // Keeps the keys of stored files and ignores their content, which is why the files below can
  // carry nullptr in the last place. The set makes it easy to compare everything stored at a given
  // moment.
  class MemFiles : public FileStorage {
   public:
    base::Status Put(const base::Context&, const std::string& key, const File&) override {
      keys.insert(key);
      return base::Ok();
    }
    base::Status Delete(const base::Context&, const std::string& key) override {
      keys.erase(key);
      return base::Ok();
    }
    std::set<std::string> keys;
  } files;
  store_->SetFileStorage(&files);
  Record big = Valid();
  // 101 is one over the field's maxSize of 100, while the type text/plain is allowed, so the size
  // alone is at fault.
  big.SetFile("doc", File{"big.txt", "big.txt", 101, "text/plain", nullptr});
  auto st = store_->Save(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<ValidationErrors>(st.error())->fields.at("doc").code,
            "validation_file_size_limit");
  Record typed = Valid();
  // Here the size of 10 is well within the limit and the type is the one thing wrong.
  typed.SetFile("doc", File{"x.png", "x.png", 10, "image/png", nullptr});
  st = store_->Save(typed);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<ValidationErrors>(st.error())->fields.at("doc").code,
            "validation_invalid_mime_type");
  EXPECT_TRUE(files.keys.empty());
  // A good file is stored under the record's directory; replacing it removes the old one.
  Record r = Valid();
  r.SetFile("doc", File{"a.txt", "a.txt", 10, "text/plain", nullptr});
  ASSERT_TRUE(store_->Save(r));
  // The key is built from collection id, record id and file name. Comparing the whole set also
  // proves that nothing else was written.
  EXPECT_EQ(files.keys, (std::set<std::string>{"tfc_things/" + r.Id() + "/a.txt"}));
  r.SetFile("doc", File{"b.txt", "b.txt", 10, "text/plain", nullptr});
  ASSERT_TRUE(store_->Save(r));
  // The set holds b.txt alone, so the save that stored it also deleted a.txt.
  EXPECT_EQ(files.keys, (std::set<std::string>{"tfc_things/" + r.Id() + "/b.txt"}));
  ASSERT_TRUE(store_->Delete(r));
  EXPECT_TRUE(files.keys.empty());
  // files is a local of this test while the store belongs to the fixture, so the pointer is taken
  // back before files goes away.
  store_->SetFileStorage(nullptr);
}

TEST_F(RecordTest, TypedValuesIdsAndAutodates) {
  Record r = Valid();
  // Values arrive as strings here, as form input would bring them, and must be stored in the type
  // of their field. A single string for the multi-value labels becomes a list of one.
  r.Set("qty", "3");
  r.Set("flag", "true");
  r.Set("labels", "x");
  // The offset is applied on storing: 14:30 at +02:00 reads back as 12:30 in UTC.
  r.Set("when", "2024-05-01T14:30:00+02:00");
  // The keys are given as b, a and come back as a, b without spaces, so the raw text is normalised
  // and not kept byte for byte.
  ASSERT_TRUE(r.SetJsonRaw("config", R"J({"b": [1, 2], "a": null})J"));
  r.SetId("givenid12345678");
  ASSERT_TRUE(store_->Save(r));
  EXPECT_EQ(r.Id(), "givenid12345678");
  // Read after the save, yet compared with the created field below, so this relies on the test
  // clock standing still until Advance is called.
  auto created = clock_.Now();

  auto got = store_->FindRecordById("things", r.Id());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetInt("qty"), 3);
  EXPECT_TRUE(got->GetBool("flag"));
  EXPECT_EQ(got->GetStringList("labels"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(got->GetString("when"), "2024-05-01 12:30:00.000Z");
  EXPECT_EQ(got->Get("config")["b"], json::array({1, 2}));
  EXPECT_EQ(got->GetJsonRaw("config"), R"J({"a":null,"b":[1,2]})J");
  // Dates are stored to the millisecond, so the expected time is cut to the same precision before
  // comparing.
  EXPECT_EQ(
      got->GetDateTime("created"),
      std::optional<base::Time>(std::chrono::time_point_cast<std::chrono::milliseconds>(created)));
  EXPECT_EQ(got->GetString("created"), got->GetString("updated"));
  auto raw = store_->QueryOne("SELECT config, labels, flag FROM things WHERE id = {:id}",
                              {{"id", r.Id()}});
  EXPECT_EQ(raw->Text("config"), R"J({"a":null,"b":[1,2]})J");  // compact text
  // A multi-value select is stored as a JSON array even when it holds one value.
  EXPECT_EQ(raw->Text("labels"), R"(["x"])");
  EXPECT_EQ(raw->Int("flag"), 1);

  // Clearing a date and a JSON field in one save; updated moves, created stays.
  clock_.Advance(std::chrono::seconds(5));
  got->Clear("when");
  got->SetJsonNull("config");
  ASSERT_TRUE(store_->Save(*got));
  auto again = store_->FindRecordById("things", r.Id());
  EXPECT_EQ(again->GetString("when"), "");
  EXPECT_FALSE(again->GetDateTime("when").has_value());
  EXPECT_TRUE(again->Get("config").is_null());
  // Clearing other fields must not touch the creation time, although the clock has moved by five
  // seconds.
  EXPECT_EQ(again->GetString("created"), got->Original().GetString("created"));
  // Both were equal after the first save; the second save, five seconds later, moves updated
  // alone.
  EXPECT_NE(again->GetString("updated"), again->GetString("created"));

  // Generated ids are 15 characters of [a-z0-9].
  Record gen = Valid();
  ASSERT_TRUE(store_->Save(gen));
  EXPECT_EQ(gen.Id().size(), 15u);
  EXPECT_EQ(gen.Id().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(NewRecordId().value(), NewRecordId().value());
}

// Ids come from the shared random source: they stay distinct, every character of the alphabet
// turns up about equally often, and a forked child draws bytes of its own instead of repeating
// its parent's next ones.
TEST(RandomTest, IdsAreUniqueAndAForkedChildDrawsItsOwnBytes) {
  // 4000 ids of 15 characters give 60000 draws, enough to judge how evenly the 36 characters turn
  // up.
  std::set<std::string> ids;
  std::map<char, int> seen;
  for (int i = 0; i < 4000; ++i) {
    std::string id = NewRecordId().value();
    // Counted before the id is moved into the set on the next line, which leaves the string
    // without a defined content.
    for (char c : id) ++seen[c];
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 4000u);
  // A character that was never drawn has no entry in the map and would escape the loop below, so
  // the number of entries is checked first.
  ASSERT_EQ(seen.size(), 36u);
  // 60000 / 36 is about 1666. The tolerance of 250 is roughly six standard deviations, so an even
  // source practically never fails here.
  for (const auto& [c, n] : seen) EXPECT_NEAR(n, 4000 * 15 / 36, 250) << c;

  // Drawn before the fork so that the source is already in use and the child inherits whatever
  // state it holds.
  std::string first = security::RandomBytes(32).value();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor the parent's exit
  // handlers. Its result goes out as raw bytes through the pipe.
  if (child == 0) {
    auto mine = security::RandomBytes(32);
    _exit(mine && write(fds[1], mine->data(), mine->size()) == 32 ? 0 : 1);
  }
  // With the parent's write end closed, the read below returns 0 if the child dies without
  // writing. If it stayed open, that read would wait forever.
  close(fds[1]);
  char from_child[32];
  // One read is enough: a pipe delivers a write as short as 32 bytes in one piece.
  ASSERT_EQ(read(fds[0], from_child, sizeof from_child), ssize_t(sizeof from_child));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The parent's first draw after the fork. A child that had copied the parent's state would have
  // produced these very bytes.
  std::string next = security::RandomBytes(32).value();
  EXPECT_NE(std::memcmp(from_child, next.data(), sizeof from_child), 0);
  EXPECT_NE(std::memcmp(from_child, first.data(), sizeof from_child), 0);
}

TEST_F(RecordTest, UniqueIndexViolationFailsTheSave) {
  Record a = Valid();
  // A non-empty note falls under the partial unique index of "things", so the second record with
  // it must be refused.
  a.Set("note", "same");
  ASSERT_TRUE(store_->Save(a));
  Record b = Valid();
  b.Set("note", "same");
  auto st = store_->Save(b);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("UNIQUE constraint failed: things.note"), std::string::npos)
      << st.error().Text();
  // The same error serves two readers: its text keeps the database message, and its field map
  // names the column with a code.
  EXPECT_EQ(base::As<ValidationErrors>(st.error())->fields.at("note").code,
            "validation_not_unique");
  EXPECT_TRUE(b.IsNew());
  // The same id twice is refused as well.
  Record c = Valid();
  // This record has no note, so the clash can come from the id alone.
  c.SetId(a.Id());
  EXPECT_FALSE(store_->Save(c));
}

TEST_F(RecordTest, AuthRecordsHashPasswordsAndRotateTokenKeys) {
  Record u = New("users", {{"email", "u@example.com"}});
  // SetPassword takes the short password without complaint; the save is what refuses it. The same
  // record is then corrected and saved.
  u.SetPassword("short");
  EXPECT_FALSE(store_->Save(u));
  u.SetPassword("long enough password");
  ASSERT_TRUE(store_->Save(u));
  // The address was stored in lower case, so this lookup must ignore case.
  auto stored = store_->FindAuthRecordByEmail("users", "U@Example.com");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(stored->ValidatePassword("long enough password"));
  EXPECT_FALSE(stored->ValidatePassword("wrong"));
  // $2b$ is the prefix of a bcrypt hash: the field holds the hash, never the password as typed.
  EXPECT_EQ(stored->GetString("password").substr(0, 4), "$2b$");
  std::string key = stored->TokenKey();
  EXPECT_EQ(key.size(), 50u);
  EXPECT_FALSE(stored->ToJson().contains("password"));
  EXPECT_FALSE(stored->ToJson().contains("tokenKey"));  // hidden
  EXPECT_TRUE(stored->ToJson(true).contains("tokenKey"));
  stored->SetPassword("another long password");
  ASSERT_TRUE(store_->Save(*stored));
  // Changing the password also replaces the token key, though the test never sets that key itself.
  EXPECT_NE(stored->TokenKey(), key);
  EXPECT_FALSE(store_->FindAuthRecordByEmail("users", "nobody@example.com"));
}

// The reply forms of a record: ToOrderedJson keeps each value as parsing its dump gives it, and
// AppendJson writes the same text without building the object.
TEST_F(RecordTest, JsonFormsAgree) {
  // One field for each kind of value the writers handle, and a hidden one, which must appear on
  // request and stay out otherwise.
  ASSERT_TRUE(Create(R"J({"name": "forms", "fields": [
      {"name": "text", "type": "text"},
      {"name": "secret", "type": "text", "hidden": true},
      {"name": "n", "type": "number"},
      {"name": "flag", "type": "bool"},
      {"name": "tags", "type": "select", "values": ["a", "b"], "maxSelect": 2},
      {"name": "doc", "type": "json"}]})J"));
  // Covers what JSON has to escape (quotes, backslashes, control characters) and what it may leave
  // alone, such as DEL, multi-byte text and a slash.
  const json texts[] = {"", "plain", "quote \" back \\ slash",
                        "tab\t nl\n ctl\x01\b\f\r\x1f del\x7f", "äöü 😀 </script>"};
  // Includes the largest unsigned and the smallest signed 64-bit integer, which would lose digits
  // if they passed through a double.
  const json docs[] = {
      nullptr,
      json::parse(R"({"z": 1, "a": [-2, 0, 3.5, 1e300], "m": {"y": null, "b": true}})"),
      json::parse("[18446744073709551615, -9223372036854775808, 0.1, \"\\u00e9\"]"),
      7,
      -7,
      2.5,
      "text"};
  const json numbers[] = {0, -3, 42, 0.25, -1e-9};
  size_t n = 0;
  for (const json& text : texts) {
    for (const json& doc : docs) {
      // Cycles through the five numbers while the 35 pairs of text and doc go by. As 5 and 7 share
      // no factor, each doc meets each number once. The increment happens here, so flag below
      // already uses the next n.
      const json& number = numbers[n++ % std::size(numbers)];
      Record made = New("forms", {{"text", text},
                                  {"secret", text},
                                  {"n", number},
                                  {"flag", n % 2 == 0},
                                  {"tags", json::array({"b", "a"})},
                                  {"doc", doc}});
      ASSERT_TRUE(store_->Save(made));
      auto loaded = store_->FindRecordById("forms", made.Id());  // values decoded lazily
      ASSERT_TRUE(loaded);
      // Checks the record as it was built and as it was read back, because the two hold their
      // values in different states.
      for (const Record* r : {&made, &*loaded}) {
        for (bool hidden : {false, true}) {
          SCOPED_TRACE(::testing::Message() << text << " " << doc << " " << hidden);
          // The expected reply is built by hand: the two collection keys, then the fields in the
          // order of the collection. ordered_json keeps that order, so the dumps can be compared
          // as text.
          nlohmann::ordered_json expected = nlohmann::ordered_json::object();
          expected["collectionId"] = r->collection().id;
          expected["collectionName"] = r->collection().name;
          for (const Field& f : r->collection().fields) {
            if (f.hidden && !hidden) continue;
            // The round trip through text matters for types: parsing gives a non-negative integer
            // as unsigned, whatever type the value had in the record.
            expected[f.name] = nlohmann::ordered_json::parse(r->Get(f.name).dump());
          }
          nlohmann::ordered_json got = r->ToOrderedJson(hidden);
          EXPECT_EQ(got, expected);
          EXPECT_EQ(got.dump(), expected.dump());
          // Equality in this JSON library treats 42 and 42.0 as equal, and the dump cannot tell
          // signed from unsigned, so the type is compared separately.
          EXPECT_EQ(got["n"].type(), expected["n"].type());
          // Starts with a bracket to prove that AppendJson adds to the buffer and does not replace
          // it.
          std::string text_form = "[";
          ASSERT_TRUE(r->AppendJson(text_form, hidden));
          EXPECT_EQ(text_form, "[" + expected.dump());
        }
      }
    }
  }
  // Text that is not UTF-8 is written replaced by ToOrderedJson (a stored bad value never makes
  // a reply fail); AppendJson leaves it to it.
  Record bad = New("forms", {{"doc", json::object({{"k", "\xff"}})}});
  // The byte 0xFF cannot occur in UTF-8. It comes back as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(bad.ToOrderedJson()["doc"]["k"], "\xEF\xBF\xBD");
  std::string out = "x";
  EXPECT_FALSE(bad.AppendJson(out));
  // A caller can fall back to ToOrderedJson with the same buffer, since the failed call leaves no
  // partial text behind.
  EXPECT_EQ(out, "x");
}

TEST_F(RecordTest, QueryBuilderAndFinds) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    Record r = Valid();
    r.Set("qty", i);
    // The plus binds tighter than the conditional, so the titles are even0, odd, even2, odd,
    // even4. The longest has five characters, just what the field allows.
    r.Set("title", i % 2 ? "odd" : "even" + std::to_string(i));
    r.Set("config", json{{"id", "t" + std::to_string(i)}});
    ASSERT_TRUE(store_->Save(r));
    ids.push_back(r.Id());
  }
  // Of the quantities 0 to 4 the first condition leaves 1, 2, 3, 4 and the second drops 2. Sorted
  // downwards that is 4, 3, 1, and skipping one and taking two gives 3, 1. Had the first OrderBy
  // stayed in force, the result would be 3, 4.
  auto rows = store_->RecordQuery("things")
                  .AndWhere("qty >= {:min}", {{"min", int64_t{1}}})
                  .AndWhere("json_extract(config, '$.id') != {:skip}", {{"skip", "t2"}})
                  .OrderBy("qty ASC")
                  .OrderBy("qty DESC")  // replaces
                  .Limit(2)
                  .Offset(1)
                  .All();
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].GetInt("qty"), 3);
  EXPECT_EQ((*rows)[1].GetInt("qty"), 1);
  EXPECT_EQ(*store_->RecordQuery("things").AndWhere("qty > 2").Count(), 2);
  auto none = store_->RecordQuery("things").AndWhere("qty > 100").One();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotFound()));
  EXPECT_NE(none.error().Text().find("no rows"), std::string::npos);

  auto byids = store_->FindRecordsByIds("things", {ids[3], "missing", ids[0]});
  ASSERT_TRUE(byids);
  // The unknown id is passed over without an error, and the records come in the order asked for,
  // not in the order they were saved.
  ASSERT_EQ(byids->size(), 2u);
  EXPECT_EQ((*byids)[0].Id(), ids[3]);
  EXPECT_EQ((*byids)[1].Id(), ids[0]);
  auto miss = store_->FindRecordById("things", "missing");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(base::Is(miss.error(), base::ErrNotFound()));
  auto nocoll = store_->FindRecordById("nothing", "x");
  ASSERT_FALSE(nocoll);
  EXPECT_TRUE(base::Is(nocoll.error(), ErrCollectionNotFound()));
  // An unknown collection matches both errors, so a caller that handles just "not found" covers a
  // missing record and a missing collection alike.
  EXPECT_TRUE(base::Is(nocoll.error(), base::ErrNotFound()));

  auto filtered = store_->FindRecordsByFilter("things", "title = {:n} && qty > 0", "-qty", 10, 0,
                                              {{"n", "odd"}});
  ASSERT_TRUE(filtered) << filtered.error().Text();
  // The odd titles belong to quantities 1 and 3; the minus in "-qty" puts 3 first.
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ((*filtered)[0].GetInt("qty"), 3);
  auto first = store_->FindFirstRecordByFilter("things", "title ~ 'even'");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*store_->CountRecords("things", "title ~ 'even'"), 3);
  EXPECT_EQ(store_->FindAllRecords("things")->size(), 5u);
}

// Cascade, clear and refuse along relations, with the hooks in between.
class DeleteTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Create(R"J({"name": "parents", "fields": [{"name": "name", "type": "text"}]})J"));
    // A kid goes with its parent, and through the next collection a grandkid goes with its kid,
    // which makes a chain of three levels.
    ASSERT_TRUE(Create(R"J({"name": "kids", "fields": [
      {"name": "parent", "type": "relation", "collectionId": "tfc_parents", "required": true, "cascadeDelete": true}]})J"));
    ASSERT_TRUE(Create(R"J({"name": "grandkids", "fields": [
      {"name": "kid", "type": "relation", "collectionId": "tfc_kids", "required": true, "cascadeDelete": true}]})J"));
    // These relations are neither required nor cascading, so deleting a parent takes its id out of
    // the fan and keeps the fan.
    ASSERT_TRUE(Create(R"J({"name": "fans", "fields": [
      {"name": "favourite", "type": "relation", "collectionId": "tfc_parents"},
      {"name": "liked", "type": "relation", "collectionId": "tfc_parents", "maxSelect": 5}]})J"));
    // Required without a cascade: a row here blocks the deletion of its parent. SetUp adds none,
    // so the parents can be deleted until a test puts one in.
    ASSERT_TRUE(Create(R"J({"name": "debts", "fields": [
      {"name": "debtor", "type": "relation", "collectionId": "tfc_parents", "required": true}]})J"));
    ASSERT_TRUE(Create(R"J({"name": "log", "fields": [{"name": "text", "type": "text"}]})J"));
    p1_ = Put("parents", {{"name", "p1"}}).Id();
    p2_ = Put("parents", {{"name", "p2"}}).Id();
    kid_ = Put("kids", {{"parent", p1_}}).Id();
    grandkid_ = Put("grandkids", {{"kid", kid_}}).Id();
    // The fan refers to p1 in both fields and to p2 in one, so a test can see that removing p1
    // leaves p2 in the list.
    fan_ = Put("fans", {{"favourite", p1_}, {"liked", json::array({p2_, p1_})}}).Id();
  }
  // Takes the lock so that hooks on different threads could report here. The test reads events_
  // without it after the delete has returned.
  void Event(const std::string& e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(e);
  }
  // A schema change of "fans": a text field "note".
  void AddNoteToFans() {
    auto c = store_->FindCollection("fans");
    ASSERT_TRUE(c);
    // Edits a copy of the found collection and hands it to SaveCollection, the path on which the
    // kept records and lists must learn of the change.
    Collection next = **c;
    Field note;
    note.id = "fld_note";
    note.name = "note";
    note.type = FieldType::kText;
    next.fields.push_back(note);
    auto saved = store_->SaveCollection(next);
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  std::string p1_, p2_, kid_, grandkid_, fan_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(DeleteTest, CascadesClearsAndRunsHooksInOrder) {
  // Calling next() runs the rest of the delete, cascades included. That is why the "execute"
  // entries go from parent to grandkid and the "executed" entries come back in reverse.
  store_->OnRecordDeleteExecute().Bind([&](RecordEvent& e, const Next& next) {
    // Inside the transaction: the row is still there, and writes through the store join it.
    Event("execute " + e.record->CollectionName());
    auto n = e.store->QueryInt(
        "SELECT COUNT(*) FROM " + e.record->CollectionName() + " WHERE id = {:id}",
        {{"id", e.record->Id()}});
    // The count is still 1 for a cascaded row too, as its own hook runs before its row is removed.
    EXPECT_EQ(*n, 1);
    auto logged = e.store->Exec("INSERT INTO log (text) VALUES ({:t})",
                                {{"t", "deleting " + e.record->Id()}});
    EXPECT_TRUE(logged);
    auto st = next();
    Event("executed " + e.record->CollectionName());
    return st;
  });
  store_->OnRecordAfterDeleteSuccess().Bind([&](RecordEvent& e, const Next& next) {
    // After the commit: another thread sees the row gone.
    int64_t seen = -1;
    // Reads on a thread of its own because that thread takes no part in the transaction and sees
    // committed data alone. The start value of -1 cannot pass for the expected 0.
    std::thread t([&] {
      seen = *store_->QueryInt(
          "SELECT COUNT(*) FROM " + e.record->CollectionName() + " WHERE id = {:id}",
          {{"id", e.record->Id()}});
    });
    t.join();
    EXPECT_EQ(seen, 0);
    Event("deleted " + e.record->CollectionName());
    return next();
  });
  // Limited to "fans". The delete updates the fan when it clears the references, and that counts
  // as an update with its own hook.
  store_->OnRecordAfterUpdateSuccess().Bind(
      [&](RecordEvent& e, const Next& next) {
        Event("updated " + e.record->CollectionName());
        return next();
      },
      {"fans"});
  auto p1 = store_->FindRecordById("parents", p1_);
  auto st = store_->Delete(*p1);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "execute parents", "execute kids", "execute grandkids",
                         "executed grandkids", "executed kids", "executed parents",
                         // after the commit, in the order the changes were made
                         "deleted grandkids", "deleted kids", "updated fans", "deleted parents"}));
  EXPECT_EQ(Count("parents"), 1);
  EXPECT_EQ(Count("kids"), 0);
  EXPECT_EQ(Count("grandkids"), 0);
  // One row each for the parent, the kid and the grandkid. The hooks' inserts were committed
  // together with the delete.
  EXPECT_EQ(Count("log"), 3);
  auto fan = store_->FindRecordById("fans", fan_);
  EXPECT_EQ(fan->GetString("favourite"), "");
  // The list loses p1 and keeps p2; the single relation above becomes an empty string.
  EXPECT_EQ(fan->GetStringList("liked"), (std::vector<std::string>{p2_}));
}

// The cached lookup answers as FindRecordById does after every kind of change: a save, a raw
// write, a relation cleared by a delete elsewhere, a schema change, a delete; inside a
// transaction it sees the transaction's own changes.
TEST_F(DeleteTest, CachedLookupFollowsEveryChange) {
  auto cached = [&](const std::string& c, const std::string& id) {
    return store_->FindRecordByIdCached(c, id);
  };
  auto fan = cached("fans", fan_);
  ASSERT_TRUE(fan) << fan.error().Text();
  EXPECT_EQ(fan->GetString("favourite"), p1_);
  ASSERT_EQ(cached("fans", fan_)->GetString("favourite"), p1_);  // from the copy

  fan->Set("favourite", p2_);
  // First kind of change: a save through the store, after which the lookup must not return the
  // copy kept before.
  ASSERT_TRUE(store_->Save(*fan));
  EXPECT_EQ(cached("fans", fan_)->GetString("favourite"), p2_);

  // Raw SQL passes no record through the store, so the cache has to notice the write itself.
  ASSERT_TRUE(store_->Exec("UPDATE fans SET favourite = {:p} WHERE id = {:id}",
                           {{"p", p1_}, {"id", fan_}}));
  EXPECT_EQ(cached("fans", fan_)->GetString("favourite"), p1_);

  // Deleting p1 clears the reference in fans without a save of the fan.
  auto p1 = store_->FindRecordById("parents", p1_);
  ASSERT_TRUE(store_->Delete(*p1));
  // The fan was changed as a side effect of deleting a parent, and the lookup must follow that as
  // well.
  EXPECT_EQ(cached("fans", fan_)->GetString("favourite"), "");
  EXPECT_EQ(cached("fans", fan_)->GetStringList("liked"), (std::vector<std::string>{p2_}));

  // In a transaction: its own uncommitted change; after the rollback the stored value again.
  auto st = store_->RunInTransaction([&](Store& tx) -> base::Status {
    EXPECT_TRUE(
        tx.Exec("UPDATE fans SET favourite = {:p} WHERE id = {:id}", {{"p", p2_}, {"id", fan_}}));
    // Before the transaction the stored favourite was empty, so seeing p2 here proves that the
    // uncommitted write is read and not the kept copy.
    EXPECT_EQ(tx.FindRecordByIdCached("fans", fan_)->GetString("favourite"), p2_);
    // The returned error is what rolls the transaction back; the update above was successful.
    return base::Fail("undo");
  });
  ASSERT_FALSE(st);
  // Empty again, as the delete of p1 had left it. A copy of the uncommitted value must not survive
  // the rollback.
  EXPECT_EQ(cached("fans", fan_)->GetString("favourite"), "");

  // A new field appears in the copy once the collection changed.
  AddNoteToFans();
  EXPECT_TRUE(cached("fans", fan_)->collection().FieldByName("note"));

  auto gone = store_->FindRecordById("fans", fan_);
  ASSERT_TRUE(store_->Delete(*gone));
  auto missing = cached("fans", fan_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound()));
}

// Lists and counts are kept between calls; each answers as a fresh read does after every kind
// of change to a table it reads (through a relation too), with other values, inside a
// transaction and in a commit callback, and after a schema change.
TEST_F(DeleteTest, KeptListsAndCountsFollowEveryChange) {
  // Runs List and Count with the same options and requires them to agree, then returns the ids.
  // Sorting by id makes the result independent of storage order.
  auto names = [&](const std::string& filter, const db::Params& params = {}) {
    ListOptions o;
    o.filter = filter;
    o.sort = "id";
    o.params = params;
    auto list = store_->List("fans", o);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::string> ids;
    // A failed list is treated as empty, so the helper reports the failure and does not
    // dereference the missing result.
    for (const auto& r : list ? *list : std::vector<Record>{}) ids.push_back(r.Id());
    auto n = store_->Count("fans", o);
    EXPECT_TRUE(n) << n.error().Text();
    // The fallback of -1 can never equal a size, so a failed count is not mistaken for an empty
    // one.
    EXPECT_EQ(n.value_or(-1), int64_t(ids.size())) << filter;
    return ids;
  };
  // The filter follows the relation into parents, so a kept result depends on two tables and on
  // the value bound to name.
  const std::string by_name = "favourite.name = {:name}";
  const std::vector<std::string> just_fan = {fan_}, none;
  for (int i = 0; i < 2; ++i) {  // the second time from what was kept
    EXPECT_EQ(names(by_name, {{"name", "p1"}}), just_fan);
    EXPECT_EQ(names(by_name, {{"name", "p2"}}), none);
  }
  // A change to the joined table only.
  ASSERT_TRUE(store_->Exec("UPDATE parents SET name = 'renamed' WHERE id = {:id}", {{"id", p1_}}));
  // The fans table was not written at all here; a cache that watched the listed table alone would
  // still return the fan.
  EXPECT_EQ(names(by_name, {{"name", "p1"}}), none);
  EXPECT_EQ(names(by_name, {{"name", "renamed"}}), just_fan);

  // A saved record, and one more of the listed collection.
  auto fan = store_->FindRecordById("fans", fan_);
  fan->Set("favourite", p2_);
  ASSERT_TRUE(store_->Save(*fan));
  EXPECT_EQ(names(by_name, {{"name", "p2"}}), just_fan);
  std::string other = Put("fans", {{"favourite", p2_}}).Id();
  EXPECT_EQ(names(by_name, {{"name", "p2"}}).size(), 2u);

  // Inside a transaction its own changes, then in its commit callback the committed ones.
  size_t in_commit = 0;
  int64_t cached_count_in_commit = -1;
  auto st = store_->RunInTransaction([&](Store& tx) -> base::Status {
    EXPECT_TRUE(tx.Exec("DELETE FROM fans WHERE id = {:id}", {{"id", other}}));
    // names reads through store_ and not through tx, and must still see the delete: on the thread
    // of the transaction both look at its uncommitted state.
    EXPECT_EQ(names(by_name, {{"name", "p2"}}), just_fan);
    // The results are stored in locals declared outside the transaction and checked after it, with
    // start values that the expected ones cannot match.
    db_->OnCommit([&] {
      in_commit = names(by_name, {{"name", "p2"}}).size();
      cached_count_in_commit = *store_->CountRecords("fans");
      (void)store_->FindRecordByIdCached("fans", fan_);
    });
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(in_commit, 1u);
  EXPECT_EQ(cached_count_in_commit, 1);
  EXPECT_EQ(names(by_name, {{"name", "p2"}}), just_fan);

  // A delete elsewhere that clears the relation.
  auto p2 = store_->FindRecordById("parents", p2_);
  ASSERT_TRUE(store_->Delete(*p2));
  EXPECT_EQ(names(by_name, {{"name", "p2"}}), none);
  // The fan has lost its parent but not its row, so it now turns up under the empty relation.
  EXPECT_EQ(names("favourite = ''"), just_fan);

  // A new field shows in the kept list's records once the collection changed.
  AddNoteToFans();
  auto listed = store_->List("fans", ListOptions{.filter = "favourite = ''"});
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_TRUE(listed->front().collection().FieldByName("note"));
}

// A kept list and a kept record are handed out as the one shared object (with the list's
// JSON written once) until something they read changes.
TEST_F(DeleteTest, SharedListsAndRecordsAreOneObjectUntilAChange) {
  ListOptions o;
  o.sort = "id";
  auto first = store_->ListShared("fans", o);
  auto again = store_->ListShared("fans", o);
  ASSERT_TRUE(first && again);
  // Compares the pointers, not the records: the second call must return the very object of the
  // first.
  EXPECT_EQ(first->records, again->records);
  ASSERT_TRUE(first->json);
  // The kept JSON is the records joined by commas without the surrounding brackets, so the same
  // text is put together here by hand.
  std::string text;
  for (const Record& r : *first->records) {
    if (!text.empty()) text += ',';
    ASSERT_TRUE(r.AppendJson(text));
  }
  EXPECT_EQ(*first->json, text);
  auto copied = store_->List("fans", o);
  ASSERT_TRUE(copied);
  ASSERT_EQ(copied->size(), first->records->size());
  EXPECT_EQ(copied->front().ToJson(true), first->records->front().ToJson(true));

  // With a total: told by a page that is not full, counted for a full one and past the end.
  const int64_t all = *store_->Count("fans", o);
  // One fan exists, so the total must be 1 throughout: limit 1 gives a full page, limit 100 one
  // that is not full, and offset 1000 an empty page that tells nothing about the total.
  for (auto [limit, offset] : {std::pair<int64_t, int64_t>{0, 0}, {1, 0}, {100, 0}, {1, 1000}}) {
    ListOptions page = o;
    page.limit = limit;
    page.offset = offset;
    int64_t total = -1;
    ASSERT_TRUE(store_->ListShared("fans", page, &total));
    EXPECT_EQ(total, all) << limit << " " << offset;
  }

  auto record = store_->FindRecordByIdShared("fans", fan_);
  ASSERT_TRUE(record);
  // Again a comparison of pointers: two lookups without a change in between share one record.
  EXPECT_EQ(*store_->FindRecordByIdShared("fans", fan_), *record);

  auto fan = store_->FindRecordById("fans", fan_);
  fan->Set("favourite", p2_);
  ASSERT_TRUE(store_->Save(*fan));
  auto changed = store_->ListShared("fans", o);
  ASSERT_TRUE(changed);
  // first is still held here, so its address cannot have been reused and a different pointer
  // really means a new object.
  EXPECT_NE(changed->records, first->records);
  EXPECT_NE(changed->json->find(p2_), std::string::npos);
  auto now = store_->FindRecordByIdShared("fans", fan_);
  ASSERT_TRUE(now);
  EXPECT_NE(*now, *record);
  EXPECT_EQ((*now)->GetString("favourite"), p2_);
  EXPECT_EQ((*record)->GetString("favourite"), p1_);  // the old object is left as it was
}

// Readers on many threads while records are added: no reader ever gets an older list or count
// after a newer one, and at the end every reader sees them all.
TEST_F(DeleteTest, KeptListsStayCurrentUnderConcurrentWrites) {
  constexpr int kAdded = 60;
  std::atomic<bool> done{false};
  std::atomic<int> regressions{0};
  // Each reader keeps its own last list size and last count and requires both to grow or stay. The
  // two are not compared with each other, as a record may be added between the reads.
  auto reader = [&] {
    size_t last_list = 0;
    int64_t last_count = 0;
    ListOptions o;
    o.filter = "favourite = {:p}";
    o.params = {{"p", p2_}};
    for (int round = 0;; ++round) {
      // Must be read before the list and count. The flag is set after the last insert, so a round
      // that starts with it set has to see the 60 records.
      bool finished = done.load();
      // Every other round the shared list, whose records other readers read at the same time.
      size_t listed = 0;
      if (round % 2 == 0) {
        auto list = store_->List("fans", o);
        if (!list) return (void)++regressions;
        listed = list->size();
      } else {
        auto shared = store_->ListShared("fans", o);
        if (!shared) return (void)++regressions;
        std::string text;
        for (const Record& r : *shared->records) {
          // The shared records must look untouched to a reader: the expected value, not changed,
          // and the same original.
          if (r.GetString("favourite") != p2_ || r.Changed("favourite") ||
              r.Original().GetString("favourite") != p2_)
            ++regressions;
          if (!text.empty()) text += ',';
          r.AppendJson(text);
        }
        // The JSON is written once and shared between threads, so it is compared with the text
        // this reader builds from the records.
        if (shared->json && *shared->json != text) ++regressions;
        listed = shared->records->size();
      }
      auto count = store_->Count("fans", o);
      if (!count) return (void)++regressions;
      // A smaller number than in the round before means that an older result was handed out after
      // a newer one.
      if (listed < last_list || *count < last_count) ++regressions;
      last_list = listed;
      last_count = *count;
      if (finished) {
        // The fan from SetUp prefers p1 and does not match the filter, so exactly the 60 added
        // records count.
        if (last_list != size_t(kAdded) || last_count != kAdded) ++regressions;
        return;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  for (int i = 0; i < kAdded; ++i) Put("fans", {{"favourite", p2_}});
  done = true;
  // The threads use done and regressions by reference, so they are joined before the result is
  // read and before those locals go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(regressions.load(), 0);
}

// A copy read in a commit callback, where the commit is done but the versions not yet advanced,
// is not kept, and one kept before is not handed out there.
TEST_F(DeleteTest, CachedLookupInACommitCallbackSeesTheCommit) {
  // This read leaves a kept copy with p1, the stale value that the callback must not get.
  ASSERT_EQ(store_->FindRecordByIdCached("fans", fan_)->GetString("favourite"), p1_);
  std::string seen;
  auto st = store_->RunInTransaction([&](Store& tx) -> base::Status {
    EXPECT_TRUE(
        tx.Exec("UPDATE fans SET favourite = {:p} WHERE id = {:id}", {{"p", p2_}, {"id", fan_}}));
    db_->OnCommit(
        [&] { seen = store_->FindRecordByIdCached("fans", fan_)->GetString("favourite"); });
    return base::Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(seen, p2_);
  // A read after the commit gets p2 too, so the lookup in the callback left no outdated copy
  // behind.
  EXPECT_EQ(store_->FindRecordByIdCached("fans", fan_)->GetString("favourite"), p2_);
}

TEST_F(DeleteTest, RequiredReferenceRefusesAndLeavesEverything) {
  // The one row that stands in the way. The field is required, so it can be neither cleared nor
  // left pointing at a missing parent.
  Put("debts", {{"debtor", p1_}});
  auto p1 = store_->FindRecordById("parents", p1_);
  auto st = store_->Delete(*p1);
  ASSERT_FALSE(st);
  // The message names the field that refuses, which tells the caller what to resolve first.
  EXPECT_NE(st.error().Text().find("debtor"), std::string::npos) << st.error().Text();
  EXPECT_EQ(Count("parents"), 2);
  // The kid and the grandkid would have gone with the cascade; a refusal must leave them in place,
  // whatever was done before it.
  EXPECT_EQ(Count("kids"), 1);
  EXPECT_EQ(Count("grandkids"), 1);
  EXPECT_EQ(store_->FindRecordById("fans", fan_)->GetString("favourite"), p1_);
}

TEST_F(DeleteTest, RefusingHookOfACascadedRecordLeavesEverything) {
  int after = 0;
  store_->OnRecordDeleteExecute().Bind(
      [&](RecordEvent& e, const Next& next) -> base::Status {
        (void)e.store->Exec("INSERT INTO log (text) VALUES ('attempt')");
        // Returns without calling next(), which stops the delete of the grandkid and with it that
        // of the parent two levels up.
        return base::Fail("grandkid is attached");
      },
      {"grandkids"});
  store_->OnRecordAfterDeleteSuccess().Bind([&](RecordEvent&, const Next& next) {
    ++after;
    return next();
  });
  auto p1 = store_->FindRecordById("parents", p1_);
  auto st = store_->Delete(*p1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "grandkid is attached");
  // No after-success hook may run for a delete that was undone, not even for another record of the
  // cascade.
  EXPECT_EQ(after, 0);
  EXPECT_EQ(Count("parents"), 2);
  EXPECT_EQ(Count("kids"), 1);
  EXPECT_EQ(Count("grandkids"), 1);
  // The row the hook inserted before it failed belongs to the same transaction and is gone as
  // well.
  EXPECT_EQ(Count("log"), 0);
  EXPECT_EQ(store_->FindRecordById("fans", fan_)->GetStringList("liked").size(), 2u);
}

// Two records that point at each other, like an account and its owner whose account is that
// account: deleting the one that cascades to the other removes both, while the other alone
// stays protected by the required reference.
TEST_F(StoreTest, DeleteThroughACycleOfRelationsRemovesBoth) {
  ASSERT_TRUE(Create(R"J({"name": "owners", "fields": [{"name": "name", "type": "text"}]})J"));
  ASSERT_TRUE(Create(R"J({"name": "homes", "fields": [
    {"name": "owner", "type": "relation", "collectionId": "tfc_owners", "required": true}]})J"));
  // The cycle takes two steps: homes can refer to owners once that collection exists, and owners
  // gets its relation back to homes afterwards.
  Collection owners = **store_->FindCollection("owners");
  Field home;
  home.id = "home_column";
  home.name = "home";
  home.type = FieldType::kRelation;
  home.collection_id = "tfc_homes";
  // The one cascade of the cycle: deleting a home deletes the owners that point at it. In the
  // other direction the required owner field of the home refuses.
  home.cascade_delete = true;
  home.max_select = 1;
  owners.AddField(home);
  auto saved = store_->SaveCollection(owners);
  ASSERT_TRUE(saved) << saved.error().Text();

  Record owner = Put("owners", {{"name", "ada"}});
  Record house = Put("homes", {{"owner", owner.Id()}});
  // The owner has to exist before the home that requires it, so its own link is set last, in a
  // second save.
  owner.Set("home", house.Id());
  ASSERT_TRUE(store_->Save(owner));
  // Points at the same home, though the home does not point back. The cascade has to find this
  // owner as well.
  Record bystander = Put("owners", {{"name", "bob"}, {"home", house.Id()}});

  std::vector<std::string> deleted;
  store_->OnRecordAfterDeleteSuccess().Bind([&](RecordEvent& e, const Next& next) {
    deleted.push_back(e.record->CollectionName() + "/" + e.record->Id());
    return next();
  });
  // The owner alone: the home still needs it.
  auto refused = store_->Delete(owner);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("\"owner\""), std::string::npos) << refused.error().Text();
  EXPECT_EQ(Count("owners"), 2);

  // The home: cascades to both owners, and the home's own reference does not refuse it.
  Record stored = *store_->FindRecordById("homes", house.Id());
  auto st = store_->Delete(stored);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Count("homes"), 0);
  EXPECT_EQ(Count("owners"), 0);
  // Both lists are sorted because the ids are generated and the order of the deletes is not the
  // subject here.
  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> want = {"homes/" + house.Id(), "owners/" + bystander.Id(),
                                   "owners/" + owner.Id()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(deleted, want);
}

TEST_F(DeleteTest, AfterSuccessHooksCanSaveTheSameRecordAgain) {
  int creates = 0, updates = 0;
  std::vector<std::string> originals;
  store_->OnRecordAfterCreateSuccess().Bind(
      [&](RecordEvent& e, const Next& next) -> base::Status {
        ++creates;
        // Runs after the commit and outside the writer: another thread can write now.
        std::thread t([&] { (void)store_->Exec("INSERT INTO log (text) VALUES ('other')"); });
        // If the hook still ran inside the writer, the insert would wait for this thread while
        // this thread waits for the insert.
        t.join();
        e.record->Set("name", "/" + e.record->Id() + "/");
        // The record is no longer new by now, so this save is an update. It does not start the
        // create hook again, and creates stays at 1.
        if (auto st = e.store->Save(*e.record); !st) return st;
        return next();
      },
      {"parents"});
  store_->OnRecordAfterUpdateSuccess().Bind(
      [&](RecordEvent& e, const Next& next) {
        ++updates;
        originals.push_back(e.record->Original().GetString("name"));
        return next();
      },
      {"parents"});
  Record p = New("parents", {{"name", "draft"}});
  ASSERT_TRUE(store_->Save(p));
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(updates, 1);
  // The update made inside the create hook sees the name from the create as its original.
  EXPECT_EQ(originals, (std::vector<std::string>{"draft"}));
  // The hook works on the caller's own record, so p holds the new name without being loaded again.
  EXPECT_EQ(p.GetString("name"), "/" + p.Id() + "/");
  EXPECT_EQ(store_->FindRecordById("parents", p.Id())->GetString("name"), p.GetString("name"));
  EXPECT_EQ(Count("log"), 1);
  // An update shows the state before it as the original.
  p.Set("name", "renamed");
  ASSERT_TRUE(store_->Save(p));
  EXPECT_EQ(originals.back(), "/" + p.Id() + "/");

  // A save inside a transaction fires its hooks only after the commit.
  int created_before_commit = -1;
  auto st = store_->RunInTransaction([&](Store& tx) -> base::Status {
    Record q = *tx.NewRecord("parents");
    q.Set("name", "tx");
    if (auto s = tx.Save(q); !s) return s;
    // Taken after the save but before the commit. It must still be 1, the count from the first
    // record, while creates reaches 2 once the transaction is through.
    created_before_commit = creates;
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(created_before_commit, 1);
  EXPECT_EQ(creates, 2);
  // A failing after-success hook makes the save fail while the record stays stored.
  store_->OnRecordAfterCreateSuccess().Bind(
      [&](RecordEvent&, const Next&) -> base::Status { return base::Fail("hook failed"); },
      {"kids"});
  Record k = New("kids", {{"parent", p.Id()}});
  auto failed = store_->Save(k);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "hook failed");
  // An error from such a hook does not mean that nothing was saved: the record is stored and no
  // longer counts as new.
  EXPECT_FALSE(k.IsNew());
  EXPECT_TRUE(store_->FindRecordById("kids", k.Id()));
}

TEST_F(StoreTest, TransactionsRollBackRecordsAndCollections) {
  auto st = store_->RunInTransaction([&](Store& tx) -> base::Status {
    if (auto s = tx.SaveCollectionJson(
            R"J({"name": "temp", "fields": [{"name": "x", "type": "text"}]})J");
        !s) {
      return s;
    }
    // The new collection is visible inside the transaction only.
    EXPECT_TRUE(tx.FindCollection("temp"));
    bool seen_outside = true;
    // A thread of its own stands for another user of the store. The flag starts as true, so the
    // check below passes only if the thread really looked and found nothing.
    std::thread t([&] { seen_outside = store_->FindCollection("temp").has_value(); });
    t.join();
    EXPECT_FALSE(seen_outside);
    Record r = *tx.NewRecord("temp");
    r.Set("x", "y");
    if (auto s = tx.Save(r); !s) return s;
    // Everything before this line succeeded; the error is there to make the transaction roll back.
    return base::Fail("abort");
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(store_->FindCollection("temp"));
  // The table has to vanish along with the collection, so it is queried directly.
  EXPECT_FALSE(store_->Query("SELECT * FROM temp"));
  // Committed collection changes survive a reopen.
  ASSERT_TRUE(store_->SaveCollectionJson(
      R"J({"name": "kept", "fields": [{"name": "x", "type": "text"}]})J"));
  Reopen();
  // Asked for in capitals although it was saved in lower case: collection names are found
  // regardless of case, here after a reopen.
  auto kept = store_->FindCollection("KEPT");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->id, "tfc_kept");
  ASSERT_TRUE(store_->DeleteCollection("kept"));
  EXPECT_FALSE(store_->FindCollection("kept"));
  // Collections of the framework cannot be deleted in this way, unlike "kept" just above.
  EXPECT_FALSE(store_->DeleteCollection("_superusers"));  // system
}

}  // namespace
}  // namespace tallowfen::framework::store
