// An in-process copy of stored vectors, one per collection, for exact nearest-neighbour scans.
// The store loads a collection's copy from the table and applies the changes of its own
// committed transactions, both while it holds the database's writer, so the copy always equals
// the table's committed state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallowfen::vector::internal {

// A growable array of floats for large copies: page-aligned memory that the kernel may back
// with huge pages (fewer page faults when it fills, fewer TLB misses when it is scanned).
// Growing keeps the content; elements added by Resize are zero the first time. Not thread-safe.
class FloatArray {
 public:
  FloatArray() = default;
  explicit FloatArray(size_t n) { Resize(n); }
  ~FloatArray();
  FloatArray(FloatArray&& other) noexcept;
  FloatArray& operator=(FloatArray&& other) noexcept;
  FloatArray(const FloatArray&) = delete;
  FloatArray& operator=(const FloatArray&) = delete;

  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return size_; }
  void Resize(size_t n);

 private:
  void Release();
  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // elements
};

// One stored vector.
struct IndexRow {
  int64_t key = 0;
  std::string workspace_id;
  std::string doc_id;
  std::string kind;
  int64_t set = 0;            // the document set it belongs to
  std::vector<float> vector;  // as stored
  std::string envelope;       // the stored meta_json
};

// A nearest candidate.
struct Hit {
  int64_t key = 0;
  float distance = 0;  // cosine distance, 1 - cos
  std::string envelope;
};

// Thread-safe: scans share a lock, changes take it alone.
class ScanIndex {
 public:
  explicit ScanIndex(int dims);
  ~ScanIndex();
  ScanIndex(const ScanIndex&) = delete;
  ScanIndex& operator=(const ScanIndex&) = delete;

  bool Loaded(std::string_view collection) const;
  // Replaces the collection's copy by these rows; their vectors are in `vectors`, row i at
  // i * dims (the rows' own `vector` fields are not read). `current_sets` are the documents'
  // current sets (0 for a document not listed).
  void Install(std::string_view collection, std::vector<IndexRow> rows, FloatArray vectors,
               const std::vector<std::pair<std::string, int64_t>>& current_sets = {});

  // Changes of committed writes. A collection that is not loaded ignores them (its copy is read
  // from the table when it is loaded).
  // Stores the row (replacing its key), and removes its key from every other collection.
  void Put(std::string_view collection, IndexRow row);
  void RemoveKeys(std::string_view collection, const std::vector<int64_t>& keys);
  // Removes the rows of the kind whose document and/or workspace are the given ones.
  void RemoveWhere(std::string_view collection, std::string_view kind,
                   const std::optional<std::string>& doc_id,
                   const std::optional<std::string>& workspace_id);
  // Sets the workspace and the envelope of the listed keys.
  void SetWorkspace(std::string_view collection,
                    const std::vector<std::pair<int64_t, std::string>>& key_envelopes,
                    const std::string& workspace_id);
  // The document's current set: only its rows of that set are candidates.
  void SetCurrentSet(std::string_view collection, std::string_view doc_id, int64_t set);
  void Drop(std::string_view collection);
  void Clear();

  // The k nearest rows of the kind to `query` (any length N = dims), closest first, among the
  // rows of `workspaces` (all rows when empty) that belong to their document's current set;
  // ties by key. Rows without a direction (all
  // zeros) are never candidates. nullopt when the collection is not loaded.
  std::optional<std::vector<Hit>> Nearest(std::string_view collection,
                                          const std::vector<float>& query, int k,
                                          std::string_view kind,
                                          const std::vector<std::string>& workspaces) const;

  // Rows held in the collection's copy (0 when not loaded).
  size_t Size(std::string_view collection) const;

 private:
  struct Copy;
  Copy* Find(std::string_view collection) const;

  const int dims_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Copy>, std::less<>> copies_;
};

}  // namespace tallowfen::vector::internal
