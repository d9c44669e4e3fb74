// The vector store's interfaces and their request and result types: one vector collection per
// account (named "<account id>_chunks"), chunk embeddings written with their metadata, removed by
// id, document or workspace, moved between workspaces, and found by cosine similarity.
//
// Every operation fails with an errors::AppError (base::As<errors::AppError>(err) gives its
// code); database and encoding errors are kept as the cause.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::vector {

// The only kind of vector the system writes; an empty kind in a request means this one.
inline constexpr std::string_view kVectorKindChunk = "chunk";
// The only distance in use.
inline constexpr std::string_view kDistanceCosine = "Cosine";
// Metadata keys the system writes and the store reads into its columns.
inline constexpr std::string_view kMetaDocID = "doc_id";
inline constexpr std::string_view kMetaWorkspaceID = "ws_id";
inline constexpr std::string_view kMetaChunkIndex = "chnk_idx";
inline constexpr std::string_view kMetaChunkID = "chnk_id";

// A vector's metadata: key to any JSON value. Kept whole as the vector's payload.
using Metadata = std::map<std::string, nlohmann::json, std::less<>>;
// A metadata filter: key to the text form of the wanted value ("3" matches the number 3).
using Filter = std::map<std::string, std::string, std::less<>>;

// "<account id>_chunks".
std::string CollectionName(std::string_view account_id);

// ---- Collections

struct HnswConfig {
  int m = 0;
  int ef_construct = 0;
  int full_scan_threshold = 0;
  int max_indexing_threads = 0;
  bool on_disk = false;
  int payload_m = 0;
};

struct OptimizerConfig {
  double deleted_threshold = 0;
  int vacuum_min_vector_number = 0;
  int default_segment_number = 0;
  int max_segment_size = 0;
  int memmap_threshold = 0;
  int indexing_threshold = 0;
  int flush_interval_sec = 0;
  int max_optimization_threads = 0;
};

struct WalConfig {
  int wal_capacity_mb = 0;
  int wal_segments_ahead = 0;
};

// Settings of a collection. The sqlite-vec store reads only `name` and `vector_size` (the
// distance is always cosine); the rest is accepted and ignored.
struct CollectionConfig {
  std::string name;
  int vector_size = 0;
  std::string distance;  // "Cosine"
  int replication_factor = 0;
  int write_consistency_factor = 0;
  bool on_disk_payload = false;
  std::optional<HnswConfig> hnsw_config;
  std::optional<OptimizerConfig> optimizer_config;
  std::optional<WalConfig> wal_config;
};

struct CollectionInfo {
  std::string name;
  std::string status;  // "ready", or "unknown" in a listing when the collection cannot be read
  int64_t vectors_count = 0;
  int64_t indexed_vectors_count = 0;
  int64_t points_count = 0;
  int64_t segments_count = 0;
  CollectionConfig config;
  base::Time created_at;  // the time of the call (the registration time is not read back)
  base::Time updated_at;
};

// ---- Writes

struct Vector {
  std::string id;
  std::vector<float> vector;
  Metadata metadata;  // "doc_id" and "ws_id" also fill the row's columns
};

// Vector sets. Every stored vector belongs to a set of its document: 0 unless its upsert named
// another. Searches return only the vectors of a document's current set, which is 0 until
// PublishDocumentSet makes another one current. So a document's vectors can be replaced in
// several short transactions: the new ones are written as a new set (not yet searched), then
// published in one short transaction, which also removes the vectors of its other sets.
struct UpsertRequest {
  std::string vector_kind;  // empty: "chunk"
  std::vector<Vector> vectors;
  bool wait = false;  // accepted; every write is durable when the call returns
  int64_t set = 0;    // the document set the vectors join (see above)
};

struct UpsertResponse {
  std::string operation_id;  // always empty
  std::string status;        // "completed"
  int64_t time = 0;          // duration in whole milliseconds
};

// A delete by vector ids, or else by a filter on "doc_id" and/or "ws_id" (other keys are
// ignored). A request with neither ids nor a supported filter key is refused
// ("invalid_delete_request"): it never removes a whole collection.
struct DeleteRequest {
  std::string vector_kind;  // empty: "chunk"
  std::vector<std::string> ids;
  Filter filter;
  bool wait = false;
};

struct DeleteResponse {
  std::string operation_id;
  std::string status;
  int64_t time = 0;
};

// The publish of a document's vector set (see UpsertRequest::set).
struct PublishRequest {
  int64_t set = 0;
  // Above 0: the number of vectors the set must hold. A set that holds another number (some of
  // its vectors were removed meanwhile) is not published: "incomplete_vector_set".
  int64_t vectors = 0;
  // When given, called inside the publishing transaction (so it reads what every writer has
  // committed): the document's workspace as it stands, or nullopt when the document no longer
  // exists. The set's vectors then move to that workspace; for a document that is gone the set
  // is not published but removed, and the publish fails with "document_not_found".
  std::function<base::Result<std::optional<std::string>>()> document_workspace;
};

// ---- Search

struct SearchRequest {
  // Only vectors of these workspaces (empty entries ignored); none: the whole collection. The
  // workspace condition is part of the nearest-neighbour query, so the k nearest vectors are
  // taken among the allowed workspaces.
  std::vector<std::string> workspace_ids;
  std::string vector_kind;  // empty: "chunk"
  std::vector<float> query_vector;
  int limit = 0;   // results at most; 0 returns none
  int offset = 0;  // nearest candidates skipped first
  // Results scoring below it are dropped (when above 0); applied to the k = limit + offset
  // nearest candidates, which are not replaced.
  float score_threshold = 0;
  // Every key must be in the payload with an equal text form; applied like the threshold.
  Filter filter;
  bool with_payload = false;  // no effect: the payload is always returned
  bool with_vector = false;   // no effect: the vector is never returned
};

struct SearchResult {
  std::string id;             // the vector's id
  float score = 0;            // 1 - d/2 for the cosine distance d, within [0, 1]
  std::vector<float> vector;  // always empty
  Metadata metadata;          // the stored payload
};

struct SearchResponse {
  std::vector<SearchResult> results;  // best first
  int total = 0;                      // number of results
  int64_t time = 0;                   // milliseconds
};

// ---- Interfaces

// The search-only view of the store, for the search service. Thread-safe.
class VectorSearcher {
 public:
  virtual ~VectorSearcher() = default;
  // The stored vectors of the account's collection nearest to the query vector.
  virtual base::Result<SearchResponse> Search(const base::Context& ctx, std::string_view account_id,
                                              const SearchRequest& request) = 0;
};

// The vector store (registry key "vector"). Thread-safe.
class VectorService : public VectorSearcher {
 public:
  // Registers a collection with its vector size (which must be the store's width).
  virtual base::Status CreateCollection(const base::Context& ctx,
                                        const CollectionConfig& config) = 0;
  // Whether the collection is registered (rows alone do not count).
  virtual base::Result<bool> CollectionExists(const base::Context& ctx,
                                              std::string_view collection_name) = 0;
  virtual base::Result<CollectionInfo> GetCollection(const base::Context& ctx,
                                                     std::string_view collection_name) = 0;
  // Every registered collection, by name.
  virtual base::Result<std::vector<CollectionInfo>> ListCollections(const base::Context& ctx) = 0;
  // Not supported: always "not_implemented".
  virtual base::Status UpdateCollection(const base::Context& ctx, std::string_view collection_name,
                                        const CollectionConfig& config) = 0;
  // Removes the registration and every row stored under the name.
  virtual base::Status DeleteCollection(const base::Context& ctx,
                                        std::string_view collection_name) = 0;

  // Writes the vectors in one transaction (all or none); a vector replaces the stored one with
  // the same id.
  virtual base::Result<UpsertResponse> Upsert(const base::Context& ctx, std::string_view account_id,
                                              const UpsertRequest& request) = 0;
  // Deletes, in the account's collection, the vectors the request names.
  virtual base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view account_id,
                                              const DeleteRequest& request) = 0;
  // Moves every vector of the document to the workspace (column and payload "ws_id").
  virtual base::Status UpdateDocumentWorkspace(const base::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view document_id,
                                               std::string_view workspace_id) = 0;
  // Makes `request.set` the document's current set (one short transaction, with the checks of
  // PublishRequest), then removes the vectors of the other sets the document had when it
  // committed, at most a batch of them per transaction (never those of the set current at the
  // time, nor of a set written after the publish). Once it returns, a search sees the
  // document's vectors of that set alone, unless a later publish came in between; a failure to
  // remove the others is logged (they are no longer searched, and the next publish, or the next
  // start-up, removes them).
  virtual base::Status PublishDocumentSet(const base::Context& ctx, std::string_view account_id,
                                          std::string_view document_id,
                                          const PublishRequest& request) = 0;
  // Removes the document's vectors of `set`, a set that was never published (a write that
  // failed or was cancelled), at most a batch of them per transaction; the document's current
  // set is never removed by it.
  virtual base::Status DiscardDocumentSet(const base::Context& ctx, std::string_view account_id,
                                          std::string_view document_id, int64_t set) = 0;
};

}  // namespace tallowfen::vector
