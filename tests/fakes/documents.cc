/*
 * Builds test documents as byte strings: PDFs with an outline and optional password encryption,
 * zip archives, the fixed parts of a docx, and files converted by the pandoc program. PdfWriter
 * hands out object numbers first, fills in the bodies as their contents become known, and joins
 * them with a cross-reference table at the end. The zip functions compress members into Packed
 * records that WriteZip lays out, which lets one record declare a size other than its real one.
 * Compressor setup failures throw, while PandocWrite reports a failed conversion with nullopt.
 */
#include "fakes/documents.h"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/temp_dir.h"

namespace tallowfen::fakes {

namespace {

// ---- PDF ---------------------------------------------------------------------------------------

constexpr unsigned char kPasswordPad[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
// Written as a signed number under /P and hashed as 32 bits into the file key. Both must come from
// this one value, or a reader derives a different key.
constexpr int32_t kPermissions = -44;

// Returns the 16 raw digest bytes, not hex text.
std::string Md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Encrypts and decrypts alike and keeps the length. The key must not be empty, since its size is
// used as a divisor.
std::string Rc4(std::string_view key, std::string_view data) {
  std::array<unsigned char, 256> s;
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xff;
    std::swap(s[i], s[j]);
  }
  std::string out(data);
  int i = 0, j = 0;
  for (char& c : out) {
    i = (i + 1) & 0xff;
    j = (j + s[i]) & 0xff;
    std::swap(s[i], s[j]);
    c = static_cast<char>(c ^ s[(s[i] + s[j]) & 0xff]);
  }
  return out;
}

// Gives exactly 32 bytes: "abc" is followed by the first 29 pad bytes, an empty password becomes
// the whole pad, and a longer one is cut.
std::string Padded(std::string_view password) {
  std::string out(password.substr(0, 32));
  out.append(reinterpret_cast<const char*>(kPasswordPad), 32 - out.size());
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Lowest byte first, so 0x21 in 2 bytes is 21 00. Bits beyond the given width are dropped without
// notice.
std::string LittleEndian(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// Parentheses delimit a PDF string and the backslash escapes, so f(x) becomes f\(x\). Other bytes
// pass unchanged and are read in the font's WinAnsi encoding.
std::string EscapePdfText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Object number n is kept at objects_[n - 1]. A writer is good for one Write() call, because
// objects and pending streams pile up in its members.
class PdfWriter {
 public:
  explicit PdfWriter(const PdfSpec& spec) : spec_(spec) {}

  std::string Write() {
    // 1 catalog, 2 page tree, 3 font, then two objects per page, then the outline.
    objects_.resize(3);
    std::vector<int> page_objects;
    for (size_t p = 0; p < spec_.pages.size(); ++p) {
      // Empty bodies reserve the numbers, since a page names its content object before that is
      // written. The first page gets 4 and 5, the second 6 and 7.
      int page = Add("");
      int content = Add("");
      page_objects.push_back(page);
      // Kept as plain text until the file key exists.
      pending_streams_.push_back({content, ContentStream(spec_.pages[p])});
      Set(page, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
                            "/Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
                            content));
    }
    // Must run before the streams and outline titles are written, because Encrypt passes data
    // through unchanged while key_ is empty. A password that is set but empty still encrypts.
    if (spec_.user_password) SetUpEncryption();
    for (const auto& [num, data] : pending_streams_) {
      // The object's own number goes into its key, and /Length is taken from the encrypted bytes.
      std::string body = Encrypt(num, data);
      Set(num, fmt::format("<< /Length {} >>\nstream\n{}\nendstream", body.size(), body));
    }
    std::string kids;
    for (int p : page_objects) kids += fmt::format("{} 0 R ", p);
    Set(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_objects.size()));
    Set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    std::string outline_ref;
    if (!spec_.outline.empty()) {
      int root = Add("");
      // The root is filled in afterwards, as it needs the numbers of the first and last top-level
      // items.
      auto [first, last, count] = AddItems(spec_.outline, root, page_objects);
      Set(root, fmt::format("<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count {} >>", first,
                            last, count));
      outline_ref = fmt::format(" /Outlines {} 0 R /PageMode /UseOutlines", root);
    }
    Set(1, fmt::format("<< /Type /Catalog /Pages 2 0 R{} >>", outline_ref));
    int encrypt = 0;
    if (spec_.user_password) {
      // This dictionary's own strings stay unencrypted: a reader needs /O and /U before it has a
      // key.
      encrypt = Add(fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P {} >>", Hex(o_),
                                Hex(u_), kPermissions));
    }

    // The four bytes above 127 in the comment line mark the file as binary for tools that guess
    // from its first bytes.
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects_.size(); ++i) {
      // Taken before the object is appended, so it points at its "N 0 obj" line, as the table
      // requires.
      offsets.push_back(out.size());
      out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects_[i]);
    }
    size_t xref = out.size();
    // Entry 0 heads the list of free objects and is counted too: one plain page makes 5 objects
    // and a table of 6 entries.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
    // Each entry must be exactly 20 bytes, which is why a space stands before the newline.
    for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R", objects_.size() + 1);
    // The file key depends on the ID, so an encrypted file has to carry it in the trailer.
    if (encrypt)
      out += fmt::format(" /Encrypt {} 0 R /ID [<{}> <{}>]", encrypt, Hex(id_), Hex(id_));
    out += fmt::format(" >>\nstartxref\n{}\n%%EOF\n", xref);
    return out;
  }

 private:
  // The first and last sibling as object numbers, and the count of items on that level and below.
  struct Span {
    int first, last, count;
  };

  int Add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  // The number must be one of the first three or one returned by Add.
  void Set(int num, std::string body) { objects_[num - 1] = std::move(body); }

  // Starts at 72, 740 and moves down 16 points per line, so the third line sits at 708. Nothing
  // wraps or moves to a new page; text that runs too long leaves the page.
  static std::string ContentStream(const std::vector<std::string>& lines) {
    std::string s = "BT /F1 12 Tf 16 TL 72 740 Td\n";
    for (const std::string& line : lines) s += fmt::format("({}) Tj T*\n", EscapePdfText(line));
    return s + "ET";
  }

  // Calls itself for children. The list must not be empty, because the result reads its front and
  // back; both callers check.
  Span AddItems(const std::vector<PdfOutlineItem>& items, int parent,
                const std::vector<int>& pages) {
    std::vector<int> nums;
    // All siblings get their numbers first, since /Next points at an item not yet written.
    for (size_t i = 0; i < items.size(); ++i) nums.push_back(Add(""));
    int total = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const PdfOutlineItem& item = items[i];
      // Outline pages count from 1; at() throws for 0 or a page past the end.
      int page = pages.at(static_cast<size_t>(item.page - 1));
      // The title is written in hex, so encrypted bytes need no escaping. It is encrypted under
      // the number of the object that holds it.
      std::string d = fmt::format("<< /Title <{}> /Parent {} 0 R /Dest [{} 0 R /XYZ 0 792 0]",
                                  Hex(Encrypt(nums[i], item.title)), parent, page);
      if (i > 0) d += fmt::format(" /Prev {} 0 R", nums[i - 1]);
      if (i + 1 < items.size()) d += fmt::format(" /Next {} 0 R", nums[i + 1]);
      int below = 0;
      if (!item.children.empty()) {
        Span kids = AddItems(item.children, nums[i], pages);
        d +=
            fmt::format(" /First {} 0 R /Last {} 0 R /Count {}", kids.first, kids.last, kids.count);
        below = kids.count;
      }
      Set(nums[i], d + " >>");
      // Adds the item and all its descendants: an item with 3 leaves followed by a single one
      // gives 4 + 1 = 5.
      total += 1 + below;
    }
    return {nums.front(), nums.back(), total};
  }

  // The standard security handler, revision 2.
  void SetUpEncryption() {
    id_ = Md5("tallowfen fixture");
    std::string owner_key = Md5(Padded("owner-secret")).substr(0, 5);
    o_ = Rc4(owner_key, Padded(*spec_.user_password));
    key_ = Md5(Padded(*spec_.user_password) + o_ +
               LittleEndian(static_cast<uint32_t>(kPermissions), 4) + id_)
               .substr(0, 5);
    // A reader tests a password by deriving the key and comparing this encrypted pad with /U.
    u_ = Rc4(key_, std::string(reinterpret_cast<const char*>(kPasswordPad), 32));
  }

  std::string Encrypt(int num, std::string_view data) const {
    if (key_.empty()) return std::string(data);
    // The key is the file key plus 3 bytes of object number and 2 of generation, hashed and cut to
    // 5 + 5 = 10 bytes. Generation 0 matches the "0 obj" in the file.
    std::string object_key = Md5(key_ + LittleEndian(num, 3) + LittleEndian(0, 2)).substr(0, 10);
    return Rc4(object_key, data);
  }

  const PdfSpec& spec_;
  std::vector<std::string> objects_;
  std::vector<std::pair<int, std::string>> pending_streams_;
  std::string id_, o_, u_, key_;
};

// ---- Zip ---------------------------------------------------------------------------------------

class RawDeflate {
 public:
  RawDeflate() {
    // Negative window bits select raw deflate without the zlib header and trailer, which is what a
    // zip member holds.
    if (deflateInit2(&z_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~RawDeflate() { deflateEnd(&z_); }
  // The compressor's state carries over from call to call. Z_FINISH ends the stream, so no call
  // may follow it.
  std::string Feed(std::string_view data, int flush) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    // A completely filled buffer may mean that more output is waiting, so the loop ends only when
    // space is left over.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
};

struct Packed {
  std::string name;
  std::string compressed;
  uint32_t crc = 0;
  // Goes into the headers as it stands and is not checked against the data.
  uint32_t size = 0;
};

Packed Pack(const ZipMember& m) {
  RawDeflate d;
  return {m.name, d.Feed(m.data, Z_FINISH),
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                      static_cast<uInt>(m.data.size()))),
          static_cast<uint32_t>(m.data.size())};
}

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string WriteZip(const std::vector<Packed>& members) {
  std::string out, central;
  for (const Packed& m : members) {
    // The fields that local header and directory entry share. Method 8 is deflate, and the fixed
    // DOS date 0x21 is 1 January 1980, so equal input gives equal bytes.
    std::string common = LittleEndian(20, 2) + LittleEndian(0, 2) + LittleEndian(8, 2) +
                         LittleEndian(0, 2) + LittleEndian(0x21, 2) + LittleEndian(m.crc, 4) +
                         LittleEndian(m.compressed.size(), 4) + LittleEndian(m.size, 4) +
                         LittleEndian(m.name.size(), 2) + LittleEndian(0, 2);
    // Written before the member is appended, while out.size() is still the offset of its local
    // header.
    central += LittleEndian(0x02014b50, 4) + LittleEndian(20, 2) + common + LittleEndian(0, 2) +
               LittleEndian(0, 2) + LittleEndian(0, 2) + LittleEndian(0, 4) +
               LittleEndian(out.size(), 4) + m.name;
    out += LittleEndian(0x04034b50, 4) + common + m.name + m.compressed;
  }
  size_t central_offset = out.size();
  out += central;
  // The member count has 16 bits and the offsets 32 here; there are no zip64 records for larger
  // archives.
  out += LittleEndian(0x06054b50, 4) + LittleEndian(0, 2) + LittleEndian(0, 2) +
         LittleEndian(members.size(), 2) + LittleEndian(members.size(), 2) +
         LittleEndian(central.size(), 4) + LittleEndian(central_offset, 4) + LittleEndian(0, 2);
  return out;
}

}  // namespace

std::string MakePdf(const PdfSpec& spec) { return PdfWriter(spec).Write(); }

std::string MakeZip(const std::vector<ZipMember>& members) {
  std::vector<Packed> packed;
  for (const ZipMember& m : members) packed.push_back(Pack(m));
  return WriteZip(packed);
}

std::string MakeZipBomb(const ZipBomb& bomb) {
  std::vector<Packed> packed;
  for (const ZipMember& m : bomb.members) packed.push_back(Pack(m));
  // After a full flush the compressor starts afresh, so the unit's compressed blocks repeat
  // byte for byte and the content never needs to exist in memory.
  RawDeflate d;
  // The flush also ends the prefix on a byte boundary with no history, so the first unit is
  // compressed like the later ones.
  std::string stream = d.Feed(bomb.prefix, Z_FULL_FLUSH);
  std::string unit = d.Feed(bomb.unit, Z_FULL_FLUSH);
  // Compresses the unit again only to prove that the blocks repeat; the result is dropped, and the
  // compressor is again in its flushed state.
  if (d.Feed(bomb.unit, Z_FULL_FLUSH) != unit) throw std::runtime_error("unit blocks differ");
  stream.reserve(stream.size() + unit.size() * bomb.repeat + 64);
  for (uint64_t i = 0; i < bomb.repeat; ++i) stream += unit;
  // Writes the final block, which the stream needs even when the suffix is empty.
  stream += d.Feed(bomb.suffix, Z_FINISH);
  // The limit applies to the real size, even when another one is declared. A unit of 1 MiB
  // repeated 1000 times is 1,048,576,000 bytes and fits.
  uint64_t real = bomb.prefix.size() + bomb.unit.size() * bomb.repeat + bomb.suffix.size();
  if (real > UINT32_MAX) throw std::runtime_error("bomb too large for a plain zip");
  uLong crc = Crc(bomb.prefix);
  uLong unit_crc = Crc(bomb.unit);
  // Joins checksums from the lengths alone, so the CRC of the whole content is found without
  // building it.
  for (uint64_t i = 0; i < bomb.repeat; ++i)
    crc = crc32_combine(crc, unit_crc, static_cast<z_off_t>(bomb.unit.size()));
  crc = crc32_combine(crc, Crc(bomb.suffix), static_cast<z_off_t>(bomb.suffix.size()));
  // declare_size changes only the size in the headers; the checksum remains that of the real
  // content. This member comes last in the archive.
  packed.push_back({bomb.name, std::move(stream), static_cast<uint32_t>(crc),
                    bomb.declare_size.value_or(static_cast<uint32_t>(real))});
  return WriteZip(packed);
}

// The relationship points at word/document.xml, which is not in the list, so the caller has to add
// it.
std::vector<ZipMember> DocxSkeleton() {
  return {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
       R"(</Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
       R"(</Relationships>)"},
  };
}

// Leaves the body and document elements open: paragraphs follow, then DocxDocumentClose().
std::string DocxDocumentOpen() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
}

std::string DocxDocumentClose() { return "</w:body></w:document>"; }

std::optional<std::string> PandocWrite(std::string_view markdown, std::string_view format,
                                       std::string* error) {
  testing::TempDir dir("tf_pandoc");
  std::string in = dir.Write("in.md", markdown);
  // No output format is passed to pandoc, which picks it from this file extension.
  std::string out = (dir.path() / fmt::format("out.{}", format)).string();
  std::string err = (dir.path() / "err.txt").string();
  // Paths of our own temporary directory and a format from the caller's code: nothing to quote.
  std::string command = fmt::format("pandoc -s -f markdown -o '{}' '{}' 2>'{}'", out, in, err);
  // Nonzero also when the shell cannot find pandoc; the shell's message then goes to the caller
  // through error.
  int status = std::system(command.c_str());
  auto slurp = [](const std::string& path) {
    // Binary mode, because the output may be a zip-based format such as docx.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  if (status != 0) {
    if (error) *error = fmt::format("pandoc exited with {}: {}", status, slurp(err));
    return std::nullopt;
  }
  return slurp(out);
}

}  // namespace tallowfen::fakes
