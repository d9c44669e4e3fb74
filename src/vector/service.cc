/*
 * Maps an account id to its collection's name.
 */
#include "vector/service.h"

namespace tallowfen::vector {

// An empty id would give "_chunks"; the store's methods reject it first.
std::string CollectionName(std::string_view account_id) {
  return std::string(account_id) + "_chunks";
}

}  // namespace tallowfen::vector
