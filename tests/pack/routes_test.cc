// The replies of pack failures.
#include "pack/routes.h"

#include <gtest/gtest.h>

#include "framework/http/api_error.h"
#include "pack/errors.h"

namespace tallowfen::pack {
namespace {

TEST(WritePackErrorTest, MapsTheFirstAppErrorOfTheChain) {
  // The code decides the status: not found gives 404, forbidden 403, and the other pack errors
  // here 400. The outermost pack error wins over one it wraps, while a plain wrapper is looked
  // through.
  const struct {
    base::Error err;
    int status;
    std::string message;
  } cases[] = {
      {PackError(kCodePackNotFound, "pack not found: p1"), 404, "Pack not found: p1."},
      {PackError(kCodePackNoFile, "pack has no archive file"), 404, "Pack has no archive file."},
      {PackError(kCodeCompositionItemNotFound, "agent a not found"), 404, "Agent a not found."},
      {PackError(kCodeCompositionItemForbidden, "access denied for agent a"), 403,
       "Access denied for agent a."},
      {PackError(kCodeArchiveTooLarge, "archive exceeds maximum allowed size"), 400,
       "Archive exceeds maximum allowed size."},
      // An export failure keeps its own code and message over the cause it wraps.
      {PackError(kCodeExportFailed, "export item w",
                 PackError(kCodeWorkflowValidationFailed, "workflow validation failed")),
       400, "Export item w."},
      {base::Wrap("context", PackError(kCodePackNotFound, "pack not found: p2")), 404,
       "Pack not found: p2."},
      {base::Error("disk on fire"), 500, "Pack operation failed."},
  };
  for (const auto& c : cases) {
    // The reply starts the message with a capital and ends it with a period, so "pack not found:
    // p1" becomes "Pack not found: p1.". An error without a code gets 500 and a general text,
    // which keeps "disk on fire" out of the reply.
    framework::http::ApiError reply = framework::http::ToApiError(WritePackError(c.err));
    EXPECT_EQ(reply.status, c.status) << c.err.Text();
    EXPECT_EQ(reply.message, c.message) << c.err.Text();
  }
}

}  // namespace
}  // namespace tallowfen::pack
