// The keys the metadata tool leaves to the system follow the keys their writers use.
#include <gtest/gtest.h>

#include "extractor/extractor.h"
#include "metadata/metadata.h"
#include "tools/metadata/metadata_tool.h"

namespace tallowfen::tools::metadata {
namespace {

TEST(MetadataReservedKeys, AreTheKeysTheSystemWrites) {
  for (std::string_view key :
       {::tallowfen::metadata::kKeyFileLineCount, ::tallowfen::metadata::kKeyFileCreated,
        ::tallowfen::metadata::kKeyFileUpdated, ::tallowfen::metadata::kKeyCreatedBy,
        ::tallowfen::metadata::kKeyCreatorID, extractor::kKeyContentConvertedAt}) {
    EXPECT_TRUE(IsReservedMetadataKey(key)) << key;
  }
  EXPECT_TRUE(IsReservedMetadataKey(" file_line_count "));
  for (std::string_view key : {"topic", "meta.topic", "file_line_count_copy", "meta.extractor"})
    EXPECT_FALSE(IsReservedMetadataKey(key)) << key;
}

}  // namespace
}  // namespace tallowfen::tools::metadata
