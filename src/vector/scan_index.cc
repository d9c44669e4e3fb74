#include "vector/scan_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <queue>
#include <utility>

#include "vector/kernels.h"

namespace tallowfen::vector::internal {
namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr size_t kHugePage = size_t{2} << 20;

// Scales `v` to unit length; false when it has no direction (zero or not finite).
bool Normalize(float* v, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * v[i];
  if (!(sum > 0) || !std::isfinite(sum)) return false;
  const float inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (size_t i = 0; i < n; ++i) v[i] *= inv;
  return true;
}

}  // namespace

FloatArray::~FloatArray() { Release(); }

FloatArray::FloatArray(FloatArray&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FloatArray& FloatArray::operator=(FloatArray&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void FloatArray::Release() {
  if (data_) munmap(data_, capacity_ * sizeof(float));
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void FloatArray::Resize(size_t n) {
  if (n > capacity_) {
    size_t want = std::max(n, capacity_ * 2) * sizeof(float);
    size_t bytes = (want + kHugePage - 1) / kHugePage * kHugePage;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only
    if (size_) std::memcpy(p, data_, size_ * sizeof(float));
    const size_t size = size_;
    Release();
    data_ = static_cast<float*>(p);
    size_ = size;
    capacity_ = bytes / sizeof(float);
  }
  size_ = n;
}

struct ScanIndex::Copy {
  FloatArray data;  // rows x dims, unit length
  std::vector<int64_t> keys;
  std::vector<uint32_t> workspaces, docs, kinds;  // interned texts
  std::vector<int64_t> sets;
  std::vector<uint8_t> usable;  // 0: no direction, never a candidate
  std::vector<int64_t> current;  // by interned document id: its current set
  std::vector<std::string> envelopes;
  std::unordered_map<int64_t, uint32_t> slots;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids;
  std::vector<std::string> names;

  uint32_t Intern(std::string_view s) {
    auto it = ids.find(s);
    if (it != ids.end()) return it->second;
    auto id = static_cast<uint32_t>(names.size());
    names.emplace_back(s);
    ids.emplace(std::string(s), id);
    current.push_back(0);
    return id;
  }
  std::optional<uint32_t> Lookup(std::string_view s) const {
    auto it = ids.find(s);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }

  void Upsert(IndexRow row, int dims) {
    const bool direction =
        static_cast<int>(row.vector.size()) == dims && Normalize(row.vector.data(), dims);
    if (!direction) row.vector.assign(dims, 0.0f);
    auto it = slots.find(row.key);
    uint32_t slot;
    if (it != slots.end()) {
      slot = it->second;
    } else {
      slot = static_cast<uint32_t>(keys.size());
      keys.push_back(row.key);
      workspaces.push_back(0);
      docs.push_back(0);
      kinds.push_back(0);
      sets.push_back(0);
      usable.push_back(0);
      envelopes.emplace_back();
      data.Resize(data.size() + dims);
      slots.emplace(row.key, slot);
    }
    workspaces[slot] = Intern(row.workspace_id);
    docs[slot] = Intern(row.doc_id);
    kinds[slot] = Intern(row.kind);
    sets[slot] = row.set;
    usable[slot] = direction ? 1 : 0;
    envelopes[slot] = std::move(row.envelope);
    std::copy(row.vector.begin(), row.vector.end(), data.data() + size_t{slot} * dims);
  }

  // Appends a row whose vector is already in place at its slot.
  void AppendInPlace(IndexRow row, int dims) {
    const auto slot = static_cast<uint32_t>(keys.size());
    const bool direction = Normalize(data.data() + size_t{slot} * dims, dims);
    keys.push_back(row.key);
    workspaces.push_back(Intern(row.workspace_id));
    docs.push_back(Intern(row.doc_id));
    kinds.push_back(Intern(row.kind));
    sets.push_back(row.set);
    usable.push_back(direction ? 1 : 0);
    envelopes.push_back(std::move(row.envelope));
    slots[row.key] = slot;
  }

  // Moves the last row into the slot of the removed one.
  void RemoveSlot(uint32_t slot, int dims) {
    const uint32_t last = static_cast<uint32_t>(keys.size() - 1);
    slots.erase(keys[slot]);
    if (slot != last) {
      keys[slot] = keys[last];
      workspaces[slot] = workspaces[last];
      docs[slot] = docs[last];
      kinds[slot] = kinds[last];
      sets[slot] = sets[last];
      usable[slot] = usable[last];
      envelopes[slot] = std::move(envelopes[last]);
      std::memcpy(data.data() + size_t{slot} * dims, data.data() + size_t{last} * dims,
                  dims * sizeof(float));
      slots[keys[slot]] = slot;
    }
    keys.pop_back();
    workspaces.pop_back();
    docs.pop_back();
    kinds.pop_back();
    sets.pop_back();
    usable.pop_back();
    envelopes.pop_back();
    data.Resize(data.size() - dims);
  }

  void Remove(int64_t key, int dims) {
    auto it = slots.find(key);
    if (it != slots.end()) RemoveSlot(it->second, dims);
  }
};

ScanIndex::ScanIndex(int dims) : dims_(dims) {}
ScanIndex::~ScanIndex() = default;

ScanIndex::Copy* ScanIndex::Find(std::string_view collection) const {
  auto it = copies_.find(collection);
  return it == copies_.end() ? nullptr : it->second.get();
}

bool ScanIndex::Loaded(std::string_view collection) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return Find(collection) != nullptr;
}

size_t ScanIndex::Size(std::string_view collection) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  Copy* copy = Find(collection);
  return copy ? copy->keys.size() : 0;
}

void ScanIndex::Install(std::string_view collection, std::vector<IndexRow> rows,
                        FloatArray vectors,
                        const std::vector<std::pair<std::string, int64_t>>& current_sets) {
  auto copy = std::make_unique<Copy>();
  vectors.Resize(rows.size() * dims_);
  copy->data = std::move(vectors);
  for (IndexRow& row : rows) copy->AppendInPlace(std::move(row), dims_);
  for (const auto& [doc, set] : current_sets) copy->current[copy->Intern(doc)] = set;
  std::unique_lock<std::shared_mutex> g(mu_);
  copies_.insert_or_assign(std::string(collection), std::move(copy));
}

void ScanIndex::Put(std::string_view collection, IndexRow row) {
  std::unique_lock<std::shared_mutex> g(mu_);
  for (auto& [name, copy] : copies_) {
    if (name != collection) copy->Remove(row.key, dims_);
  }
  if (Copy* copy = Find(collection)) copy->Upsert(std::move(row), dims_);
}

void ScanIndex::RemoveKeys(std::string_view collection, const std::vector<int64_t>& keys) {
  std::unique_lock<std::shared_mutex> g(mu_);
  Copy* copy = Find(collection);
  if (!copy) return;
  for (int64_t key : keys) copy->Remove(key, dims_);
}

void ScanIndex::RemoveWhere(std::string_view collection, std::string_view kind,
                            const std::optional<std::string>& doc_id,
                            const std::optional<std::string>& workspace_id) {
  std::unique_lock<std::shared_mutex> g(mu_);
  Copy* copy = Find(collection);
  if (!copy) return;
  std::optional<uint32_t> k = copy->Lookup(kind);
  std::optional<uint32_t> d = doc_id ? copy->Lookup(*doc_id) : std::nullopt;
  std::optional<uint32_t> w = workspace_id ? copy->Lookup(*workspace_id) : std::nullopt;
  if (!k || (doc_id && !d) || (workspace_id && !w)) return;
  for (size_t i = copy->keys.size(); i-- > 0;) {
    const auto slot = static_cast<uint32_t>(i);
    if (copy->kinds[slot] != *k) continue;
    if (d && copy->docs[slot] != *d) continue;
    if (w && copy->workspaces[slot] != *w) continue;
    copy->RemoveSlot(slot, dims_);
  }
}

void ScanIndex::SetWorkspace(std::string_view collection,
                             const std::vector<std::pair<int64_t, std::string>>& key_envelopes,
                             const std::string& workspace_id) {
  std::unique_lock<std::shared_mutex> g(mu_);
  Copy* copy = Find(collection);
  if (!copy) return;
  const uint32_t w = copy->Intern(workspace_id);
  for (const auto& [key, envelope] : key_envelopes) {
    auto it = copy->slots.find(key);
    if (it == copy->slots.end()) continue;
    copy->workspaces[it->second] = w;
    copy->envelopes[it->second] = envelope;
  }
}

void ScanIndex::SetCurrentSet(std::string_view collection, std::string_view doc_id, int64_t set) {
  std::unique_lock<std::shared_mutex> g(mu_);
  Copy* copy = Find(collection);
  if (!copy) return;
  copy->current[copy->Intern(doc_id)] = set;
}

void ScanIndex::Drop(std::string_view collection) {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (auto it = copies_.find(collection); it != copies_.end()) copies_.erase(it);
}

void ScanIndex::Clear() {
  std::unique_lock<std::shared_mutex> g(mu_);
  copies_.clear();
}

std::optional<std::vector<Hit>> ScanIndex::Nearest(
    std::string_view collection, const std::vector<float>& query, int k, std::string_view kind,
    const std::vector<std::string>& workspaces) const {
  std::vector<float> q = query;
  const bool direction = static_cast<int>(q.size()) == dims_ && Normalize(q.data(), q.size());

  std::shared_lock<std::shared_mutex> g(mu_);
  const Copy* copy = Find(collection);
  if (!copy) return std::nullopt;
  std::vector<Hit> hits;
  std::optional<uint32_t> kind_id = copy->Lookup(kind);
  if (!direction || !kind_id || k <= 0) return hits;

  // Allowed workspaces as a table over the interned ids.
  std::vector<uint8_t> allowed;
  bool filtered = false;
  for (const std::string& w : workspaces) {
    if (w.empty()) continue;
    if (!filtered) allowed.assign(copy->names.size(), 0);
    filtered = true;
    if (auto id = copy->Lookup(w)) allowed[*id] = 1;
  }

  struct Candidate {
    float distance;
    int64_t key;
    uint32_t slot;
    bool operator<(const Candidate& o) const {
      return distance != o.distance ? distance < o.distance : key < o.key;
    }
  };
  std::priority_queue<Candidate> best;  // the worst kept candidate on top
  const DotFn dot = DotKernel();
  const size_t n = copy->keys.size();
  const float* data = copy->data.data();
  const uint32_t* kinds = copy->kinds.data();
  const uint8_t* usable = copy->usable.data();
  const uint32_t* ws = copy->workspaces.data();
  const uint32_t* docs = copy->docs.data();
  const int64_t* sets = copy->sets.data();
  const int64_t* current = copy->current.data();
  for (size_t i = 0; i < n; ++i) {
    if (kinds[i] != *kind_id || !usable[i] || sets[i] != current[docs[i]]) continue;
    if (filtered && !allowed[ws[i]]) continue;
    Candidate c{1.0f - dot(q.data(), data + i * dims_, dims_), copy->keys[i],
                static_cast<uint32_t>(i)};
    if (static_cast<int>(best.size()) < k) {
      best.push(c);
    } else if (c < best.top()) {
      best.pop();
      best.push(c);
    }
  }
  hits.resize(best.size());
  for (size_t i = best.size(); i-- > 0;) {
    const Candidate& c = best.top();
    hits[i] = Hit{c.key, c.distance, copy->envelopes[c.slot]};
    best.pop();
  }
  return hits;
}

}  // namespace tallowfen::vector::internal
