#include "framework/store/ids.h"

#include <crypt.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tallowfen::framework::store {

namespace {

void ReadRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
}

// Random bytes of the kernel's generator, read a page at a time per thread instead of one call
// per id. The page is wiped in a forked child (the fill level with it, so the child reads its
// own), and every byte handed out is cleared.
class RandomPool {
 public:
  static constexpr size_t kPage = 4096;
  RandomPool() {
    void* p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    if (madvise(p, kPage, MADV_WIPEONFORK) != 0) {
      munmap(p, kPage);
      return;
    }
    page_ = static_cast<Page*>(p);
  }
  ~RandomPool() {
    if (page_) munmap(page_, kPage);
    page_ = nullptr;  // a late caller on this thread reads the kernel's generator directly
  }
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  void Fill(unsigned char* buf, size_t n) {
    if (!page_) {
      ReadRandom(buf, n);
      return;
    }
    while (n > 0) {
      if (page_->left == 0) {
        ReadRandom(page_->bytes, sizeof(page_->bytes));
        page_->left = sizeof(page_->bytes);
      }
      const size_t take = std::min(n, page_->left);
      unsigned char* from = page_->bytes + (sizeof(page_->bytes) - page_->left);
      std::memcpy(buf, from, take);
      std::memset(from, 0, take);
      page_->left -= take;
      buf += take;
      n -= take;
    }
  }

 private:
  struct Page {
    size_t left;  // unread bytes at the end of `bytes`; 0 after a fork wiped the page
    unsigned char bytes[kPage - sizeof(size_t)];
  };
  static_assert(sizeof(Page) == kPage);
  Page* page_ = nullptr;
};

void FillRandom(unsigned char* buf, size_t n) {
  thread_local RandomPool pool;
  pool.Fill(buf, n);
}

}  // namespace

void FillRandomBytes(unsigned char* buf, size_t n) { FillRandom(buf, n); }

std::string RandomString(size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  const size_t n = alphabet.size();
  // Rejection sampling keeps the distribution uniform.
  const unsigned limit = 256 - (256 % n);
  unsigned char buf[64];
  while (out.size() < length) {
    FillRandom(buf, sizeof(buf));
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % n]);
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string NewRecordId() { return RandomString(15, "abcdefghijklmnopqrstuvwxyz0123456789"); }

base::Result<std::string> GenerateFromPattern(std::string_view p) {
  std::string out;
  size_t i = 0;
  auto bad = [&] { return base::Failf("unsupported autogenerate pattern \"{}\"", p); };
  while (i < p.size()) {
    std::string alphabet;
    if (p[i] == '[') {
      size_t j = i + 1;
      while (j < p.size() && p[j] != ']') {
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          for (int c = p[j]; c <= p[j + 2]; ++c) alphabet.push_back(static_cast<char>(c));
          j += 3;
        } else {
          alphabet.push_back(p[j]);
          ++j;
        }
      }
      if (j >= p.size() || alphabet.empty()) return bad();
      i = j + 1;
    } else if (std::strchr("(){}*+?|.^$\\", p[i])) {
      return bad();
    } else {
      alphabet.push_back(p[i]);
      ++i;
    }
    size_t count = 1;
    if (i < p.size() && p[i] == '{') {
      size_t end = p.find('}', i);
      if (end == std::string_view::npos || end == i + 1) return bad();
      count = 0;
      for (size_t k = i + 1; k < end; ++k) {
        if (p[k] < '0' || p[k] > '9') return bad();
        count = count * 10 + static_cast<size_t>(p[k] - '0');
      }
      if (count > 1000) return bad();
      i = end + 1;
    }
    out += RandomString(count, alphabet);
  }
  if (out.empty()) return bad();
  return out;
}

base::Result<std::string> HashPassword(std::string_view plain, int cost) {
  unsigned char rnd[16];
  FillRandom(rnd, sizeof(rnd));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<char*>(rnd),
                        sizeof(rnd), setting, sizeof(setting))) {
    return base::Fail("failed to make a bcrypt salt");
  }
  std::string pw(plain);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(pw.c_str(), setting, data.get());
  if (!h || h[0] == '*') return base::Fail("failed to hash the password");
  return std::string(h);
}

bool CheckPassword(std::string_view plain, std::string_view hash) {
  if (hash.empty()) return false;
  std::string pw(plain), hs(hash);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(pw.c_str(), hs.c_str(), data.get());
  if (!h || h[0] == '*') return false;
  size_t n = std::strlen(h);
  if (n != hs.size()) return false;
  // Constant-time comparison.
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(h[i] ^ hs[i]);
  return diff == 0;
}

}  // namespace tallowfen::framework::store
