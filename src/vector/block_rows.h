// The rows of a block of codes as one blob (vq_vec_code_block_rows): what a load of the
// in-process copy needs of each row the block holds codes of (its key, slot, workspace,
// document, kind, set, scale and error bound), so that a load reads the blocks alone. The texts
// are written once a block and named by number in its rows. A block's blob is made again from
// the table of codes whenever its rows change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowfen::vector::internal {

struct BlockRow {
  int64_t key = 0;
  int64_t slot = 0;
  std::string workspace_id;
  std::string doc_id;
  std::string kind;
  int64_t set = 0;
  float scale = 0;
  float error = 0;
  bool operator==(const BlockRow&) const = default;
};

std::string EncodeBlockRows(const std::vector<BlockRow>& rows);

// A decoded blob: its rows point into `texts`, which point into the blob.
struct BlockRowsView {
  struct Row {
    int64_t key = 0;
    int64_t slot = 0;
    uint32_t workspace_id = 0, doc_id = 0, kind = 0;  // into texts
    int64_t set = 0;
    float scale = 0;
    float error = 0;
  };
  std::vector<std::string_view> texts;
  std::vector<Row> rows;
};
// nullopt when the blob is not one EncodeBlockRows wrote.
std::optional<BlockRowsView> DecodeBlockRows(std::string_view blob);
std::optional<std::vector<BlockRow>> BlockRowsOf(std::string_view blob);

}  // namespace tallowfen::vector::internal
