// The record hooks of "llm_providers": a provider's cached service follows its record.
#pragma once

#include "app/registry.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::app {

// Binds, for the collection "llm_providers":
//  - create and update requests of the record API (an update when it sends "config" or
//    "provider_type"): refused with 400 and a field error of "config" when config.url is not an
//    http or https URL, when an OpenAI-compatible provider has no URL, or when it has no API key
//    while its URL is not on this machine (a loopback address); an update's "config" is laid
//    over the stored one first: the keys it gives replace the stored values (null removes one),
//    the keys it leaves out (such as the API key a form cannot show) keep theirs;
//  - create and update execution: a "config" not sealed yet is sealed with the app's encryption
//    key right before the row is written (so credentials are encrypted at rest, whoever saves
//    the record); a failure to seal fails the save;
//  - after update success: when the settings a service is built from changed (type, config,
//    default agent or embedding model), the factory drops the provider's cached service, so the
//    next use builds it from the stored record; a change of name or flags keeps it;
//  - delete execution: the factory drops the provider's cached service.
// The factory is looked up in `registry` ("llm_service_factory") at each event; when it is not
// available the error "LLM service factory not available" is logged and the change goes on.
// Nothing else here refuses a change; server code saving a record directly is not checked.
// `registry` must outlive `app`'s hooks.
void SetupLLMProviderHooks(framework::App& app, const ServiceRegistry& registry);

}  // namespace tallowfen::app
