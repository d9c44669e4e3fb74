// Interoperability with a real client: libcurl's multipart uploads (with its Expect handshake)
// and downloads.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testing/test_server.h"

namespace tallowfen::framework::http {
namespace {

// libcurl may deliver a reply in several pieces, none of them NUL-terminated, so each is appended
// by length. Returning anything but the full byte count makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(CurlTest, LargeMultipartUploadAndRangedDownload) {
  constexpr size_t kSize = 50 << 20;
  // 52,428,800 times 'z' and then "end", so the last bytes show whether the whole file arrived.
  auto blob = std::make_shared<const std::string>(std::string(kSize, 'z') + "end");
  Router r;
  // The route's limit of 60 MiB leaves room for the 50 MiB file and the multipart framing around
  // it.
  r.POST("/upload", [](Event& e) -> base::Status {
     auto files = e.FormFiles("file");
     auto data = e.BodyData();
     if (!data) return base::Fail(data.error());
     if (files.size() != 1) return base::Fail(NewBadRequestError("no file"));
     return e.JSON(200, {{"name", files[0].filename},
                         {"size", files[0].size},
                         {"tail", std::string(files[0].bytes().substr(files[0].size - 3))},
                         {"title", (*data)->at("title")}});
   }).SetBodyLimit(60 << 20);
  r.POST("/small", [](Event& e) { return e.NoContent(); });
  r.GET("/blob", [blob](Event& e) { return e.ServeContent("blob.bin", {}, blob); });
  TestServer server(r);
  ASSERT_TRUE(server.ok());

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string reply;
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "title");
  curl_mime_data(part, "big one", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "big.bin");
  curl_mime_type(part, "application/octet-stream");
  curl_mime_data(part, blob->data(), blob->size());
  std::string url = server.url() + "/upload";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The handle only borrows the mime tree, which therefore has to outlive both uploads.
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // CURLE_OK means only that the exchange completed. An HTTP error status counts as success here,
  // so the status is checked separately.
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  // libcurl writes the response code through a pointer to long; a narrower type would be overrun.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200) << reply;
  auto body = nlohmann::json::parse(reply, nullptr, false);
  EXPECT_EQ(body["name"], "big.bin");
  EXPECT_EQ(body["size"], kSize + 3);
  EXPECT_EQ(body["tail"], "end");
  EXPECT_EQ(body["title"], "big one");

  // The same upload to a route with the default limit is refused before the body is sent.
  reply.clear();
  url = server.url() + "/small";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 413);
  curl_mime_free(mime);

  // A ranged download.
  curl_easy_reset(curl);
  reply.clear();
  url = server.url() + "/blob";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Offsets start at 0, so 52428799 is the last 'z'. The open-ended range returns it and "end",
  // four bytes in all.
  curl_easy_setopt(curl, CURLOPT_RANGE, "52428799-");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 206);
  EXPECT_EQ(reply, "zend");
  curl_easy_cleanup(curl);
}

}  // namespace
}  // namespace tallowfen::framework::http
