// How the store-backed parts of the language-model layer reach the record store: through a
// getter, because they are built before the framework opens its store (and the store may be
// reopened by a later bootstrap).
#pragma once

#include <functional>

namespace tallowfen::framework::store {
class Store;
}

namespace tallowfen::llm {

// The current record store, or nullptr while none is open.
using StoreSource = std::function<framework::store::Store*()>;

}  // namespace tallowfen::llm
