// An in-process copy of stored vectors, one per collection, for nearest-neighbour scans. The
// copy holds each vector in int8 form (a code per dimension and a scale) with a bound on how far
// that form lies from the vector, so a scan yields every row that may be among the nearest; the
// caller re-scores those from the stored floats. About a quarter of the memory of the floats.
//
// The store loads a collection's copy from its table of codes on a read connection and applies
// the changes of its own committed transactions; changes that commit while a copy is loading are
// kept in a journal and applied to it before it is installed, so an installed copy equals the
// table's committed state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallowfen::vector::internal {

// A growable array of bytes for large copies: page-aligned memory that the kernel may back with
// huge pages (fewer TLB misses when it is scanned), mapped in one call when it grows rather than
// a page fault at a time as it fills. Growing keeps the content; bytes added by Resize are zero
// the first time. Not thread-safe.
class PagedBytes {
 public:
  PagedBytes() = default;
  explicit PagedBytes(size_t n) { Resize(n); }
  ~PagedBytes();
  PagedBytes(PagedBytes&& other) noexcept;
  PagedBytes& operator=(PagedBytes&& other) noexcept;
  PagedBytes(const PagedBytes&) = delete;
  PagedBytes& operator=(const PagedBytes&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // `populate`: the pages added are mapped at once (else as they are first written).
  void Resize(size_t n, bool populate = true);
  // Makes room for n bytes at once.
  void Reserve(size_t n);
  // Maps the pages of bytes [from, to) now (several threads may map parts at once).
  void Populate(size_t from, size_t to);

 private:
  void Release();
  void Grow(size_t n, bool populate);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// One stored vector in its int8 form.
struct IndexRow {
  int64_t key = 0;
  std::string workspace_id;
  std::string doc_id;
  std::string kind;
  int64_t set = 0;  // the document set it belongs to
  float scale = 0;  // 0: no direction, never a candidate
  float error = 0;
  std::string codes;  // dims bytes
};

// A row that may be among the nearest, with bounds on its cosine distance (1 - cos).
struct Candidate {
  int64_t key = 0;
  float lower = 0;
  float upper = 0;
};

// A collection's rows in the index.
struct CollectionCopy;

// Thread-safe: scans share a lock, changes take it alone.
class ScanIndex {
 public:
  explicit ScanIndex(int dims);
  ~ScanIndex();
  ScanIndex(const ScanIndex&) = delete;
  ScanIndex& operator=(const ScanIndex&) = delete;

  bool Loaded(std::string_view collection) const;

  // Loading. BeginLoad starts the journal of the collection: changes that reach the index from
  // then on are kept for the load. Read the rows after BeginLoad returns and add them to the
  // load, then FinishLoad applies the journal to them and installs the copy (replacing any); a
  // load dropped without FinishLoad ends its journal. FinishLoad returns false, installing
  // nothing, when the index was cleared since BeginLoad.
  class Loading {
   public:
    ~Loading();
    Loading(const Loading&) = delete;
    Loading& operator=(const Loading&) = delete;
    // A stored row; `codes` of another length than dims, or a scale that is not positive, make
    // a row without a direction.
    void Add(int64_t key, std::string_view workspace_id, std::string_view doc_id,
             std::string_view kind, int64_t set, float scale, float error, std::string_view codes);
    void SetCurrentSet(std::string_view doc_id, int64_t set);
    // About how many rows will be added (room is made for them at once).
    void Reserve(size_t rows);

    // Rows written in place, for reading them on several threads at once: Extend adds `rows`
    // empty rows after those so far and returns the slot of the first; each thread then sets
    // rows of its own range of slots through a Fill of its own (Fills of disjoint slots may run
    // at once, with no other call on the load meanwhile), and Adopt makes the filled rows the
    // copy's. Adopt returns false, adopting nothing, when a slot was left empty or two rows share
    // a key; the load is then to be dropped.
    class Fill {
     public:
      explicit Fill(Loading& load) : load_(&load) {}
      void Set(size_t slot, int64_t key, std::string_view workspace_id, std::string_view doc_id,
               std::string_view kind, int64_t set, float scale, float error,
               std::string_view codes);
      // The same with the texts given by number: what Text gave for each, for rows that share
      // their texts (a block's rows).
      uint32_t Text(std::string_view text) { return Local(text); }
      void SetByText(size_t slot, int64_t key, uint32_t workspace_id, uint32_t doc_id,
                     uint32_t kind, int64_t set, float scale, float error, std::string_view codes);
      // Maps the memory of the codes of `rows` slots from `first` on now (on this thread).
      void Prepare(size_t first, size_t rows);
      // Enters the keys of the rows set so far into the copy's table of keys, on this thread
      // while other fills do the same (after every Set, and after ReserveKeys); Adopt does it
      // for a fill that did not.
      void IndexKeys();

     private:
      friend class Loading;
      struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
      };
      uint32_t Local(std::string_view text);
      void SetCodes(size_t slot, float scale, float error, std::string_view codes);
      Loading* load_;
      std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> ids_;
      std::vector<std::string> names_;
      std::vector<size_t> slots_;  // those set, in order
      bool indexed_ = false;
      bool twice_ = false;  // a key found in the table already
      size_t keyed_ = 0;
    };
    // The codes' memory of the rows added is mapped as it is first written, or by Fill::Prepare.
    size_t Extend(size_t rows);
    // Makes room in the copy's table of keys for every row extended (while the fills set rows:
    // it touches none of theirs), before the fills' IndexKeys.
    void ReserveKeys();
    bool Adopt(std::vector<Fill>& fills);
    int dims() const;

   private:
    friend class ScanIndex;
    Loading(ScanIndex* index, uint64_t id);
    ScanIndex* index_;
    uint64_t id_;
    std::unique_ptr<CollectionCopy> copy_;
    size_t extended_from_ = SIZE_MAX;  // the first row added by Extend and not adopted yet
  };
  std::unique_ptr<Loading> BeginLoad(std::string_view collection);
  bool FinishLoad(std::unique_ptr<Loading> load);

  // Changes of committed writes. A collection that is neither loaded nor loading ignores them.
  // The changes of one transaction, gathered while it runs and applied together once it commits
  // (a scan sees all of them or none). Not thread-safe.
  class Changes {
   public:
    // Stores the row (replacing its key), and removes its key from every other collection.
    void Put(std::string_view collection, IndexRow row);
    void RemoveKeys(std::string_view collection, std::vector<int64_t> keys);
    // Removes the rows of the kind whose document and/or workspace are the given ones.
    void RemoveWhere(std::string_view collection, std::string_view kind,
                     const std::optional<std::string>& doc_id,
                     const std::optional<std::string>& workspace_id);
    // Sets the workspace of the listed keys.
    void SetWorkspace(std::string_view collection, std::vector<int64_t> keys,
                      const std::string& workspace_id);
    // The document's current set: only its rows of that set are candidates.
    void SetCurrentSet(std::string_view collection, std::string_view doc_id, int64_t set);
    // Empties the collection's copy (its rows were all removed).
    void Drop(std::string_view collection);
    // Forgets every copy and every load in progress (the tables were rewritten).
    void Clear();
    bool empty() const { return changes_.empty() && !clear_; }

   private:
    friend class ScanIndex;
    using Change = std::function<void(std::string_view collection, CollectionCopy& copy, int dims)>;
    std::vector<Change> changes_;
    bool clear_ = false;  // Clear comes first: what follows it applies to nothing loaded
  };
  void Apply(Changes changes);

  // One change applied at once (Changes of its own).
  void Put(std::string_view collection, IndexRow row);
  void RemoveKeys(std::string_view collection, const std::vector<int64_t>& keys);
  void RemoveWhere(std::string_view collection, std::string_view kind,
                   const std::optional<std::string>& doc_id,
                   const std::optional<std::string>& workspace_id);
  void SetWorkspace(std::string_view collection, const std::vector<int64_t>& keys,
                    const std::string& workspace_id);
  void SetCurrentSet(std::string_view collection, std::string_view doc_id, int64_t set);
  void Drop(std::string_view collection);
  // Forgets every copy and every load in progress.
  void Clear();

  // Every row of the kind, among the rows of `workspaces` (all rows when empty) that belong to
  // their document's current set, that may be among the k nearest to `query` (any length N =
  // dims): all of the k nearest are included whatever their ties, and each candidate's bounds
  // hold the exact distance of its stored vector. At most `limit` candidates, those with the
  // lowest distance estimates, when more qualify. Rows without a direction (all zeros) are
  // never candidates. nullopt when the collection is not loaded.
  std::optional<std::vector<Candidate>> Candidates(std::string_view collection,
                                                   const std::vector<float>& query, int k,
                                                   std::string_view kind,
                                                   const std::vector<std::string>& workspaces,
                                                   size_t limit) const;

  // Rows held in the collection's copy (0 when not loaded).
  size_t Size(std::string_view collection) const;

  // What a collection's copy holds, for checks: its rows by key, and the current set of every
  // document whose current set is not 0.
  struct Contents {
    std::vector<IndexRow> rows;
    std::map<std::string, int64_t, std::less<>> current_sets;
  };
  // nullopt when the collection is not loaded.
  std::optional<Contents> ContentsOf(std::string_view collection) const;
  std::vector<std::string> LoadedCollections() const;

 private:
  struct Load;
  using Batch = std::shared_ptr<const std::vector<Changes::Change>>;
  CollectionCopy* Find(std::string_view collection) const;
  void EndLoad(uint64_t id);

  const int dims_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<CollectionCopy>, std::less<>> copies_;
  std::map<uint64_t, std::unique_ptr<Load>> loads_;
  uint64_t next_load_ = 1;
};

}  // namespace tallowfen::vector::internal
