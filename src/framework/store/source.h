// How the parts built before the framework opens its record store reach it: through a getter,
// because the store opens later (and a later bootstrap may reopen it). The language-model layer,
// the agents, the workflows and the MCP client all take one.
#pragma once

#include <functional>

namespace tallowfen::framework::store {

class Store;

// The current record store, or nullptr while none is open.
using StoreSource = std::function<Store*()>;

}  // namespace tallowfen::framework::store
