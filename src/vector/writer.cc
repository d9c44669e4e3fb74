/*
 * Stores quantized vectors in SQLite and keeps an in-memory scan index in step with the tables. A
 * vector has a vec0 row, a float row with its JSON envelope, and a code row naming the block and
 * slot that hold its int8 codes. VectorWriter::Write opens a transaction and hands the body a Tx,
 * whose methods change the tables at once but gather block codes, touched blocks and index changes
 * in memory. After the body, Finish must store the codes, compact thinned blocks and rebuild block
 * listings before Schedule registers the index changes and the block count to be delivered on
 * commit.
 */
#include "vector/writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "errors/app_error.h"
#include "vector/block_rows.h"
#include "vector/sqlite_vec.h"

namespace tallowfen::vector::internal {

namespace db = framework::db;
using Json = nlohmann::json;

namespace {

// Rows removed per transaction by the removals that may be large (a document's replaced set).
constexpr size_t kRemoveBatch = 100;

// Builds the application error with its code, message and optional cause, then converts it to the
// base::Error that the Status and Result types here carry.
base::Error AppFail(std::string code, std::string message,
                    std::optional<base::Error> cause = std::nullopt) {
  return errors::NewAppError(std::move(code), std::move(message), std::move(cause)).ToError();
}

// Drops the count of an Exec result, for callers that need only success or the error.
base::Status Done(const base::Result<int64_t>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// A block's codes; nullopt when there is no such block.
base::Result<std::optional<std::string>> BlockCodes(db::Database& d, int64_t block) {
  std::optional<std::string> codes;
  auto read = d.QueryEach("SELECT codes FROM vq_vec_code_blocks WHERE block_id = {:block}",
                          {{"block", block}}, [&](const db::RowView& row) -> base::Status {
                            codes.emplace(row.Bytes(0));
                            return base::Ok();
                          });
  if (!read) return base::Fail(read.error());
  return codes;
}

// Inserts the row of codes of `row` into `table` (the table of codes, or the one a conversion
// fills), naming the block and slot of its codes.
base::Status InsertCodeRow(db::Database& d, std::string_view table, const VectorRow& row,
                           int64_t block, int64_t slot) {
  // The doubled braces come out of fmt as single ones, so {{:key}} reaches Exec as the parameter
  // {:key}. Only the table name is formatted into the text; the values are bound.
  return Done(d.Exec(
      fmt::format("INSERT INTO {} (collection_name, chunk_key, workspace_id, doc_id, vector_kind, "
                  "vector_set, scale, error, block_id, slot) VALUES ({{:collection}}, {{:key}}, "
                  "{{:workspace}}, {{:doc}}, {{:kind}}, {{:set}}, {{:scale}}, {{:error}}, "
                  "{{:block}}, {{:slot}})",
                  table),
      {{"collection", row.collection},
       {"key", row.key},
       {"workspace", row.workspace_id},
       {"doc", row.doc_id},
       {"kind", row.kind},
       {"set", row.set},
       {"scale", static_cast<double>(row.quantized.scale)},
       {"error", static_cast<double>(row.quantized.error)},
       {"block", block},
       {"slot", slot}}));
}

}  // namespace

// Scales a copy of the vector to unit length and quantizes that copy, leaving the caller's floats
// as they are. The returned string has dims bytes in every case, the width of one slot in a block.
std::pair<std::string, Quantized> CodesOf(const float* v, size_t n, int dims) {
  std::string codes(static_cast<size_t>(dims), '\0');
  // A vector of the wrong length, or one that Normalize refuses, yields all-zero codes with a
  // default Quantized instead of an error.
  if (n != static_cast<size_t>(dims)) return {std::move(codes), {}};
  std::vector<float> unit(v, v + n);
  if (!Normalize(unit.data(), n)) return {std::move(codes), {}};
  Quantized q = Quantize(unit.data(), n, reinterpret_cast<int8_t*>(codes.data()));
  return {std::move(codes), q};
}

// Writes the members in a fixed order through ordered_json, because SetOfEnvelope searches the
// text and needs "set" to stand before "payload".
std::string MakeEnvelope(std::string_view id, std::string_view kind, const Json& payload,
                         int64_t set) {
  nlohmann::ordered_json env;
  env["point_id"] = id;
  env["vector_kind"] = kind;
  // Set 0 is left out of the text; SetOfEnvelope reads a missing member as 0, so the value
  // survives the round trip.
  if (set != 0) env["set"] = set;
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  for (const auto& [k, v] : payload.items()) ordered[k] = v;
  env["payload"] = std::move(ordered);
  return base::DumpJson(env);
}

// Reads back what MakeEnvelope wrote. A missing or null member leaves the field at its default,
// while a member of the wrong type fails the whole parse.
base::Result<StoredEnvelope> ParseEnvelope(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("stored vector metadata is not a JSON object");
  StoredEnvelope out;
  const Json& j = *parsed;
  auto text_of = [&](const char* key, std::string& into) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Failf("stored vector metadata: {} is not a text", key);
    into = it->get<std::string>();
    return base::Ok();
  };
  if (auto st = text_of("point_id", out.point_id); !st) return base::Fail(st.error());
  if (auto st = text_of("vector_kind", out.vector_kind); !st) return base::Fail(st.error());
  if (auto it = j.find("set"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail("stored vector metadata: set is no integer");
    out.set = it->get<int64_t>();
  }
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("stored vector metadata: payload is not an object");
    out.payload = *it;
  }
  return out;
}

// The "set" member written by MakeEnvelope comes before the payload, so no payload text can be
// taken for it.
int64_t SetOfEnvelope(std::string_view envelope) {
  // The leading comma and bare quotes match only between members: inside a JSON string a quote is
  // escaped, so an id containing this text cannot match.
  static constexpr std::string_view kSet = ",\"set\":";
  const size_t payload = envelope.find(",\"payload\":");
  // Without a payload the find gives npos and substr takes the whole text. For
  // {"point_id":"a","vector_kind":"k","set":7,"payload":{}} the search stops before the payload,
  // and from_chars reads 7 up to the comma.
  const size_t at = envelope.substr(0, payload).find(kSet);
  if (at == std::string_view::npos) return 0;
  const char* first = envelope.data() + at + kSet.size();
  int64_t set = 0;
  std::from_chars(first, envelope.data() + envelope.size(), set);
  return set;
}

// A block holds as many vectors as fit in block_bytes at one byte per dimension: 65536 bytes at
// 768 dimensions give 85 slots. Both max calls keep the values at 1 or more, so there is no
// division by zero and no block without slots.
VectorWriter::VectorWriter(int dims, std::shared_ptr<ScanIndex> index, size_t block_bytes,
                           std::function<void(int64_t blocks)> blocks_changed)
    : dims_(dims),
      block_slots_(std::max<size_t>(1, block_bytes / static_cast<size_t>(std::max(dims, 1)))),
      index_(std::move(index)),
      blocks_changed_(std::move(blocks_changed)) {}

// Runs the body in one transaction and tells apart three failures: the transaction never began,
// the body or Finish failed, or the failure came after both had succeeded. The first and last are
// wrapped with the caller's code and messages; an error from the body is returned unchanged.
base::Status VectorWriter::Write(db::Database& d, const WriteFailure& failure,
                                 const std::function<base::Status(Tx&)>& body) const {
  bool entered = false;
  bool body_ok = false;
  auto st = d.RunInTransaction([&]() -> base::Status {
    entered = true;
    Tx tx(d, *this);
    auto done = body(tx);
    // Finish is part of the transaction, so a failure to store blocks or listings fails it just as
    // an error of the body does.
    if (done) done = tx.Finish();
    body_ok = done.has_value();
    // Callbacks are registered only after Finish succeeded, because compaction in Finish adds
    // index changes and block counts of its own.
    if (done) tx.Schedule();
    return done;
  });
  // An empty failure code asks for the bare error, without wrapping.
  if (st || failure.code.empty()) return st;
  if (!entered) return base::Fail(AppFail(failure.code, failure.begin_message, st.error()));
  if (body_ok) return base::Fail(AppFail(failure.code, failure.commit_message, st.error()));
  return st;
}

// Deletes the vectors of the given sets in transactions of at most kRemoveBatch rows. Batches
// already committed stay removed if a later one fails, and a repeated call goes on with the rows
// that are left.
base::Status VectorWriter::RemoveDocumentSets(db::Database& d, const WriteFailure& failure,
                                              const std::string& collection, const std::string& doc,
                                              const std::vector<int64_t>& sets) const {
  for (int64_t set : sets) {
    // Starts at a full batch so that the loop is entered, and ends with the first batch that is
    // not full. 250 rows take batches of 100, 100 and 50; 200 rows take two full ones and an empty
    // third.
    for (size_t removed = kRemoveBatch; removed == kRemoveBatch;) {
      auto st = Write(d, failure, [&](Tx& tx) -> base::Status {
        std::vector<int64_t> keys;
        // The current set is checked again in each batch, so a set made current in between loses
        // no further rows. With no recorded set COALESCE gives 0, which means the rows of set 0
        // are then kept.
        auto read = d.QueryEach(
            "SELECT chunk_key FROM vq_vec_chunk_codes WHERE collection_name = {:collection} AND "
            "doc_id = {:doc} AND vector_set = {:set} AND vector_set != COALESCE((SELECT "
            "current_set FROM vq_vec_document_sets WHERE collection_name = {:collection} AND "
            "doc_id = {:doc}), 0) LIMIT {:limit}",
            {{"collection", collection},
             {"doc", doc},
             {"set", set},
             {"limit", static_cast<int64_t>(kRemoveBatch)}},
            [&](const db::RowView& row) -> base::Status {
              keys.push_back(row.Int(0));
              return base::Ok();
            });
        if (!read) return read;
        // The keys are collected before the first removal, since Remove deletes from the table
        // that the query reads.
        for (int64_t key : keys) {
          if (auto r = tx.Remove(collection, key); !r) return r;
        }
        removed = keys.size();
        return base::Ok();
      });
      if (!st) return st;
    }
  }
  return base::Ok();
}

// Removes the keys in slices, each in its own transaction: 250 keys give the ranges 0-100, 100-200
// and 200-250, end excluded. An empty list opens no transaction.
base::Status VectorWriter::RemoveKeys(db::Database& d, const WriteFailure& failure,
                                      const std::string& collection,
                                      const std::vector<int64_t>& keys) const {
  for (size_t start = 0; start < keys.size(); start += kRemoveBatch) {
    const size_t end = std::min(keys.size(), start + kRemoveBatch);
    auto st = Write(d, failure, [&](Tx& tx) -> base::Status {
      for (size_t i = start; i < end; ++i) {
        if (auto r = tx.Remove(collection, keys[i]); !r) return r;
      }
      return base::Ok();
    });
    if (!st) return st;
  }
  return base::Ok();
}

// ---- One transaction's writes

void VectorWriter::Tx::FlushPending() {
  // Turns the pending run of removals or moves into one index change. Remove and Move flush each
  // other's run before adding to their own, so at most one of the two lists holds keys here. Other
  // methods must call this before recording a change, or the index would get the changes out of
  // order.
  if (!removed_.empty()) changes_.RemoveKeys(removed_from_, std::move(removed_));
  // A moved-from vector has an unspecified content, so it is cleared before it is filled again.
  removed_.clear();
  if (!moved_.empty()) changes_.SetWorkspace(moved_in_, std::move(moved_), moved_to_);
  moved_.clear();
}

// Hands the gathered results to commit callbacks. The Tx is a local of the transaction body and is
// gone by the time of the commit, so the lambdas own copies or moved values and capture no
// reference to it.
void VectorWriter::Tx::Schedule() {
  if (blocks_changed_ > 0 && writer_.blocks_changed_) {
    d_.OnCommit([changed = writer_.blocks_changed_, n = blocks_changed_] { changed(n); });
  }
  // The count is reset here and the changes below, so a second call would not deliver the same
  // work twice.
  blocks_changed_ = 0;
  FlushPending();
  // Clear comes after the flush, so that pending runs are already in the changes when it is
  // called.
  if (reset_copies_) changes_.Clear();
  if (changes_.empty()) return;
  d_.OnCommit([index = writer_.index_, changes = std::move(changes_)]() mutable {
    index->Apply(std::move(changes));
  });
  changes_ = ScanIndex::Changes();
}

// Writes or replaces one vector in the vec0, code and float tables, then records it for the index.
// Each step reports upsert_failed with its own message, and the index change is recorded only when
// all the rows are written.
base::Status VectorWriter::Tx::Put(std::string_view id, const VectorRow& row) {
  const db::Params by_key{{"key", row.key}};
  // A stored row with this key must be the same vector.
  auto existing =
      d_.Query("SELECT meta_json FROM vq_vec_chunk_floats WHERE chunk_key = {:key}", by_key);
  if (!existing) {
    return base::Fail(
        AppFail("upsert_failed", "failed to read existing sqlite-vec row", existing.error()));
  }
  if (!existing->empty()) {
    auto stored = ParseEnvelope(existing->front().Text(size_t{0}));
    // A row under the same key is replaced only if its envelope names the same point id. Metadata
    // that cannot be parsed counts as a collision too, since the owner of the key cannot be
    // established.
    if (!stored || stored->point_id != id) {
      return base::Fail(AppFail(
          "chunk_key_collision",
          fmt::format("vector {} has chunk key {}, which is held by the stored vector {}", id,
                      row.key,
                      stored ? base::Quote(stored->point_id) : "with unreadable metadata")));
    }
  }
  // The insert into the vec0 table is a plain INSERT, so a row under this key has to go first;
  // deleting a key that is absent is no error.
  if (auto r = RemoveVec0(row.key); !r) {
    return base::Fail(
        AppFail("upsert_failed", "failed to delete existing sqlite-vec row", r.error()));
  }
  if (auto r = InsertVec0(row.key, row.collection, row.embedding); !r) {
    return base::Fail(AppFail("upsert_failed", "failed to insert sqlite-vec row", r.error()));
  }
  if (auto r = WriteCopyRows(row); !r) {
    return base::Fail(
        AppFail("upsert_failed", "failed to write the int8 form of the vector", r.error()));
  }
  // Removals and moves gathered earlier must reach the index before this vector. Otherwise a
  // remove followed by a put of the same key would end with the vector missing from the index.
  FlushPending();
  changes_.Put(row.collection, IndexRow{row.key, row.workspace_id, row.doc_id, row.kind, row.set,
                                        row.quantized.scale, row.quantized.error, row.codes});
  return base::Ok();
}

// Deletes the vector's rows and adds the key to the pending run for the index. Successive removals
// from one collection become a single RemoveKeys change.
base::Status VectorWriter::Tx::Remove(const std::string& collection, int64_t key) {
  // By the row key alone, which sqlite-vec looks up directly (with the partition as well it
  // scans the partition); the key was read from this collection's rows.
  if (auto r = RemoveVec0(key); !r) return r;
  auto removed = d_.Query(
      "DELETE FROM vq_vec_chunk_codes WHERE collection_name = {:collection} AND chunk_key = "
      "{:key} RETURNING block_id",
      {{"collection", collection}, {"key", key}});
  if (!removed) return base::Fail(removed.error());
  // The deleted row tells which block lost a vector, so that Finish can decide whether to compact
  // it.
  for (const db::Row& row : *removed) Thinned(row.Int(size_t{0}));
  if (auto r = RemoveFloats(key); !r) return r;
  // A run belongs to one collection and holds nothing but removals; a change of collection or a
  // pending move closes it.
  if (removed_from_ != collection || !moved_.empty()) {
    FlushPending();
    removed_from_ = collection;
  }
  removed_.push_back(key);
  return base::Ok();
}

// Deletes all vectors of one kind in a collection, narrowed by document or workspace where given,
// and returns how many there were. The index receives the same conditions as one change instead of
// a list of keys.
base::Result<size_t> VectorWriter::Tx::RemoveWhere(const std::string& collection,
                                                   const std::string& kind,
                                                   const std::optional<std::string>& doc_id,
                                                   const std::optional<std::string>& workspace_id) {
  db::Params params{{"collection", collection}, {"kind", kind}};
  std::string where = "collection_name = {:collection} AND vector_kind = {:kind}";
  if (doc_id) {
    where += " AND doc_id = {:doc}";
    params["doc"] = *doc_id;
  }
  if (workspace_id) {
    where += " AND workspace_id = {:workspace}";
    params["workspace"] = *workspace_id;
  }
  // The vec0 rows by their keys, which sqlite-vec looks up directly.
  std::vector<int64_t> keys;
  auto listed = d_.QueryEach("SELECT chunk_key, block_id FROM vq_vec_chunk_codes WHERE " + where,
                             params, [&](const db::RowView& row) -> base::Status {
                               keys.push_back(row.Int(0));
                               Thinned(row.Int(1));
                               return base::Ok();
                             });
  if (!listed) return base::Fail(listed.error());
  for (int64_t key : keys) {
    if (auto r = RemoveVec0(key); !r) return base::Fail(r.error());
  }
  // The float table has neither collection nor kind, so its rows are found through the code rows.
  // These must therefore be deleted after the floats, or the subquery would find nothing.
  if (auto r = d_.Exec("DELETE FROM vq_vec_chunk_floats WHERE chunk_key IN (SELECT chunk_key "
                       "FROM vq_vec_chunk_codes WHERE " +
                           where + ")",
                       params);
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = d_.Exec("DELETE FROM vq_vec_chunk_codes WHERE " + where, params); !r) {
    return base::Fail(r.error());
  }
  FlushPending();
  changes_.RemoveWhere(collection, kind, doc_id, workspace_id);
  return keys.size();
}

// Puts vectors into another workspace. Each pair holds a key and its stored envelope text. The
// workspace is kept in the code row and in the envelope's payload, and both are updated; codes and
// slots stay as they are.
base::Status VectorWriter::Tx::Move(const std::string& collection,
                                    const std::vector<std::pair<int64_t, std::string>>& rows,
                                    const std::string& workspace) {
  // One SetWorkspace change covers one collection and one target workspace, so a difference in
  // either starts a new run, as do pending removals.
  if (moved_in_ != collection || moved_to_ != workspace || !removed_.empty()) {
    FlushPending();
    moved_in_ = collection;
    moved_to_ = workspace;
  }
  for (const auto& [key, text] : rows) {
    auto stored = ParseEnvelope(text);
    if (!stored) {
      return base::Fail(
          AppFail("set_payload_failed", "failed to parse stored vector metadata", stored.error()));
    }
    stored->payload[std::string(kMetaWorkspaceID)] = workspace;
    const std::string envelope =
        MakeEnvelope(stored->point_id, stored->vector_kind, stored->payload, stored->set);
    auto codes = d_.Query(
        "UPDATE vq_vec_chunk_codes SET workspace_id = {:workspace} WHERE "
        "collection_name = {:collection} AND chunk_key = {:key} RETURNING block_id",
        {{"workspace", workspace}, {"collection", collection}, {"key", key}});
    base::Status written = codes ? base::Ok() : base::Fail(codes.error());
    if (codes) {
      // The block's listing repeats the workspace of its rows, so it has to be rebuilt although no
      // slot changed.
      for (const db::Row& row : *codes) relisted_.insert(row.Int(size_t{0}));
      written = Done(
          d_.Exec("UPDATE vq_vec_chunk_floats SET meta_json = {:meta} WHERE chunk_key = {:key}",
                  {{"meta", envelope}, {"key", key}}));
    }
    if (!written) {
      return base::Fail(AppFail("set_payload_failed",
                                "failed to update sqlite-vec row for workspace update",
                                written.error()));
    }
    moved_.push_back(key);
  }
  return base::Ok();
}

// Records which vector set of a document is current, inserting the row or overwriting the earlier
// number. The vectors of the former set are left in place.
base::Status VectorWriter::Tx::SetCurrentSet(const std::string& collection, const std::string& doc,
                                             int64_t set) {
  auto r = d_.Exec(
      "INSERT INTO vq_vec_document_sets (collection_name, doc_id, current_set) "
      "VALUES ({:collection}, {:doc}, {:set}) "
      "ON CONFLICT (collection_name, doc_id) DO UPDATE SET current_set = excluded.current_set",
      {{"collection", collection}, {"doc", doc}, {"set", set}});
  if (!r) return base::Fail(r.error());
  FlushPending();
  changes_.SetCurrentSet(collection, doc, set);
  return base::Ok();
}

base::Status VectorWriter::Tx::ForgetCurrentSet(const std::string& collection,
                                                const std::string& doc) {
  auto r = d_.Exec(
      "DELETE FROM vq_vec_document_sets WHERE collection_name = {:collection} AND doc_id = {:doc}",
      {{"collection", collection}, {"doc", doc}});
  if (!r) return base::Fail(r.error());
  FlushPending();
  // Without a row the current set counts as 0, as in the COALESCE of RemoveDocumentSets, so the
  // index is told 0.
  changes_.SetCurrentSet(collection, doc, 0);
  return base::Ok();
}

base::Status VectorWriter::Tx::Register(const std::string& collection, int dims,
                                        int64_t created_at) {
  return Done(
      d_.Exec("INSERT INTO vq_vec_collection_registry (collection_name, vector_dims, created_at) "
              "VALUES ({:name}, {:dims}, {:created})",
              {{"name", collection}, {"dims", int64_t{dims}}, {"created", created_at}}));
}

// Deletes what the tables hold for one collection. The order matters: floats are found through the
// code rows and block listings through the blocks, so each dependent table is emptied before the
// one that names its rows.
base::Status VectorWriter::Tx::DropCollection(const std::string& collection) {
  const db::Params by_name{{"name", collection}};
  if (auto r = d_.Exec("DELETE FROM vq_vec_chunks WHERE collection_name = {:name}", by_name); !r) {
    return base::Fail(
        AppFail("delete_collection_failed", "failed to delete sqlite-vec rows", r.error()));
  }
  if (auto r = d_.Exec("DELETE FROM vq_vec_collection_registry WHERE collection_name = {:name}",
                       by_name);
      !r) {
    return base::Fail(
        AppFail("delete_collection_failed", "failed to delete collection registry row", r.error()));
  }
  if (auto r = d_.Exec("DELETE FROM vq_vec_document_sets WHERE collection_name = {:name}", by_name);
      !r) {
    return base::Fail(AppFail("delete_collection_failed",
                              "failed to delete the collection's current vector sets", r.error()));
  }
  auto floats = d_.Exec(
      "DELETE FROM vq_vec_chunk_floats WHERE chunk_key IN (SELECT chunk_key FROM "
      "vq_vec_chunk_codes WHERE collection_name = {:name})",
      by_name);
  // From here the first error stays in `codes`, and the later deletes are skipped until it is
  // reported below.
  auto codes =
      floats ? d_.Exec("DELETE FROM vq_vec_chunk_codes WHERE collection_name = {:name}", by_name)
             : floats;
  if (codes) {
    codes = d_.Exec(
        "DELETE FROM vq_vec_code_block_rows WHERE block_id IN (SELECT block_id FROM "
        "vq_vec_code_blocks WHERE collection_name = {:name})",
        by_name);
  }
  if (codes) {
    codes = d_.Exec("DELETE FROM vq_vec_code_blocks WHERE collection_name = {:name}", by_name);
  }
  if (!codes) {
    return base::Fail(
        AppFail("delete_collection_failed", "failed to delete sqlite-vec rows", codes.error()));
  }
  FlushPending();
  changes_.Drop(collection);
  // One is enough for any number of dropped blocks, because Schedule calls back for a count above
  // zero.
  ++blocks_changed_;
  return base::Ok();
}

// A replaced vector gives up its old slot and is placed anew. The delete goes by key alone, and
// its block is noted as thinned.
base::Status VectorWriter::Tx::WriteCodes(const VectorRow& row) {
  auto removed =
      d_.Query("DELETE FROM vq_vec_chunk_codes WHERE chunk_key = {:key} RETURNING block_id",
               {{"key", row.key}});
  if (!removed) return base::Fail(removed.error());
  for (const db::Row& r : *removed) Thinned(r.Int(size_t{0}));
  return Place(row);
}

// Gives the row a slot and holds its codes in slot_codes_ until the block is written, so that many
// vectors in one block cost one write of it instead of one write each.
base::Status VectorWriter::Tx::Place(const VectorRow& row) {
  auto slot = Allocate(row.collection);
  if (!slot) return base::Fail(slot.error());
  const auto [block, at] = *slot;
  // The row must be in the table before the next Allocate, which derives the next free slot from
  // the stored rows.
  if (auto r = InsertCodeRow(d_, "vq_vec_chunk_codes", row, block, at); !r) return r;
  std::string codes = row.codes;
  // WriteBlock copies exactly dims bytes from each held string, so shorter codes are padded with
  // zeros.
  codes.resize(static_cast<size_t>(writer_.dims()), '\0');
  relisted_.insert(block);
  auto& slots = slot_codes_[block];
  slots[at] = std::move(codes);
  // A block filled by this transaction is written at once (a large write holds a block or so).
  if (slots.size() == writer_.block_slots()) return WriteBlock(block, slots);
  return base::Ok();
}

// Finds the next block and slot for a collection. Only the block with the highest id is
// considered; gaps in other blocks stay unused until Compact empties the block.
base::Result<std::pair<int64_t, int64_t>> VectorWriter::Tx::Allocate(
    const std::string& collection) {
  const int64_t slots = static_cast<int64_t>(writer_.block_slots());
  auto last = d_.Query(
      "SELECT block_id FROM vq_vec_code_blocks WHERE collection_name = {:collection} ORDER BY "
      "block_id DESC LIMIT 1",
      {{"collection", collection}});
  if (!last) return base::Fail(last.error());
  if (!last->empty()) {
    const int64_t block = last->front().Int(size_t{0});
    // The slot follows the highest one in use: with slots 0, 1 and 5 taken the answer is 6, and 2
    // to 4 stay empty. A block without rows starts at 0.
    auto next = d_.QueryInt(
        "SELECT COALESCE(MAX(slot) + 1, 0) FROM vq_vec_chunk_codes WHERE block_id = {:block}",
        {{"block", block}});
    if (!next) return base::Fail(next.error());
    if (*next < slots) return std::pair{block, *next};
  }
  // A new block gets its full size at once, so that later updates replace a blob of equal length.
  auto created = d_.QueryInt(
      "INSERT INTO vq_vec_code_blocks (collection_name, codes) VALUES ({:collection}, "
      "zeroblob({:bytes})) RETURNING block_id",
      {{"collection", collection}, {"bytes", slots * writer_.dims()}});
  if (!created) return base::Fail(created.error());
  return std::pair{*created, int64_t{0}};
}

// Brings blocks and listings up to date once the body is done. The codes placed by the body are
// stored first, because Compact reads them from the block rows; listings come last, as they record
// the final slots.
base::Status VectorWriter::Tx::Finish() {
  if (auto st = WriteBlocks(); !st) return st;
  // The set is taken out of the member, so the loop walks a copy that nothing called inside it can
  // alter.
  const std::set<int64_t> thinned = std::move(thinned_);
  thinned_.clear();
  for (int64_t block : thinned) {
    if (auto st = Compact(block); !st) return st;
  }
  // Compact leaves the codes of the rows it moved in slot_codes_, so the blocks that received them
  // are written now.
  if (auto st = WriteBlocks(); !st) return st;
  return ListBlockRows();
}

// Rebuilds the listing of each touched block from its code rows: one blob that describes the rows
// in slot order. A block that no longer exists loses its listing.
base::Status VectorWriter::Tx::ListBlockRows() {
  blocks_changed_ += static_cast<int64_t>(relisted_.size());
  for (int64_t block : relisted_) {
    const db::Params by_block{{"block", block}};
    auto held =
        d_.QueryInt("SELECT COUNT(*) FROM vq_vec_code_blocks WHERE block_id = {:block}", by_block);
    if (!held) return base::Fail(held.error());
    if (*held == 0) {
      if (auto r =
              d_.Exec("DELETE FROM vq_vec_code_block_rows WHERE block_id = {:block}", by_block);
          !r) {
        return base::Fail(r.error());
      }
      continue;
    }
    std::vector<BlockRow> rows;
    auto read = d_.QueryEach(
        "SELECT chunk_key, slot, workspace_id, doc_id, vector_kind, vector_set, scale, error FROM "
        "vq_vec_chunk_codes WHERE block_id = {:block} ORDER BY slot",
        by_block, [&](const db::RowView& row) -> base::Status {
          rows.push_back(BlockRow{row.Int(0), row.Int(1), std::string(row.Text(2)),
                                  std::string(row.Text(3)), std::string(row.Text(4)), row.Int(5),
                                  static_cast<float>(row.Double(6)),
                                  static_cast<float>(row.Double(7))});
          return base::Ok();
        });
    if (!read) return read;
    // The listing is replaced whole, never edited, so a block may be touched many times in a
    // transaction and still be listed once.
    if (auto r = d_.Exec(
            "INSERT OR REPLACE INTO vq_vec_code_block_rows (block_id, rows) VALUES ({:block}, "
            "{:rows})",
            {{"block", block}, {"rows", db::Blob(EncodeBlockRows(rows))}});
        !r) {
      return base::Fail(r.error());
    }
  }
  relisted_.clear();
  return base::Ok();
}

// Each block is read as it is now (another Tx of this transaction may have written it since
// this one put its codes) and written whole, at its size: SQLite overwrites the row in place.
base::Status VectorWriter::Tx::WriteBlocks() {
  // WriteBlock erases the entry it has stored, which is what ends this loop. On an error the entry
  // remains and the error is returned.
  while (!slot_codes_.empty()) {
    if (auto st = WriteBlock(slot_codes_.begin()->first, slot_codes_.begin()->second); !st) {
      return st;
    }
  }
  return base::Ok();
}

// Merges the held codes into the stored blob of one block. `slots` may refer to the very entry of
// slot_codes_ that is erased at the end, so it must not be used after that.
base::Status VectorWriter::Tx::WriteBlock(int64_t block,
                                          const std::map<int64_t, std::string>& slots) {
  const size_t dims = static_cast<size_t>(writer_.dims());
  auto stored = BlockCodes(d_, block);
  if (!stored) return base::Fail(stored.error());
  if (*stored) {  // else removed since (its collection was dropped)
    std::string bytes = std::move(**stored);
    for (const auto& [slot, codes] : slots) {
      // Slot n begins at byte n * dims: with 768 dimensions slot 3 covers bytes 2304 to 3071. A
      // slot reaching past the end of the stored blob is skipped, which keeps the blob's size.
      const size_t at = static_cast<size_t>(slot) * dims;
      if (at + dims <= bytes.size()) std::memcpy(bytes.data() + at, codes.data(), dims);
    }
    if (auto r = d_.Exec("UPDATE vq_vec_code_blocks SET codes = {:codes} WHERE block_id = {:block}",
                         {{"codes", db::Blob(std::move(bytes))}, {"block", block}});
        !r) {
      return base::Fail(r.error());
    }
  }
  slot_codes_.erase(block);
  return base::Ok();
}

// A block without rows is removed; one less than a quarter full that is not its collection's
// last moves its rows to the last block (the copy is given them again, at their new slots, so a
// load that read the rows and the blocks at different moments is mended by its journal).
base::Status VectorWriter::Tx::Compact(int64_t block) {
  const db::Params by_block{{"block", block}};
  auto held = d_.Query("SELECT collection_name FROM vq_vec_code_blocks WHERE block_id = {:block}",
                       by_block);
  if (!held) return base::Fail(held.error());
  // The block may have been deleted since it was noted, for example with its collection.
  if (held->empty()) return base::Ok();
  const std::string collection = held->front().Text(size_t{0});
  auto live =
      d_.QueryInt("SELECT COUNT(*) FROM vq_vec_chunk_codes WHERE block_id = {:block}", by_block);
  if (!live) return base::Fail(live.error());
  if (*live > 0) {
    // With 85 slots, 21 live rows give 84, which is below 85, and the block is emptied; 22 rows
    // give 88 and it stays. A block with no rows skips this test and the next, so it is removed
    // even when it is the last.
    if (static_cast<size_t>(*live) * 4 >= writer_.block_slots()) return base::Ok();
    auto last = d_.QueryInt(
        "SELECT MAX(block_id) FROM vq_vec_code_blocks WHERE collection_name = {:collection}",
        {{"collection", collection}});
    if (!last) return base::Fail(last.error());
    if (*last == block) return base::Ok();
  }
  // Codes and rows are read into memory before the block is deleted, since the blob goes with it.
  auto codes = BlockCodes(d_, block);
  if (!codes) return base::Fail(codes.error());
  const std::string bytes = codes->value_or(std::string());
  std::vector<IndexRow> rows;
  std::vector<int64_t> from;
  auto read = d_.QueryEach(
      "SELECT chunk_key, workspace_id, doc_id, vector_kind, vector_set, scale, error, slot FROM "
      "vq_vec_chunk_codes WHERE block_id = {:block} ORDER BY slot",
      by_block, [&](const db::RowView& row) -> base::Status {
        rows.push_back(IndexRow{row.Int(0), std::string(row.Text(1)), std::string(row.Text(2)),
                                std::string(row.Text(3)), row.Int(4),
                                static_cast<float>(row.Double(5)),
                                static_cast<float>(row.Double(6)), std::string()});
        from.push_back(row.Int(7));
        return base::Ok();
      });
  if (!read) return read;
  if (auto r = d_.Exec("DELETE FROM vq_vec_code_blocks WHERE block_id = {:block}", by_block); !r) {
    return base::Fail(r.error());
  }
  const size_t dims = static_cast<size_t>(writer_.dims());
  for (size_t i = 0; i < rows.size(); ++i) {
    IndexRow& row = rows[i];
    const size_t at = static_cast<size_t>(from[i]) * dims;
    // A row whose slot lies outside the stored blob gets zero codes, so that every moved row still
    // has dims bytes.
    row.codes = at + dims <= bytes.size() ? bytes.substr(at, dims) : std::string(dims, '\0');
    auto slot = Allocate(collection);
    if (!slot) return base::Fail(slot.error());
    // The row takes its new place before the next Allocate, which would otherwise hand out the
    // same slot again.
    if (auto r = d_.Exec("UPDATE vq_vec_chunk_codes SET block_id = {:block}, slot = {:slot} WHERE "
                         "collection_name = {:collection} AND chunk_key = {:key}",
                         {{"block", slot->first},
                          {"slot", slot->second},
                          {"collection", collection},
                          {"key", row.key}});
        !r) {
      return base::Fail(r.error());
    }
    // The codes are copied here because the row itself is moved into the index change just below.
    slot_codes_[slot->first][slot->second] = row.codes;
    relisted_.insert(slot->first);
    FlushPending();
    changes_.Put(collection, std::move(row));
  }
  return base::Ok();
}

base::Status VectorWriter::Tx::WriteFloats(const VectorRow& row) {
  return Done(
      d_.Exec("INSERT OR REPLACE INTO vq_vec_chunk_floats (chunk_key, embedding, meta_json) VALUES "
              "({:key}, {:embedding}, {:meta})",
              {{"key", row.key}, {"embedding", db::Blob(row.embedding)}, {"meta", row.envelope}}));
}

// Writes the two rows that accompany the vec0 row: the codes in their block, then the floats with
// the envelope.
base::Status VectorWriter::Tx::WriteCopyRows(const VectorRow& row) {
  if (auto st = WriteCodes(row); !st) return st;
  return WriteFloats(row);
}

// The vec0 row of a vector holds its key, its collection and its floats, nothing else:
// sqlite-vec (0.1.9) leaks the statement text it formats for every write of an auxiliary
// column and of a metadata text longer than 12 bytes, and that memory stays taken until the
// process ends.
base::Status VectorWriter::Tx::InsertVec0(int64_t key, const std::string& collection,
                                          const std::string& embedding) {
  return Done(
      d_.Exec("INSERT INTO vq_vec_chunks (chunk_key, collection_name, embedding) VALUES ({:key}, "
              "{:collection}, {:embedding})",
              {{"key", key}, {"collection", collection}, {"embedding", db::Blob(embedding)}}));
}

base::Status VectorWriter::Tx::RemoveVec0(int64_t key) {
  return Done(d_.Exec("DELETE FROM vq_vec_chunks WHERE chunk_key = {:key}", {{"key", key}}));
}

base::Status VectorWriter::Tx::RemoveFloats(int64_t key) {
  return Done(d_.Exec("DELETE FROM vq_vec_chunk_floats WHERE chunk_key = {:key}", {{"key", key}}));
}

// Empties the code rows, listings and blocks of all collections. It records no change for the
// index itself.
base::Status VectorWriter::Tx::ClearCodes() {
  ++blocks_changed_;
  // The held codes and noted blocks refer to blocks that are about to disappear, so Finish must
  // not find them.
  slot_codes_.clear();
  thinned_.clear();
  relisted_.clear();
  if (auto r = d_.Exec("DELETE FROM vq_vec_chunk_codes"); !r) return base::Fail(r.error());
  if (auto r = d_.Exec("DELETE FROM vq_vec_code_block_rows"); !r) return base::Fail(r.error());
  return Done(d_.Exec("DELETE FROM vq_vec_code_blocks"));
}

base::Status VectorWriter::Tx::ClearFloats() {
  return Done(d_.Exec("DELETE FROM vq_vec_chunk_floats"));
}

// Recreates the vec0 table at the writer's dimensions and fills it from the other two tables. The
// collection comes from the code row and the floats from the float row, so a key present in only
// one of them gets no vec0 row. The result is that of the final INSERT.
base::Result<int64_t> VectorWriter::Tx::RebuildVec0Table() {
  if (auto r = d_.Exec("DROP TABLE vq_vec_chunks"); !r) return base::Fail(r.error());
  if (auto r = d_.Exec(ChunksTableSQL(writer_.dims())); !r) return base::Fail(r.error());
  return d_.Exec(
      "INSERT INTO vq_vec_chunks (chunk_key, collection_name, embedding) SELECT c.chunk_key, "
      "c.collection_name, f.embedding FROM vq_vec_chunk_codes c JOIN vq_vec_chunk_floats f "
      "ON f.chunk_key = c.chunk_key");
}

// Gives a random stamp to each block that has none and deletes the stamps of blocks that are gone.
// Existing stamps are kept: with 10 blocks of which 8 are stamped, 2 are added and 2 is returned.
base::Result<int64_t> VectorWriter::Tx::StampBlocks() {
  auto stamped = d_.Exec(
      "INSERT OR IGNORE INTO vq_vec_code_block_stamps (block_id, stamp) SELECT block_id, random() "
      "FROM vq_vec_code_blocks");
  if (!stamped) return base::Fail(stamped.error());
  // The numbers listed from the blocks' index (`+ 0`: not looked up block by block in the
  // table, whose pages hold the codes).
  if (auto r = d_.Exec(
          "DELETE FROM vq_vec_code_block_stamps WHERE block_id NOT IN (SELECT block_id + 0 FROM "
          "vq_vec_code_blocks)");
      !r) {
    return base::Fail(r.error());
  }
  blocks_changed_ += *stamped;
  return stamped;
}

base::Result<bool> VectorWriter::Tx::CodesInRows() {
  auto n = d_.QueryInt(
      "SELECT COUNT(*) FROM pragma_table_info('vq_vec_chunk_codes') WHERE name = 'codes'");
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

// Moves codes stored in the rows themselves into blocks. It copies the rows in order into a second
// table, filling one block after another, then drops the old table and gives the new one its name.
// The returned counts cover rows, blocks and collections.
base::Result<CodeConversion> VectorWriter::Tx::ConvertCodeRows(
    const std::function<base::Status(int64_t blocks)>& after_block) {
  constexpr std::string_view kConverted = "vq_vec_chunk_codes_in_blocks";
  ResetCopies();
  ++blocks_changed_;
  // Held codes and noted blocks belong to the old layout. The conversion writes each block with
  // its listing itself, so it leaves Finish nothing to do.
  slot_codes_.clear();
  thinned_.clear();
  relisted_.clear();
  CodeConversion out;
  if (auto r = d_.Exec(fmt::format("DROP TABLE IF EXISTS {}", kConverted)); !r) {
    return base::Fail(r.error());
  }
  std::vector<std::string> tables = CodeBlocksTableSQL();
  tables.push_back(CodesTableSQL(kConverted));
  for (const std::string& sql : tables) {
    if (auto r = d_.Exec(sql); !r) return base::Fail(r.error());
  }
  const size_t dims = static_cast<size_t>(writer_.dims());
  const size_t slots = writer_.block_slots();
  // The rows of the block being filled; written with it once it is full or its collection ends.
  std::vector<VectorRow> rows;
  std::string block_codes;
  // Stores the gathered rows as one block. A row's index in `rows` is its slot, which matches
  // because block_codes was extended in the same order. With no rows it does nothing, so no empty
  // block arises.
  auto write_block = [&]() -> base::Status {
    if (rows.empty()) return base::Ok();
    // The last block of a collection is usually not full; it is padded to full size so that later
    // vectors can take its free slots.
    block_codes.resize(slots * dims, '\0');
    auto block = d_.QueryInt(
        "INSERT INTO vq_vec_code_blocks (collection_name, codes) VALUES ({:collection}, "
        "{:codes}) RETURNING block_id",
        {{"collection", rows.front().collection}, {"codes", db::Blob(block_codes)}});
    if (!block) return base::Fail(block.error());
    std::vector<BlockRow> listed;
    listed.reserve(rows.size());
    for (size_t slot = 0; slot < rows.size(); ++slot) {
      const VectorRow& row = rows[slot];
      listed.push_back(BlockRow{row.key, static_cast<int64_t>(slot), row.workspace_id, row.doc_id,
                                row.kind, row.set, row.quantized.scale, row.quantized.error});
    }
    if (auto r = d_.Exec(
            "INSERT INTO vq_vec_code_block_rows (block_id, rows) VALUES ({:block}, {:rows})",
            {{"block", *block}, {"rows", db::Blob(EncodeBlockRows(listed))}});
        !r) {
      return base::Fail(r.error());
    }
    for (size_t slot = 0; slot < rows.size(); ++slot) {
      auto r = InsertCodeRow(d_, kConverted, rows[slot], *block, static_cast<int64_t>(slot));
      if (!r) return r;
    }
    out.rows += static_cast<int64_t>(rows.size());
    ++out.blocks;
    rows.clear();
    block_codes.clear();
    // The caller gets the running number of blocks after each one, and an error it returns ends
    // the conversion.
    if (after_block) return after_block(out.blocks);
    return base::Ok();
  };
  // The old rows in their own order (by collection, then key), a batch at a time.
  std::optional<std::pair<std::string, int64_t>> after;
  // Each batch starts after the last (collection, key) pair of the one before, not at an offset,
  // so rows already read are not walked again. An empty batch ends the loop.
  for (;;) {
    std::vector<VectorRow> batch;
    db::Params params;
    std::string where;
    if (after) {
      where = "WHERE (collection_name, chunk_key) > ({:collection}, {:key}) ";
      params = {{"collection", after->first}, {"key", after->second}};
    }
    auto read = d_.QueryEach(
        "SELECT collection_name, chunk_key, workspace_id, doc_id, vector_kind, vector_set, scale, "
        "error, codes FROM vq_vec_chunk_codes " +
            where + "ORDER BY collection_name, chunk_key LIMIT 1000",
        params, [&](const db::RowView& row) -> base::Status {
          VectorRow r;
          r.collection = row.Text(0);
          r.key = row.Int(1);
          r.workspace_id = row.Text(2);
          r.doc_id = row.Text(3);
          r.kind = row.Text(4);
          r.set = row.Int(5);
          r.quantized.scale = static_cast<float>(row.Double(6));
          r.quantized.error = static_cast<float>(row.Double(7));
          r.codes = row.Bytes(8);
          batch.push_back(std::move(r));
          return base::Ok();
        });
    if (!read) return base::Fail(read.error());
    if (batch.empty()) break;
    after.emplace(batch.back().collection, batch.back().key);
    for (VectorRow& row : batch) {
      // A block holds rows of one collection. With 85 slots, a collection of 200 rows gives blocks
      // of 85, 85 and 30, and the next collection begins a new one. `rows` lives outside the loop,
      // so a block may span two batches.
      if (!rows.empty() && (rows.size() == slots || rows.front().collection != row.collection)) {
        if (auto st = write_block(); !st) return base::Fail(st.error());
      }
      // Each row adds exactly dims bytes, since a different length would shift the codes of all
      // later slots in the block.
      row.codes.resize(dims, '\0');
      block_codes += row.codes;
      rows.push_back(std::move(row));
    }
  }
  // The loop writes a block only when a further row arrives, so the last one is still waiting
  // here.
  if (auto st = write_block(); !st) return base::Fail(st.error());
  auto collections =
      d_.QueryInt(fmt::format("SELECT COUNT(DISTINCT collection_name) FROM {}", kConverted));
  if (!collections) return base::Fail(collections.error());
  out.collections = *collections;
  // The old table has to go before the rename, which needs its name to be free.
  if (auto r = d_.Exec("DROP TABLE vq_vec_chunk_codes"); !r) return base::Fail(r.error());
  if (auto r = d_.Exec(fmt::format("ALTER TABLE {} RENAME TO vq_vec_chunk_codes", kConverted));
      !r) {
    return base::Fail(r.error());
  }
  // Run after the rename, so that statements naming vq_vec_chunk_codes meet the new table.
  for (const std::string& sql : CopyTablesSQL()) {
    if (auto r = d_.Exec(sql); !r) return base::Fail(r.error());
  }
  return out;
}

}  // namespace tallowfen::vector::internal
