#include "vector/writer.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "errors/app_error.h"
#include "vector/sqlite_vec.h"

namespace tallowfen::vector::internal {

namespace db = framework::db;
using Json = nlohmann::json;

namespace {

// Rows removed per transaction by the removals that may be large (a document's replaced set).
constexpr size_t kRemoveBatch = 100;

base::Error AppFail(std::string code, std::string message,
                    std::optional<base::Error> cause = std::nullopt) {
  return errors::NewAppError(std::move(code), std::move(message), std::move(cause)).ToError();
}

base::Status Done(const base::Result<int64_t>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace

std::pair<std::string, Quantized> CodesOf(const float* v, size_t n, int dims) {
  std::string codes(static_cast<size_t>(dims), '\0');
  if (n != static_cast<size_t>(dims)) return {std::move(codes), {}};
  std::vector<float> unit(v, v + n);
  if (!Normalize(unit.data(), n)) return {std::move(codes), {}};
  Quantized q = Quantize(unit.data(), n, reinterpret_cast<int8_t*>(codes.data()));
  return {std::move(codes), q};
}

std::string MakeEnvelope(std::string_view id, std::string_view kind, const Json& payload,
                         int64_t set) {
  nlohmann::ordered_json env;
  env["point_id"] = id;
  env["vector_kind"] = kind;
  if (set != 0) env["set"] = set;
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  for (const auto& [k, v] : payload.items()) ordered[k] = v;
  env["payload"] = std::move(ordered);
  return base::DumpJson(env);
}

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
  static constexpr std::string_view kSet = ",\"set\":";
  const size_t payload = envelope.find(",\"payload\":");
  const size_t at = envelope.substr(0, payload).find(kSet);
  if (at == std::string_view::npos) return 0;
  const char* first = envelope.data() + at + kSet.size();
  int64_t set = 0;
  std::from_chars(first, envelope.data() + envelope.size(), set);
  return set;
}

VectorWriter::VectorWriter(int dims, std::shared_ptr<ScanIndex> index)
    : dims_(dims), index_(std::move(index)) {}

base::Status VectorWriter::Write(db::Database& d, const WriteFailure& failure,
                                 const std::function<base::Status(Tx&)>& body) const {
  bool entered = false;
  bool body_ok = false;
  auto st = d.RunInTransaction([&]() -> base::Status {
    entered = true;
    Tx tx(d, *this);
    auto done = body(tx);
    body_ok = done.has_value();
    if (done) tx.Schedule();
    return done;
  });
  if (st || failure.code.empty()) return st;
  if (!entered) return base::Fail(AppFail(failure.code, failure.begin_message, st.error()));
  if (body_ok) return base::Fail(AppFail(failure.code, failure.commit_message, st.error()));
  return st;
}

base::Status VectorWriter::RemoveDocumentSets(db::Database& d, const WriteFailure& failure,
                                              const std::string& collection, const std::string& doc,
                                              const std::vector<int64_t>& sets) const {
  for (int64_t set : sets) {
    for (size_t removed = kRemoveBatch; removed == kRemoveBatch;) {
      auto st = Write(d, failure, [&](Tx& tx) -> base::Status {
        std::vector<int64_t> keys;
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
  if (!removed_.empty()) changes_.RemoveKeys(removed_from_, std::move(removed_));
  removed_.clear();
  if (!moved_.empty()) changes_.SetWorkspace(moved_in_, std::move(moved_), moved_to_);
  moved_.clear();
}

void VectorWriter::Tx::Schedule() {
  FlushPending();
  if (reset_copies_) changes_.Clear();
  if (changes_.empty()) return;
  d_.OnCommit([index = writer_.index_, changes = std::move(changes_)]() mutable {
    index->Apply(std::move(changes));
  });
  changes_ = ScanIndex::Changes();
}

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
    if (!stored || stored->point_id != id) {
      return base::Fail(AppFail(
          "chunk_key_collision",
          fmt::format("vector {} has chunk key {}, which is held by the stored vector {}", id,
                      row.key,
                      stored ? base::Quote(stored->point_id) : "with unreadable metadata")));
    }
  }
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
  FlushPending();
  changes_.Put(row.collection, IndexRow{row.key, row.workspace_id, row.doc_id, row.kind, row.set,
                                        row.quantized.scale, row.quantized.error, row.codes});
  return base::Ok();
}

base::Status VectorWriter::Tx::Remove(const std::string& collection, int64_t key) {
  // By the row key alone, which sqlite-vec looks up directly (with the partition as well it
  // scans the partition); the key was read from this collection's rows.
  if (auto r = RemoveVec0(key); !r) return r;
  if (auto r = d_.Exec(
          "DELETE FROM vq_vec_chunk_codes WHERE collection_name = {:collection} AND chunk_key = "
          "{:key}",
          {{"collection", collection}, {"key", key}});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = RemoveFloats(key); !r) return r;
  if (removed_from_ != collection || !moved_.empty()) {
    FlushPending();
    removed_from_ = collection;
  }
  removed_.push_back(key);
  return base::Ok();
}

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
  auto listed = d_.QueryEach("SELECT chunk_key FROM vq_vec_chunk_codes WHERE " + where, params,
                             [&](const db::RowView& row) -> base::Status {
                               keys.push_back(row.Int(0));
                               return base::Ok();
                             });
  if (!listed) return base::Fail(listed.error());
  for (int64_t key : keys) {
    if (auto r = RemoveVec0(key); !r) return base::Fail(r.error());
  }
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

base::Status VectorWriter::Tx::Move(const std::string& collection,
                                    const std::vector<std::pair<int64_t, std::string>>& rows,
                                    const std::string& workspace) {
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
    auto codes = d_.Exec(
        "UPDATE vq_vec_chunk_codes SET workspace_id = {:workspace} WHERE "
        "collection_name = {:collection} AND chunk_key = {:key}",
        {{"workspace", workspace}, {"collection", collection}, {"key", key}});
    auto floats =
        codes
            ? d_.Exec("UPDATE vq_vec_chunk_floats SET meta_json = {:meta} WHERE chunk_key = {:key}",
                      {{"meta", envelope}, {"key", key}})
            : codes;
    if (!floats) {
      return base::Fail(AppFail("set_payload_failed",
                                "failed to update sqlite-vec row for workspace update",
                                floats.error()));
    }
    moved_.push_back(key);
  }
  return base::Ok();
}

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
  auto codes =
      floats ? d_.Exec("DELETE FROM vq_vec_chunk_codes WHERE collection_name = {:name}", by_name)
             : floats;
  if (!codes) {
    return base::Fail(
        AppFail("delete_collection_failed", "failed to delete sqlite-vec rows", codes.error()));
  }
  FlushPending();
  changes_.Drop(collection);
  return base::Ok();
}

base::Status VectorWriter::Tx::WriteCodes(const VectorRow& row) {
  if (auto r =
          d_.Exec("DELETE FROM vq_vec_chunk_codes WHERE chunk_key = {:key}", {{"key", row.key}});
      !r) {
    return base::Fail(r.error());
  }
  return Done(d_.Exec(
      "INSERT INTO vq_vec_chunk_codes (collection_name, chunk_key, workspace_id, doc_id, "
      "vector_kind, vector_set, scale, error, codes) VALUES ({:collection}, {:key}, {:workspace}, "
      "{:doc}, {:kind}, {:set}, {:scale}, {:error}, {:codes})",
      {{"collection", row.collection},
       {"key", row.key},
       {"workspace", row.workspace_id},
       {"doc", row.doc_id},
       {"kind", row.kind},
       {"set", row.set},
       {"scale", static_cast<double>(row.quantized.scale)},
       {"error", static_cast<double>(row.quantized.error)},
       {"codes", db::Blob(row.codes)}}));
}

base::Status VectorWriter::Tx::WriteFloats(const VectorRow& row) {
  return Done(
      d_.Exec("INSERT OR REPLACE INTO vq_vec_chunk_floats (chunk_key, embedding, meta_json) VALUES "
              "({:key}, {:embedding}, {:meta})",
              {{"key", row.key}, {"embedding", db::Blob(row.embedding)}, {"meta", row.envelope}}));
}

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

base::Status VectorWriter::Tx::ClearCodes() {
  return Done(d_.Exec("DELETE FROM vq_vec_chunk_codes"));
}

base::Status VectorWriter::Tx::ClearFloats() {
  return Done(d_.Exec("DELETE FROM vq_vec_chunk_floats"));
}

base::Result<int64_t> VectorWriter::Tx::RebuildVec0Table() {
  if (auto r = d_.Exec("DROP TABLE vq_vec_chunks"); !r) return base::Fail(r.error());
  if (auto r = d_.Exec(ChunksTableSQL(writer_.dims())); !r) return base::Fail(r.error());
  return d_.Exec(
      "INSERT INTO vq_vec_chunks (chunk_key, collection_name, embedding) SELECT c.chunk_key, "
      "c.collection_name, f.embedding FROM vq_vec_chunk_codes c JOIN vq_vec_chunk_floats f "
      "ON f.chunk_key = c.chunk_key");
}

}  // namespace tallowfen::vector::internal
