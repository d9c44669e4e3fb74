// Record ids inside item texts: the pack's scanner and the shared one, the rewrite of ids to
// "<<ref>>" placeholders on export and of placeholders to new ids on install. Every id found is
// 15 characters of [a-z0-9]; the export rewrite leaves no mapped id behind (an id whose
// occurrence overlaps one replaced before it is gone with it); for texts without angle brackets,
// every placeholder in the exported text is one the rewrite wrote, and installing with the
// inverse map gives back the text.
#include "fuzz/fuzz.h"
#include "ids/ids.h"
#include "pack/refs.h"

TALLOWFEN_FUZZ_TARGET(pack_refs) {
  using namespace tallowfen;
  using namespace tallowfen::pack;
  auto found = ScanText("agent:src", data);
  for (const auto& o : found) {
    bool shaped = o.id.size() == 15;
    for (char c : o.id) shaped = shaped && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    FUZZ_CHECK(shaped, "scanned id {} is not a record id", fuzz::Printable(o.id));
  }
  (void)ids::ScanText("agent:src", data);
  (void)HasUnresolvedRawIDs(data);
  (void)FindUnresolvedRefs(data);

  ReferenceMap refs;
  InstallationMap installed;
  for (size_t i = 0; i < found.size(); ++i) {
    std::string ref = "r" + std::to_string(i);
    refs[found[i].id] = ref;
    installed[ref] = found[i].id;
  }
  std::string exported = ReplaceIDsInContent(data, refs);
  for (const auto& [id, ref] : refs) {
    FUZZ_CHECK(exported.find(id) == std::string::npos || data.find('<') != std::string_view::npos,
               "id {} left in the exported text {}", id, fuzz::Printable(exported));
  }
  if (data.find('<') != std::string_view::npos || data.find('>') != std::string_view::npos) return;
  auto placeholders = FindUnresolvedRefs(exported);
  for (const std::string& name : placeholders) {
    FUZZ_CHECK(installed.contains(name), "placeholder {} in {} was never written", name,
               fuzz::Printable(exported));
  }
  std::string back = ApplyRefMap(exported, installed);
  FUZZ_CHECK(back == data, "export then install changes {} into {}", fuzz::Printable(data),
             fuzz::Printable(back));
}
