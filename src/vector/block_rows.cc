/*
 * Packs block rows into a compact binary blob and reads them back. The blob holds a count of
 * texts, each text with its length, a count of rows, then rows of fixed width that name texts by
 * number. Decoding checks sizes and numbers before it returns a view, and BlockRowsOf copies that
 * view into rows that own their strings.
 */
#include "vector/block_rows.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace tallowfen::vector::internal {
namespace {

// Fixed-width fields in the machine's byte order (the blob is read by the process that wrote it
// or by one on the same kind of machine, as the database's floats are).
template <typename T>
void Append(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <typename T>
bool Take(std::string_view& in, T& v) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(&v, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return true;
}

// One row is 44 bytes: key, slot, three text numbers, set, scale and error. It must match the
// fields written and read below.
constexpr size_t kRowBytes = 8 + 8 + 4 * 3 + 8 + 4 + 4;

}  // namespace

std::string EncodeBlockRows(const std::vector<BlockRow>& rows) {
  std::vector<std::string_view> texts;
  std::unordered_map<std::string_view, uint32_t> ids;
  // Numbers texts by first appearance, across all three fields. Rows (w, d1, k) and (w, d2, k)
  // give the texts w, d1, k, d2 and the numbers 0 1 2 and 0 3 2.
  auto id = [&](std::string_view text) {
    auto [it, added] = ids.emplace(text, static_cast<uint32_t>(texts.size()));
    if (added) texts.push_back(text);
    return it->second;
  };
  // Rows are built apart because the texts precede them in the blob but are complete only after
  // the last row.
  std::string body;
  body.reserve(rows.size() * kRowBytes);
  for (const BlockRow& r : rows) {
    Append<int64_t>(body, r.key);
    Append<int64_t>(body, r.slot);
    Append<uint32_t>(body, id(r.workspace_id));
    Append<uint32_t>(body, id(r.doc_id));
    Append<uint32_t>(body, id(r.kind));
    Append<int64_t>(body, r.set);
    Append<float>(body, r.scale);
    Append<float>(body, r.error);
  }
  std::string out;
  Append<uint32_t>(out, static_cast<uint32_t>(texts.size()));
  for (std::string_view t : texts) {
    Append<uint32_t>(out, static_cast<uint32_t>(t.size()));
    out.append(t);
  }
  Append<uint32_t>(out, static_cast<uint32_t>(rows.size()));
  return out + body;
}

std::optional<BlockRowsView> DecodeBlockRows(std::string_view blob) {
  BlockRowsView out;
  uint32_t n = 0;
  if (!Take(blob, n)) return std::nullopt;
  // Each text takes four bytes of length at least: a count no blob could hold is not reserved.
  out.texts.reserve(std::min<size_t>(n, blob.size() / 4));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len = 0;
    if (!Take(blob, len) || blob.size() < len) return std::nullopt;
    out.texts.push_back(blob.substr(0, len));
    blob.remove_prefix(len);
  }
  // This exact size test rejects trailing bytes and lets the reads below ignore their results.
  if (!Take(blob, n) || blob.size() != size_t{n} * kRowBytes) return std::nullopt;
  out.rows.resize(n);
  for (BlockRowsView::Row& r : out.rows) {
    Take(blob, r.key);
    Take(blob, r.slot);
    Take(blob, r.workspace_id);
    Take(blob, r.doc_id);
    Take(blob, r.kind);
    Take(blob, r.set);
    Take(blob, r.scale);
    Take(blob, r.error);
    const size_t texts = out.texts.size();
    // With three texts, number 3 is already out of range.
    if (r.workspace_id >= texts || r.doc_id >= texts || r.kind >= texts) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<BlockRow>> BlockRowsOf(std::string_view blob) {
  auto view = DecodeBlockRows(blob);
  if (!view) return std::nullopt;
  std::vector<BlockRow> out;
  out.reserve(view->rows.size());
  for (const BlockRowsView::Row& r : view->rows) {
    out.push_back(BlockRow{r.key, r.slot, std::string(view->texts[r.workspace_id]),
                           std::string(view->texts[r.doc_id]), std::string(view->texts[r.kind]),
                           r.set, r.scale, r.error});
  }
  return out;
}

}  // namespace tallowfen::vector::internal
