// Account scoping of references made through the record API.
#pragma once

#include "base/error.h"

namespace tallowfen::framework {
class App;
namespace store {
class Record;
class Store;
}  // namespace store
}  // namespace tallowfen::framework

namespace tallowfen::app {

// The reply text of a refused reference.
inline constexpr std::string_view kForeignReferenceMessage =
    "The referenced record belongs to another account.";

// Checks, for a record about to be created (`is_new`) or updated, every relation field that is
// set (or, on update, changed): when the record belongs to an account (its `account` relation to
// "accounts"; an account record belongs to itself) and the referenced record belongs to an
// account too, both must be the same account. A referenced record without an account is a system
// record and may be referenced; a collection without an `account` field is not scoped; a
// reference that does not resolve is left to the record's validation. The fields come from the
// schema, so new collections and fields are covered as they appear. A refusal is 400
// kForeignReferenceMessage with the field in the data
// ({"<field>": {"code": "validation_invalid_account", "message": ...}}).
base::Status CheckReferencesStayInAccount(framework::store::Store& store,
                                          const framework::store::Record& record, bool is_new);

// Binds the check above to the create and update requests of every collection of `app`'s record
// API, and refuses (400 "The account of a record cannot be changed.") an update that changes an
// account-scoped record's `account` unless a superuser makes it: a client cannot move a record
// out of its account, nor clear it (the update rules' `@request.body.account = null` also
// admits an empty text).
void SetupAccountScopeHooks(framework::App& app);

}  // namespace tallowfen::app
