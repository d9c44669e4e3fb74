/*
 * Turns float vectors into normalized int8 codes and keeps the rows of two tables,
 * vq_vec_chunk_codes and vq_vec_chunk_floats, in step. The codes table carries the collection and
 * the columns to filter by, while the floats table is reached by chunk_key alone, so a removal by
 * condition has to find its keys through the codes table. Each function stops at its first failing
 * statement and undoes nothing, so both tables change together only inside a transaction of the
 * caller.
 */
#include "vector/copy_rows.h"

#include <vector>

namespace tallowfen::vector::internal {

namespace db = framework::db;

std::pair<std::string, Quantized> CodesOf(const float* v, size_t n, int dims) {
  // Sized before the checks, so that both early returns hand back dims zero bytes with a scale of
  // 0.
  std::string codes(static_cast<size_t>(dims), '\0');
  if (n != static_cast<size_t>(dims)) return {std::move(codes), {}};
  // A copy, because Normalize scales in place.
  std::vector<float> unit(v, v + n);
  if (!Normalize(unit.data(), n)) return {std::move(codes), {}};
  Quantized q = Quantize(unit.data(), n, reinterpret_cast<int8_t*>(codes.data()));
  return {std::move(codes), q};
}

base::Status WriteCopyRow(db::Database& d, const CopyRow& row) {
  if (auto st = WriteCodesRow(d, row); !st) return st;
  auto floats = d.Exec(
      "INSERT OR REPLACE INTO vq_vec_chunk_floats (chunk_key, embedding, meta_json) VALUES "
      "({:key}, {:embedding}, {:meta})",
      {{"key", row.key}, {"embedding", db::Blob(row.embedding)}, {"meta", row.envelope}});
  if (!floats) return base::Fail(floats.error());
  return base::Ok();
}

base::Status WriteCodesRow(db::Database& d, const CopyRow& row) {
  const db::Params by_key{{"key", row.key}};
  // Deletes by key alone, whatever the collection: the INSERT below replaces nothing itself, and a
  // key that changed its collection must not keep its old row.
  if (auto r = d.Exec("DELETE FROM vq_vec_chunk_codes WHERE chunk_key = {:key}", by_key); !r) {
    return base::Fail(r.error());
  }
  auto ins = d.Exec(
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
       {"codes", db::Blob(row.codes)}});
  if (!ins) return base::Fail(ins.error());
  return base::Ok();
}

base::Status RemoveCopyRows(db::Database& d, const std::string& where, const db::Params& params) {
  // The floats go first: the subselect finds their keys in the rows of codes, which the second
  // statement deletes.
  if (auto r = d.Exec("DELETE FROM vq_vec_chunk_floats WHERE chunk_key IN (SELECT chunk_key FROM "
                      "vq_vec_chunk_codes WHERE " +
                          where + ")",
                      params);
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = d.Exec("DELETE FROM vq_vec_chunk_codes WHERE " + where, params); !r) {
    return base::Fail(r.error());
  }
  return base::Ok();
}

base::Status RemoveCopyRow(db::Database& d, const std::string& collection, int64_t key) {
  if (auto r = d.Exec(
          "DELETE FROM vq_vec_chunk_codes WHERE collection_name = {:collection} AND chunk_key = "
          "{:key}",
          {{"collection", collection}, {"key", key}});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = d.Exec("DELETE FROM vq_vec_chunk_floats WHERE chunk_key = {:key}", {{"key", key}});
      !r) {
    return base::Fail(r.error());
  }
  return base::Ok();
}

}  // namespace tallowfen::vector::internal
