/*
 * Keeps int8 copies of whole collections in memory and scans them for the rows that may be nearest
 * to a query. A copy holds its rows as parallel arrays indexed by slot, with texts interned to
 * small ids and a hash table from key to slot. Changes arrive in batches that Apply runs on every
 * loaded copy and adds to the journal of every load under way; FinishLoad replays the journal
 * before it publishes the new copy. Searches share the lock and changes take it alone, while a
 * copy being loaded is filled outside it.
 */
#include "vector/scan_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <queue>
#include <utility>

#include "vector/kernels.h"

namespace tallowfen::vector::internal {
namespace {

// With is_transparent, and std::equal_to<> beside it, a map of strings can be searched by
// string_view without building a std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// 2 MB; mappings are sized in whole multiples of it so that huge pages can back them.
constexpr size_t kHugePage = size_t{2} << 20;

// The slot of each row key: open addressing with linear probing in one array (a node per key
// costs an allocation each, which dominates loading a large copy). Keys are never 0.
class KeySlots {
 public:
  std::optional<uint32_t> Find(int64_t key) const {
    // Before the first Set or Reserve there are no cells, and the probe below would read past the
    // end.
    if (cells_.empty()) return std::nullopt;
    // Ends at the key or at the first empty cell; the load limit of three quarters makes sure
    // there is an empty one.
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (cells_[i].key == key) return cells_[i].slot;
      if (cells_[i].key == 0) return std::nullopt;
    }
  }
  // Sets the key's slot; false when the key was there already (its slot is then replaced).
  bool Set(int64_t key, uint32_t slot) {
    // Grows before the table would be more than three quarters full: 16 cells take 12 keys, and
    // the 13th doubles them. The size stays a power of two, which mask_ relies on.
    if ((size_ + 1) * 4 > cells_.size() * 3) Rehash(std::max<size_t>(16, cells_.size() * 2));
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (cells_[i].key == key) {
        cells_[i].slot = slot;
        return false;
      }
      if (cells_[i].key == 0) {
        cells_[i] = {key, slot};
        ++size_;
        return true;
      }
    }
  }
  // Set for keys not there yet, by several threads at once (and nothing else meanwhile) after a
  // Reserve for them all; false when the key was there already. Added tells the count after.
  bool SetShared(int64_t key, uint32_t slot) {
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      std::atomic_ref<int64_t> cell(cells_[i].key);
      int64_t seen = cell.load(std::memory_order_relaxed);
      // The exchange claims an empty cell for one thread. When another thread wins, seen receives
      // the winner's key, so the test below still notices a duplicate. Relaxed order is enough
      // because only the claiming thread writes the slot and no thread reads slots during this
      // phase.
      if (seen == 0 && cell.compare_exchange_strong(seen, key, std::memory_order_relaxed)) {
        cells_[i].slot = slot;
        return true;
      }
      if (seen == key) return false;
    }
  }
  // SetShared leaves the plain size_ alone, since threads run it at once; the count is added
  // afterwards by one thread.
  void Added(size_t n) { size_ += n; }
  void Erase(int64_t key) {
    if (cells_.empty()) return;
    size_t i = Home(key);
    while (cells_[i].key != key) {
      if (cells_[i].key == 0) return;
      i = (i + 1) & mask_;
    }
    // Shift later cells of the run back so that no probe stops early.
    for (size_t j = (i + 1) & mask_; cells_[j].key != 0; j = (j + 1) & mask_) {
      const size_t home = Home(cells_[j].key);
      // A cell may move into the hole only if that is not before its home. With the hole at 5 and
      // a cell at 7, home 4 gives 3 >= 2 and it moves; home 6 gives 1 < 2 and it stays, as a probe
      // from 6 would never look at 5. The mask makes the distances right across the end of the
      // array.
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        cells_[i] = cells_[j];
        i = j;
      }
    }
    cells_[i] = {};
    --size_;
  }
  void Reserve(size_t n) {
    // The smallest power of two, from 16 up, that holds n keys within three quarters: for n = 100,
    // 128 allows only 96, so it becomes 256.
    size_t want = 16;
    while (want * 3 < n * 4) want *= 2;
    if (want > cells_.size()) Rehash(want);
  }
  void Clear() {
    cells_.clear();
    size_ = 0;
    mask_ = 0;
  }

 private:
  struct Cell {
    int64_t key = 0;
    uint32_t slot = 0;
  };
  size_t Home(int64_t key) const {
    // The multiplication spreads the key's bits upwards. The shift drops the low 17 bits of the
    // product, which depend on the low bits of the key alone.
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 17) & mask_;
  }
  void Rehash(size_t capacity) {
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(capacity, Cell{});
    mask_ = capacity - 1;
    // Set counts every key again as it is put into the new cells.
    size_ = 0;
    for (const Cell& c : old) {
      if (c.key != 0) Set(c.key, c.slot);
    }
  }
  std::vector<Cell> cells_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

// What the float arithmetic of an estimate may add to its error: the sums of about a thousand
// products of codes (at most 127) and unit query values, times scales near 1/1000, are off by
// far less.
constexpr float kSlack = 1e-4f;

}  // namespace

PagedBytes::~PagedBytes() { Release(); }

// Leaves the other one empty, so its destructor unmaps nothing.
PagedBytes::PagedBytes(PagedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PagedBytes& PagedBytes::operator=(PagedBytes&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void PagedBytes::Release() {
  // The whole mapping is returned, so its length is capacity_ and not size_.
  if (data_) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void PagedBytes::Grow(size_t n, bool populate) {
  // Rounded up to whole huge pages: 3 MB become 4 MB.
  size_t bytes = (n + kHugePage - 1) / kHugePage * kHugePage;
  // The new region is mapped while the old one still stands, so a failure throws with the old
  // bytes intact. Pointers into the old region are invalid after this call.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);  // advice only
#ifdef MADV_POPULATE_WRITE
  // After the advice, so that the pages mapped are huge ones where the kernel has them (mapping
  // 4 KB pages one by one as they are first written is an order of magnitude slower).
  if (populate) madvise(p, bytes, MADV_POPULATE_WRITE);  // advice only (Linux 5.14 and later)
#endif
  if (size_) std::memcpy(p, data_, size_);
  // Saved because Release sets it to 0.
  const size_t size = size_;
  Release();
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  capacity_ = bytes;
}

void PagedBytes::Resize(size_t n, bool populate) {
  // At least doubling keeps appending row by row from copying everything each time. A smaller n
  // only lowers size_; the mapping stays for later rows.
  if (n > capacity_) Grow(std::max(n, capacity_ * 2), populate);
  size_ = n;
}

void PagedBytes::Populate(size_t from, size_t to) {
#ifdef MADV_POPULATE_WRITE
  const size_t page = 4096;
  // Widened to whole pages, as madvise needs an aligned start: 5000 to 9000 becomes 4096 to 12288.
  // Neighbouring ranges may share a page, which is fine because populating does not change its
  // contents.
  from = from / page * page;
  to = std::min(capacity_, (to + page - 1) / page * page);
  if (from < to) madvise(data_ + from, to - from, MADV_POPULATE_WRITE);  // advice only
#else
  (void)from;
  (void)to;
#endif
}

void PagedBytes::Reserve(size_t n) {
  // Unlike Resize this does not double, and size_ stays as it is.
  if (n > capacity_) Grow(n, true);
}

// One collection in memory. Entry i of each per-row array, and the dims bytes at i * dims of
// codes, belong to slot i, so these arrays must grow and shrink together. Workspaces, documents
// and kinds share one table of interned texts, whose ids are indexes into both names and current.
// Texts are not removed again, so an id stays valid for as long as the copy lives.
struct CollectionCopy {
  PagedBytes codes;  // rows x dims int8 codes
  std::vector<float> scales, errors;
  std::vector<int64_t> keys;
  std::vector<uint32_t> workspaces, docs, kinds;  // interned texts
  std::vector<int64_t> sets;
  std::vector<int64_t> current;  // by interned document id: its current set
  KeySlots slots;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids;
  std::vector<std::string> names;

  uint32_t Intern(std::string_view s) {
    auto it = ids.find(s);
    if (it != ids.end()) return it->second;
    auto id = static_cast<uint32_t>(names.size());
    names.emplace_back(s);
    ids.emplace(std::string(s), id);
    // Keeps current as long as names. A document without a recorded set thus has set 0, and its
    // rows of set 0 count as current.
    current.push_back(0);
    return id;
  }
  std::optional<uint32_t> Lookup(std::string_view s) const {
    auto it = ids.find(s);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }

  // The pointer holds only until codes grows.
  int8_t* CodesOf(uint32_t slot, int dims) {
    return reinterpret_cast<int8_t*>(codes.data()) + size_t{slot} * dims;
  }

  // Stores a row under its key (replacing the key's row).
  void Store(int64_t key, std::string_view workspace_id, std::string_view doc_id,
             std::string_view kind, int64_t set, float scale, float error,
             std::string_view row_codes, int dims) {
    uint32_t slot;
    if (auto found = slots.Find(key)) {
      slot = *found;
    } else {
      // A new key gets placeholder entries in every array first, so that the code below fills new
      // and replaced rows alike.
      slot = static_cast<uint32_t>(keys.size());
      keys.push_back(key);
      workspaces.push_back(0);
      docs.push_back(0);
      kinds.push_back(0);
      sets.push_back(0);
      scales.push_back(0);
      errors.push_back(0);
      codes.Resize(codes.size() + dims);
      slots.Set(key, slot);
    }
    workspaces[slot] = Intern(workspace_id);
    docs[slot] = Intern(doc_id);
    kinds[slot] = Intern(kind);
    sets[slot] = set;
    // A row without a direction or of the wrong width still takes a slot, so it can be counted,
    // replaced and removed; its scale of 0 keeps it out of the scan.
    const bool usable = scale > 0 && row_codes.size() == static_cast<size_t>(dims);
    scales[slot] = usable ? scale : 0;
    errors[slot] = usable ? error : 0;
    if (usable) {
      std::memcpy(CodesOf(slot, dims), row_codes.data(), dims);
    } else {
      std::memset(CodesOf(slot, dims), 0, dims);
    }
  }

  void Upsert(const IndexRow& row, int dims) {
    Store(row.key, row.workspace_id, row.doc_id, row.kind, row.set, row.scale, row.error, row.codes,
          dims);
  }

  // Moves the last row into the slot of the removed one.
  void RemoveSlot(uint32_t slot, int dims) {
    const uint32_t last = static_cast<uint32_t>(keys.size() - 1);
    // Erased before the last row's key overwrites it. With keys 7, 8, 9, removing slot 0 leaves 9,
    // 8, and key 9 is then entered again with slot 0. Any removal can therefore change the slot of
    // another row.
    slots.Erase(keys[slot]);
    if (slot != last) {
      keys[slot] = keys[last];
      workspaces[slot] = workspaces[last];
      docs[slot] = docs[last];
      kinds[slot] = kinds[last];
      sets[slot] = sets[last];
      scales[slot] = scales[last];
      errors[slot] = errors[last];
      std::memcpy(CodesOf(slot, dims), CodesOf(last, dims), dims);
      slots.Set(keys[slot], slot);
    }
    keys.pop_back();
    workspaces.pop_back();
    docs.pop_back();
    kinds.pop_back();
    sets.pop_back();
    scales.pop_back();
    errors.pop_back();
    codes.Resize(codes.size() - dims);
  }

  void Remove(int64_t key, int dims) {
    if (auto found = slots.Find(key)) RemoveSlot(*found, dims);
  }

  // Every row and every document's current set go (the collection's sets are all deleted).
  void RemoveAll() {
    // The interned texts and their ids stay, so current is zeroed rather than shortened.
    std::fill(current.begin(), current.end(), 0);
    codes.Resize(0);
    scales.clear();
    errors.clear();
    keys.clear();
    workspaces.clear();
    docs.clear();
    kinds.clear();
    sets.clear();
    slots.Clear();
  }
};

// What the index keeps of a load under way: the batches applied since BeginLoad, in order.
struct ScanIndex::Load {
  std::string collection;
  std::vector<Batch> journal;
};

ScanIndex::ScanIndex(int dims) : dims_(dims) {}
ScanIndex::~ScanIndex() = default;

// The caller must hold mu_, and may use the pointer only while it does.
CollectionCopy* ScanIndex::Find(std::string_view collection) const {
  auto it = copies_.find(collection);
  return it == copies_.end() ? nullptr : it->second.get();
}

bool ScanIndex::Loaded(std::string_view collection) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return Find(collection) != nullptr;
}

size_t ScanIndex::Size(std::string_view collection) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  CollectionCopy* copy = Find(collection);
  return copy ? copy->keys.size() : 0;
}

std::optional<ScanIndex::Contents> ScanIndex::ContentsOf(std::string_view collection) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  CollectionCopy* copy = Find(collection);
  if (!copy) return std::nullopt;
  Contents out;
  out.rows.reserve(copy->keys.size());
  for (uint32_t slot = 0; slot < copy->keys.size(); ++slot) {
    IndexRow row;
    row.key = copy->keys[slot];
    row.workspace_id = copy->names[copy->workspaces[slot]];
    row.doc_id = copy->names[copy->docs[slot]];
    row.kind = copy->names[copy->kinds[slot]];
    row.set = copy->sets[slot];
    row.scale = copy->scales[slot];
    row.error = copy->errors[slot];
    row.codes.assign(reinterpret_cast<const char*>(copy->CodesOf(slot, dims_)), dims_);
    out.rows.push_back(std::move(row));
  }
  // Slot order depends on past removals, so the rows are sorted to make equal contents compare
  // equal.
  std::sort(out.rows.begin(), out.rows.end(),
            [](const IndexRow& a, const IndexRow& b) { return a.key < b.key; });
  for (size_t id = 0; id < copy->current.size(); ++id) {
    // A set of 0 is the same as none recorded and is left out.
    if (copy->current[id] != 0) out.current_sets.emplace(copy->names[id], copy->current[id]);
  }
  return out;
}

std::vector<std::string> ScanIndex::LoadedCollections() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [name, copy] : copies_) out.push_back(name);
  return out;
}

ScanIndex::Loading::Loading(ScanIndex* index, uint64_t id)
    : index_(index), id_(id), copy_(std::make_unique<CollectionCopy>()) {}

ScanIndex::Loading::~Loading() {
  // Only an abandoned load gets here with an index: FinishLoad clears index_ first.
  if (index_) index_->EndLoad(id_);
}

void ScanIndex::Loading::Add(int64_t key, std::string_view workspace_id, std::string_view doc_id,
                             std::string_view kind, int64_t set, float scale, float error,
                             std::string_view codes) {
  // Enters the key in the table at once, unlike rows from Extend, whose keys are entered by
  // IndexKeys.
  copy_->Store(key, workspace_id, doc_id, kind, set, scale, error, codes, index_->dims_);
}

void ScanIndex::Loading::Reserve(size_t rows) {
  CollectionCopy& c = *copy_;
  c.codes.Reserve(rows * index_->dims_);
  c.scales.reserve(rows);
  c.errors.reserve(rows);
  c.keys.reserve(rows);
  c.workspaces.reserve(rows);
  c.docs.reserve(rows);
  c.kinds.reserve(rows);
  c.sets.reserve(rows);
  c.slots.Reserve(rows);
}

size_t ScanIndex::Loading::Extend(size_t rows) {
  CollectionCopy& c = *copy_;
  const size_t first = c.keys.size(), n = first + rows;
  // Not populated here, so that each filling thread can map the pages of its own part with
  // Prepare.
  c.codes.Resize(n * index_->dims_, false);
  c.scales.resize(n);
  c.errors.resize(n);
  c.keys.resize(n);
  c.workspaces.resize(n);
  c.docs.resize(n);
  c.kinds.resize(n);
  c.sets.resize(n);
  // The lowest slot not yet adopted, also across several calls. The arrays may move when they
  // grow, so no Fill may be writing during this call.
  extended_from_ = std::min(extended_from_, first);
  return first;
}

// Ids are private to this Fill, so threads share no text table; Adopt translates them into the
// copy's ids.
uint32_t ScanIndex::Loading::Fill::Local(std::string_view text) {
  auto it = ids_.find(text);
  if (it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(text);
  ids_.emplace(std::string(text), id);
  return id;
}

void ScanIndex::Loading::Fill::Set(size_t slot, int64_t key, std::string_view workspace_id,
                                   std::string_view doc_id, std::string_view kind, int64_t set,
                                   float scale, float error, std::string_view codes) {
  // Touches only the elements of this slot, which lets several Fills write at once as long as
  // their slots differ.
  CollectionCopy& c = *load_->copy_;
  c.keys[slot] = key;
  c.workspaces[slot] = Local(workspace_id);
  c.docs[slot] = Local(doc_id);
  c.kinds[slot] = Local(kind);
  c.sets[slot] = set;
  SetCodes(slot, scale, error, codes);
  slots_.push_back(slot);
}

void ScanIndex::Loading::Fill::SetByText(size_t slot, int64_t key, uint32_t workspace_id,
                                         uint32_t doc_id, uint32_t kind, int64_t set, float scale,
                                         float error, std::string_view codes) {
  CollectionCopy& c = *load_->copy_;
  // The three text ids must be indexes into this Fill's own names_, because Adopt looks them up
  // there.
  c.keys[slot] = key;
  c.workspaces[slot] = workspace_id;
  c.docs[slot] = doc_id;
  c.kinds[slot] = kind;
  c.sets[slot] = set;
  SetCodes(slot, scale, error, codes);
  slots_.push_back(slot);
}

void ScanIndex::Loading::Fill::IndexKeys() {
  // Runs once, so Adopt can call it for every Fill, including those whose thread has done it
  // already. When called before Adopt, the table must have been sized by ReserveKeys after the
  // last Extend, since SetShared cannot grow it.
  if (indexed_) return;
  indexed_ = true;
  CollectionCopy& c = *load_->copy_;
  for (size_t slot : slots_) {
    if (!c.slots.SetShared(c.keys[slot], static_cast<uint32_t>(slot))) {
      // A duplicate key is only noted here; Adopt then refuses the load.
      twice_ = true;
    } else {
      ++keyed_;
    }
  }
}

void ScanIndex::Loading::Fill::Prepare(size_t first, size_t rows) {
  const size_t dims = static_cast<size_t>(load_->index_->dims_);
  load_->copy_->codes.Populate(first * dims, (first + rows) * dims);
}

void ScanIndex::Loading::Fill::SetCodes(size_t slot, float scale, float error,
                                        std::string_view codes) {
  CollectionCopy& c = *load_->copy_;
  const int dims = load_->index_->dims_;
  // The same rule as in CollectionCopy::Store: unusable codes become zeros with scale 0.
  const bool usable = scale > 0 && codes.size() == static_cast<size_t>(dims);
  c.scales[slot] = usable ? scale : 0;
  c.errors[slot] = usable ? error : 0;
  int8_t* to = c.CodesOf(static_cast<uint32_t>(slot), dims);
  if (usable) {
    std::memcpy(to, codes.data(), static_cast<size_t>(dims));
  } else {
    std::memset(to, 0, static_cast<size_t>(dims));
  }
}

int ScanIndex::Loading::dims() const { return index_->dims_; }

// Counts extended slots too, so there is room for every key before the threads enter theirs.
void ScanIndex::Loading::ReserveKeys() { copy_->slots.Reserve(copy_->keys.size()); }

bool ScanIndex::Loading::Adopt(std::vector<Fill>& fills) {
  CollectionCopy& c = *copy_;
  // With nothing extended, extended_from_ is past the end and the range to check is empty.
  const size_t first = std::min(extended_from_, c.keys.size());
  std::vector<bool> seen(c.keys.size() - first, false);
  size_t filled = 0;
  for (const Fill& f : fills) {
    for (size_t slot : f.slots_) {
      // Each extended slot must be filled exactly once. This is checked before any id is
      // translated, as a slot listed twice would have its ids translated twice.
      if (slot < first || slot >= c.keys.size() || seen[slot - first]) return false;
      seen[slot - first] = true;
      ++filled;
    }
  }
  if (filled != seen.size()) return false;
  for (Fill& f : fills) {
    // Position i holds the copy's id for the Fill's text i. If the Fill's text 0 is known to the
    // copy as 5, each 0 in its slots becomes 5.
    std::vector<uint32_t> ids(f.names_.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = c.Intern(f.names_[i]);
    for (size_t slot : f.slots_) {
      c.workspaces[slot] = ids[c.workspaces[slot]];
      c.docs[slot] = ids[c.docs[slot]];
      c.kinds[slot] = ids[c.kinds[slot]];
    }
  }
  // The keys the fills entered are counted before the table may grow (which counts again).
  bool twice = false;
  auto count = [&](Fill& f) {
    c.slots.Added(f.keyed_);
    // Zeroed so that the second count adds only what IndexKeys enters below.
    f.keyed_ = 0;
    twice = twice || f.twice_;
  };
  for (Fill& f : fills) count(f);
  c.slots.Reserve(c.keys.size());
  for (Fill& f : fills) {
    f.IndexKeys();
    count(f);
  }
  if (twice) return false;
  // Marks that no extended slot waits for a Fill.
  extended_from_ = SIZE_MAX;
  return true;
}

void ScanIndex::Loading::SetCurrentSet(std::string_view doc_id, int64_t set) {
  // The document needs no row yet: Intern gives it an id and an entry in current.
  copy_->current[copy_->Intern(doc_id)] = set;
}

// To be called before the rows are read from the database, so that a change applied during the
// read lands in the journal. A change the read has already seen is applied once more by
// FinishLoad, with the same outcome.
std::unique_ptr<ScanIndex::Loading> ScanIndex::BeginLoad(std::string_view collection) {
  std::unique_lock<std::shared_mutex> g(mu_);
  const uint64_t id = next_load_++;
  auto load = std::make_unique<Load>();
  load->collection = std::string(collection);
  loads_.emplace(id, std::move(load));
  return std::unique_ptr<Loading>(new Loading(this, id));
}

bool ScanIndex::FinishLoad(std::unique_ptr<Loading> loading) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = loads_.find(loading->id_);
  // The entry is dealt with here, so the destructor must not call EndLoad, which takes the same
  // lock.
  loading->index_ = nullptr;
  // The index was cleared during the load; the copy is thrown away.
  if (it == loads_.end()) return false;
  std::unique_ptr<Load> done = std::move(it->second);
  loads_.erase(it);
  std::unique_ptr<CollectionCopy> copy = std::move(loading->copy_);
  // Replayed under the lock that also publishes the copy, so no batch can fall between the two.
  for (const Batch& batch : done->journal) {
    for (const Changes::Change& change : *batch) change(done->collection, *copy, dims_);
  }
  // Replaces an earlier copy of the collection, if there is one.
  copies_.insert_or_assign(done->collection, std::move(copy));
  return true;
}

void ScanIndex::EndLoad(uint64_t id) {
  std::unique_lock<std::shared_mutex> g(mu_);
  loads_.erase(id);
}

void ScanIndex::Changes::Put(std::string_view collection, IndexRow row) {
  changes_.push_back([row = std::move(row), target = std::string(collection)](
                         std::string_view name, CollectionCopy& copy, int dims) {
    if (name == target) {
      copy.Upsert(row, dims);
    } else {
      // A key belongs to one collection, so storing it in the target takes it out of every other
      // copy.
      copy.Remove(row.key, dims);
    }
  });
}

void ScanIndex::Changes::RemoveKeys(std::string_view collection, std::vector<int64_t> keys) {
  if (keys.empty()) return;
  changes_.push_back([keys = std::move(keys), target = std::string(collection)](
                         std::string_view name, CollectionCopy& copy, int dims) {
    if (name != target) return;
    for (int64_t key : keys) copy.Remove(key, dims);
  });
}

void ScanIndex::Changes::RemoveWhere(std::string_view collection, std::string_view kind,
                                     const std::optional<std::string>& doc_id,
                                     const std::optional<std::string>& workspace_id) {
  changes_.push_back([target = std::string(collection), kind = std::string(kind), doc_id,
                      workspace_id](std::string_view name, CollectionCopy& copy, int dims) {
    if (name != target) return;
    // Looked up when the change runs, not when it is recorded, because each copy interns texts
    // under its own ids.
    std::optional<uint32_t> k = copy.Lookup(kind);
    std::optional<uint32_t> d = doc_id ? copy.Lookup(*doc_id) : std::nullopt;
    std::optional<uint32_t> w = workspace_id ? copy.Lookup(*workspace_id) : std::nullopt;
    // A text the copy has never seen matches no row. Without this test an unknown document or
    // workspace would look like no filter and remove too much.
    if (!k || (doc_id && !d) || (workspace_id && !w)) return;
    // Runs from the end because RemoveSlot fills the hole with the last row, which this loop has
    // already examined.
    for (size_t i = copy.keys.size(); i-- > 0;) {
      const auto slot = static_cast<uint32_t>(i);
      if (copy.kinds[slot] != *k) continue;
      if (d && copy.docs[slot] != *d) continue;
      if (w && copy.workspaces[slot] != *w) continue;
      copy.RemoveSlot(slot, dims);
    }
  });
}

void ScanIndex::Changes::SetWorkspace(std::string_view collection, std::vector<int64_t> keys,
                                      const std::string& workspace_id) {
  if (keys.empty()) return;
  changes_.push_back([keys = std::move(keys), target = std::string(collection), workspace_id](
                         std::string_view name, CollectionCopy& copy, int) {
    if (name != target) return;
    const uint32_t w = copy.Intern(workspace_id);
    for (int64_t key : keys) {
      // Keys the copy does not hold are skipped.
      if (auto found = copy.slots.Find(key)) copy.workspaces[*found] = w;
    }
  });
}

void ScanIndex::Changes::SetCurrentSet(std::string_view collection, std::string_view doc_id,
                                       int64_t set) {
  changes_.push_back([target = std::string(collection), doc = std::string(doc_id), set](
                         std::string_view name, CollectionCopy& copy, int) {
    // Changes which of the document's rows a scan accepts without touching the rows.
    if (name == target) copy.current[copy.Intern(doc)] = set;
  });
}

void ScanIndex::Changes::Drop(std::string_view collection) {
  changes_.push_back(
      [target = std::string(collection)](std::string_view name, CollectionCopy& copy, int) {
        // Empties the copy but leaves it loaded: Loaded stays true and a search finds nothing,
        // rather than being told there is no copy.
        if (name == target) copy.RemoveAll();
      });
}

void ScanIndex::Changes::Clear() {
  clear_ = true;
  // Earlier changes would act only on copies and loads that Apply removes first.
  changes_.clear();
}

void ScanIndex::Apply(Changes changes) {
  // The whole batch runs under one exclusive lock, so a search sees all of it or none.
  std::unique_lock<std::shared_mutex> g(mu_);
  if (changes.clear_) {
    copies_.clear();
    loads_.clear();
  }
  if (changes.changes_.empty()) return;
  // Shared and const, so the journals of all loads can hold the same batch without copying it.
  auto batch = std::make_shared<const std::vector<Changes::Change>>(std::move(changes.changes_));
  for (auto& [name, copy] : copies_) {
    for (const Changes::Change& change : *batch) change(name, *copy, dims_);
  }
  for (auto& [id, load] : loads_) load->journal.push_back(batch);
}

void ScanIndex::Put(std::string_view collection, IndexRow row) {
  // This and the functions below apply a batch of a single change; changes that must become
  // visible together belong in one Changes.
  Changes changes;
  changes.Put(collection, std::move(row));
  Apply(std::move(changes));
}

void ScanIndex::RemoveKeys(std::string_view collection, const std::vector<int64_t>& keys) {
  Changes changes;
  changes.RemoveKeys(collection, keys);
  Apply(std::move(changes));
}

void ScanIndex::RemoveWhere(std::string_view collection, std::string_view kind,
                            const std::optional<std::string>& doc_id,
                            const std::optional<std::string>& workspace_id) {
  Changes changes;
  changes.RemoveWhere(collection, kind, doc_id, workspace_id);
  Apply(std::move(changes));
}

void ScanIndex::SetWorkspace(std::string_view collection, const std::vector<int64_t>& keys,
                             const std::string& workspace_id) {
  Changes changes;
  changes.SetWorkspace(collection, keys, workspace_id);
  Apply(std::move(changes));
}

void ScanIndex::SetCurrentSet(std::string_view collection, std::string_view doc_id, int64_t set) {
  Changes changes;
  changes.SetCurrentSet(collection, doc_id, set);
  Apply(std::move(changes));
}

void ScanIndex::Drop(std::string_view collection) {
  Changes changes;
  changes.Drop(collection);
  Apply(std::move(changes));
}

void ScanIndex::Clear() {
  std::unique_lock<std::shared_mutex> g(mu_);
  copies_.clear();
  // FinishLoad returns false for the loads dropped here.
  loads_.clear();
}

// Returns nullopt when the collection is not loaded, and an empty list when nothing can match.
// Each candidate carries bounds on its distance, 1 - q.v for unit vectors; the list has at most
// limit entries and is in no particular order.
std::optional<std::vector<Candidate>> ScanIndex::Candidates(
    std::string_view collection, const std::vector<float>& query, int k, std::string_view kind,
    const std::vector<std::string>& workspaces, size_t limit) const {
  // Copied and normalized before taking the lock, which keeps the time under it short.
  std::vector<float> q = query;
  const bool direction = static_cast<int>(q.size()) == dims_ && Normalize(q.data(), q.size());

  std::shared_lock<std::shared_mutex> g(mu_);
  const CollectionCopy* copy = Find(collection);
  if (!copy) return std::nullopt;
  std::vector<Candidate> out;
  std::optional<uint32_t> kind_id = copy->Lookup(kind);
  // The test of k also protects the heap below, whose top is read as soon as it holds k entries.
  if (!direction || !kind_id || k <= 0) return out;

  // Allowed workspaces as a table over the interned ids.
  std::vector<uint8_t> allowed;
  bool filtered = false;
  for (const std::string& w : workspaces) {
    // Empty names are ignored, so a list of nothing else does not filter. An unknown name does
    // switch the filter on, and then allows no row by itself.
    if (w.empty()) continue;
    if (!filtered) allowed.assign(copy->names.size(), 0);
    filtered = true;
    if (auto id = copy->Lookup(w)) allowed[*id] = 1;
  }

  // `bound` is the k-th lowest upper bound seen so far: no row whose lower bound lies above it
  // can be among the k nearest. Rows are kept while their lower bound is within it, and the
  // kept ones are thinned whenever they outgrow a few times what is returned.
  std::priority_queue<float> uppers;  // the k lowest, the highest of them on top
  float bound = INFINITY;
  // At least 256 entries: a limit of 10 gives 256, a limit of 100 gives 400.
  size_t thin_at = std::max<size_t>(limit, 64) * 4;
  auto thin = [&] {
    std::erase_if(out, [&](const Candidate& c) { return c.lower > bound; });
    // When many rows survive, the threshold doubles, so that thinning does not run again after
    // every few rows.
    thin_at = std::max(thin_at, out.size() * 2);
  };
  // The query in integer form: a row's estimate is exact integer arithmetic on both codes, and
  // its margin adds the query's error to the row's: for unit q and v with |q - sq qc| <= eq and
  // |v - sv c| <= ev, |q.v - sq sv (qc.c)| <= ev + eq + eq ev.
  const QueryCodes qc = QuantizeQuery(q.data(), q.size());
  if (!(qc.scale > 0)) return out;
  const DotRowsFn dot = DotRowsKernel();
  const size_t n = copy->keys.size();
  const int8_t* codes = reinterpret_cast<const int8_t*>(copy->codes.data());
  const float* scales = copy->scales.data();
  const float* errors = copy->errors.data();
  const uint32_t* kinds = copy->kinds.data();
  const uint32_t* ws = copy->workspaces.data();
  const uint32_t* docs = copy->docs.data();
  const int64_t* sets = copy->sets.data();
  const int64_t* current = copy->current.data();
  const uint32_t kind_of_rows = *kind_id;
  // Splits the margin into a part fixed for the query and a factor for the row's error. With a row
  // error of 0.02 and a query error of 0.0002 it is 0.02 * 1.0002 + 0.0002 + 0.0001 = 0.020304.
  const float query_margin = qc.error + kSlack;
  const float row_factor = 1 + qc.error;
  // Rows are taken a block at a time: the ones that pass the filters, then their sums at once.
  constexpr size_t kBlock = 256;
  uint32_t rows[kBlock];
  int32_t sums[kBlock];
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t end = std::min(n, start + kBlock);
    size_t m = 0;
    for (size_t i = start; i < end; ++i) {
      // A row counts when it has the wanted kind, usable codes, its document's current set and an
      // allowed workspace.
      const bool usable = kinds[i] == kind_of_rows && scales[i] > 0 &&
                          sets[i] == current[docs[i]] && (!filtered || allowed[ws[i]]);
      // Written every time but kept only if m advances, which avoids a hard-to-predict branch. m
      // never exceeds the rows seen in the block, so the write stays inside the array.
      rows[m] = static_cast<uint32_t>(i);
      m += usable ? 1 : 0;
    }
    dot(qc.codes.data(), codes, static_cast<size_t>(dims_), rows, m, sums);
    for (size_t r = 0; r < m; ++r) {
      const uint32_t i = rows[r];
      // With scales 0.002 and 0.00001 and a sum of 40,000,000 the product is 0.8 and the estimated
      // distance 0.2; a margin of 0.02 then gives bounds of 0.18 and 0.22.
      const float estimate = 1.0f - scales[i] * (qc.scale * static_cast<float>(sums[r]));
      const float margin = errors[i] * row_factor + query_margin;
      const float lower = estimate - margin;
      // The bound only falls, so a row dropped here could not have qualified later.
      if (lower > bound) continue;
      const float upper = estimate + margin;
      if (static_cast<int>(uppers.size()) < k) {
        uppers.push(upper);
        if (static_cast<int>(uppers.size()) == k) bound = uppers.top();
      } else if (upper < uppers.top()) {
        uppers.pop();
        uppers.push(upper);
        bound = uppers.top();
      }
      out.push_back(Candidate{copy->keys[i], lower, upper});
      if (out.size() >= thin_at) thin();
    }
  }
  // Once more with the final bound, which is lower than the one many early rows were kept under.
  thin();
  if (out.size() > limit) {
    // The sum of the bounds is twice the estimate, so it orders rows by estimated distance. The
    // cut to limit goes by that estimate and no longer by the bounds.
    auto mid = [](const Candidate& c) { return c.lower + c.upper; };
    // Moves the smallest ones to the front without sorting them, which is all the cut needs.
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(),
                     [&](const Candidate& a, const Candidate& b) { return mid(a) < mid(b); });
    out.resize(limit);
  }
  return out;
}

}  // namespace tallowfen::vector::internal
