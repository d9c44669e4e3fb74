// The vector store's service interface, as far as the record hooks use it: deleting the vectors
// of a document or workspace, and moving a document's vectors to another workspace. The vector
// store implements it; a caller that holds no vector store passes nullptr.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::vector {

// Restricts a delete by vector ids, or else by metadata ("doc_id", "ws_id"). At least one of
// `ids` and `filter` is given.
struct DeleteRequest {
  std::string vector_kind;  // empty means "chunk"
  std::vector<std::string> ids;
  std::map<std::string, std::string> filter;
  bool wait = false;  // accepted, not acted on
};

struct DeleteResponse {
  std::string operation_id;
  std::string status;  // "completed"
  int64_t time_ms = 0;
};

class VectorService {
 public:
  virtual ~VectorService() = default;
  // Deletes, in the collection "<account id>_chunks", the rows the request names.
  virtual base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view account_id,
                                              const DeleteRequest& request) = 0;
  // Rewrites the workspace of every vector of the document.
  virtual base::Status UpdateDocumentWorkspace(const base::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view document_id,
                                               std::string_view workspace_id) = 0;
};

}  // namespace tallowfen::vector
