// The record hooks of `packs` (create and update requests through the record API).
//
// Create: the signed-in user's attribution ("Created by <name or e-mail>") when none is sent,
// status "draft" when none is sent, and, without a slug, a slug from the title that is unique
// in the account ("my-pack", "my-pack-2", ...). Update: the stored attribution is kept, and a
// changed title (ignoring surrounding blanks) gives a new unique slug, the pack itself not
// counted. A slug the client sends must match "^[a-z0-9]+(-[a-z0-9]+)*$" (400 "invalid slug").
// An uploaded pack file must be named "*.qlmr" (400 "pack file must use .qlmr extension") and
// be a readable pack archive (400 with the archive's refusal). Records that the pack service
// saves directly do not pass through these hooks.
#pragma once

namespace tallowfen::framework {
class App;
}

namespace tallowfen::app {

void SetupPackHooks(framework::App& app);

}  // namespace tallowfen::app
