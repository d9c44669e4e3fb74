/*
 * Refuses record API creates and updates that would tie a record of one account to a record of
 * another. Both hooks run the check before `next()`, so a refused request goes no further down the
 * chain. ScopeOf answers for the record itself and for each record it references, so both sides of
 * the comparison follow the same rule.
 */
#include "app/hooks_account_scope.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/http/api_error.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::app {

namespace store = framework::store;
using framework::api::RecordRequestEvent;

namespace {

constexpr std::string_view kAccountsName = "accounts";
constexpr std::string_view kAccountField = "account";

// The `account` field of `c` when it is a relation to the accounts collection.
const store::Field* AccountField(store::Store& s, const store::Collection& c) {
  // The name alone does not make a collection scoped: a text field called `account`, or a relation
  // to some other collection, gives null here.
  const store::Field* f = c.FieldByName(kAccountField);
  if (!f || f->type != store::FieldType::kRelation) return nullptr;
  auto target = s.FindCollection(f->collection_id);
  if (!target || (*target)->name != kAccountsName) return nullptr;
  return f;
}

// Whether records of `c` belong to an account, and which one `r` belongs to.
bool ScopeOf(store::Store& s, const store::Collection& c, const store::Record& r,
             std::string& account) {
  if (c.name == kAccountsName) {
    account = r.Id();
    return true;
  }
  if (!AccountField(s, c)) return false;
  // The result can be true with an empty `account`: the collection is scoped but this record has
  // no account yet. Callers therefore test for the empty text as well.
  account = r.GetString(kAccountField);
  return true;
}

base::Error Refusal(std::string_view field, std::string_view message, std::string_view code) {
  nlohmann::json data = {{std::string(field), {{"code", code}, {"message", message}}}};
  return framework::http::NewBadRequestError(message, std::move(data));
}

}  // namespace

base::Status CheckReferencesStayInAccount(store::Store& s, const store::Record& record,
                                          bool is_new) {
  const store::Collection& c = record.collection();
  std::string account;
  if (!ScopeOf(s, c, record, account) || account.empty()) return base::Ok();
  const store::Field* own = AccountField(s, c);
  // A record that changes account is checked against the new one in every field.
  const bool all = is_new || (own && record.Changed(own->name));
  for (const store::Field& f : c.fields) {
    // The record's own account relation is skipped by address, so `own` has to point into
    // `c.fields` for this test to work.
    if (f.type != store::FieldType::kRelation || &f == own) continue;
    if (!all && !record.Changed(f.name)) continue;
    auto target = s.FindCollection(f.collection_id);
    if (!target) continue;
    std::vector<std::string> ids = f.IsMultiple()
                                       ? record.GetStringList(f.name)
                                       : std::vector<std::string>{record.GetString(f.name)};
    for (const std::string& id : ids) {
      if (id.empty()) continue;
      auto other = s.FindRecordById((*target)->name, id);
      if (!other) continue;
      std::string other_account;
      if (!ScopeOf(s, **target, *other, other_account) || other_account.empty()) continue;
      // The first mismatch ends the check. For a record of account A whose list names records of
      // A, A and B, the first two pass and the third is refused.
      if (other_account == account) continue;
      log::Warn()
          .Str("collection", c.name)
          .Str("field", f.name)
          .Str("reference", id)
          .Msg("Refused a reference to a record of another account");
      return base::Fail(Refusal(f.name, kForeignReferenceMessage, "validation_invalid_account"));
    }
  }
  return base::Ok();
}

void SetupAccountScopeHooks(framework::App& app) {
  app.OnRecordCreateRequest().Bind(
      [](RecordRequestEvent& e, const store::Next& next) -> base::Status {
        if (auto st = CheckReferencesStayInAccount(*e.store, *e.record, true); !st) return st;
        return next();
      });
  app.OnRecordUpdateRequest().Bind(
      [](RecordRequestEvent& e, const store::Next& next) -> base::Status {
        const store::Field* own = AccountField(*e.store, *e.collection);
        // A superuser gets past this test but not past the check below: moving a record from A to
        // B makes every relation count as changed, so a workspace left in A is still refused.
        if (own && !e.superuser && e.record->Changed(own->name)) {
          return base::Fail(Refusal(own->name, "The account of a record cannot be changed.",
                                    "validation_account_change"));
        }
        if (auto st = CheckReferencesStayInAccount(*e.store, *e.record, false); !st) return st;
        return next();
      });
}

}  // namespace tallowfen::app
