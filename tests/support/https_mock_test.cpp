// The shared HTTPS mock itself: scripted replies in order, the request record, handshake counts.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "https_mock.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;

// The outcome of one transfer. A failed transfer still carries whatever arrived before it broke
// off, and status stays 0 when no status line came.
struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves both the body and the header callback. libcurl treats a return value other than size * n
// as a write error and aborts the transfer. The data has no terminating null, so its length must
// be passed on.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request on `curl` (reused, so its connection is kept between calls).
Fetched fetch(CURL* curl, const std::string& url, const std::string& ca, const char* method = "GET",
              const std::string* body = nullptr, curl_slist* headers = nullptr, long timeout_ms = 5000) {
  Fetched f;
  // Clears the options of the previous call (method, body, header list, timeout) but keeps the
  // handle's open connections. The single handshake expected for seven requests below depends on
  // that.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());  // else the system store
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (body) {
    // libcurl keeps this pointer without copying the text, so the caller's string must live until
    // curl_easy_perform returns. The explicit size spares libcurl a strlen, which would stop at a
    // null byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  // Called for the status line and for each header line, so `headers` ends up as the raw header
  // block in order.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
  f.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  return f;
}

class Mock : public HttpsMockTest {
 protected:
  void SetUp() override {
    HttpsMockTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked again here. GoogleTest still runs TearDown afterwards, which is why `curl` may be
    // null there.
    if (HasFatalFailure() || IsSkipped()) return;
    curl = curl_easy_init();
  }
  void TearDown() override {
    if (curl) curl_easy_cleanup(curl);
  }
  CURL* curl = nullptr;
};

TEST_F(Mock, RepliesInOrderRepeatingTheLastAndRecordsEachRequest) {
  mock->on("GET", "/p", {{.status = 200, .headers = {{"X-One", "1"}}, .body = "first"},
                         {.status = 503, .body = "second"}});
  mock->on("*", "/any", {.status = 201, .body = "whatever the method"});
  mock->on("GET", "/p?only=this", {.status = 202, .body = "exact query"});
  const std::string base = mock->base_url();

  // A repeated key, an escaped slash and a plus sign make the raw and decoded forms differ:
  // a=%2F+x stays as it is in `query` but becomes "/ x" in `query_items`.
  auto a = fetch(curl, base + "/p?b=2&a=%2F+x&b=1", ca_file);
  ASSERT_EQ(a.rc, CURLE_OK) << curl_easy_strerror(a.rc);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "first");
  EXPECT_NE(a.headers.find("X-One: 1"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    auto b = fetch(curl, base + "/p", ca_file);
    EXPECT_EQ(b.status, 503);
    EXPECT_EQ(b.body, "second");
  }
  std::string payload = R"({"k":"v"})";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-Trace: t1");
  auto c = fetch(curl, base + "/any", ca_file, "POST", &payload, headers);
  curl_slist_free_all(headers);
  EXPECT_EQ(c.status, 201);
  auto d = fetch(curl, base + "/nowhere", ca_file, "DELETE");
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body, "unscripted DELETE /nowhere");

  EXPECT_EQ(fetch(curl, base + "/p?only=this", ca_file).body, "exact query");
  // Not the exact query scripted above, so it falls back to the plain /p script. That one used up
  // "first" on the opening fetch and now repeats "second".
  EXPECT_EQ(fetch(curl, base + "/p?only=this&more", ca_file).body, "second");

  auto seen = mock->requests();
  // One first fetch, two from the loop, the POST, the DELETE and two with an `only` query: 1 + 2 +
  // 1 + 1 + 2 = 7. The POST is therefore at index 3 and the DELETE at index 4.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/p?b=2&a=%2F+x&b=1");
  EXPECT_EQ(seen[0].path, "/p");
  EXPECT_EQ(seen[0].query, "b=2&a=%2F+x&b=1");
  EXPECT_EQ(seen[0].query_items, (HeaderList{{"b", "2"}, {"a", "/ x"}, {"b", "1"}}));
  EXPECT_EQ(seen[0].header("HOST"), "127.0.0.1:" + std::to_string(mock->port()));
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, payload);
  EXPECT_EQ(seen[3].header("content-type"), "application/json");
  // Headers in the order sent: ours as given.
  std::vector<std::string> names;
  // libcurl adds headers of its own, such as Host, so only the two given here are compared.
  for (const auto& [name, value] : seen[3].headers) {
    if (name == "Content-Type" || name == "X-Trace") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Trace"}));
  EXPECT_FALSE(seen[3].header("X-Absent"));
  EXPECT_EQ(seen[4].method, "DELETE");
  // One reused connection carried them all.
  for (const auto& r : seen) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(mock->handshakes(), 1u);

  mock->clear();
  EXPECT_TRUE(mock->requests().empty());
  // The count drops to 0 although the client's connection is still open.
  EXPECT_EQ(mock->handshakes(), 0u);
  EXPECT_EQ(fetch(curl, base + "/p", ca_file).body, "unscripted GET /p");  // scripts gone too
}

TEST_F(Mock, DelaysHoldTheStatusLineOrTheBody) {
  mock->on("GET", "/slow", {.status = 200, .body = "late", .delay = 1500ms});
  mock->on("GET", "/slow-body", {.status = 200, .body = "late body", .body_delay = 1500ms});
  for (const char* path : {"/slow", "/slow-body"}) {
    // The 500 ms limit falls well inside the 1500 ms delay, while the default of 5000 ms leaves
    // ample room. For /slow-body the headers arrive in time, yet the transfer still times out
    // waiting for the body.
    auto early = fetch(curl, mock->base_url() + path, ca_file, "GET", nullptr, nullptr, 500);
    EXPECT_EQ(early.rc, CURLE_OPERATION_TIMEDOUT) << path;
    auto patient = fetch(curl, mock->base_url() + path, ca_file);
    EXPECT_EQ(patient.rc, CURLE_OK) << path;
  }
  // Recorded on arrival, the timed-out ones included.
  EXPECT_EQ(mock->requests().size(), 4u);
}

TEST_F(Mock, CountsHandshakesOnEachHostNameAndRefusedOnes) {
  mock->on("GET", "/", {.body = "hello"});
  auto other = start_mock();
  other->on("GET", "/", {.body = "other"});
  EXPECT_EQ(fetch(curl, mock->base_url("localhost") + "/", ca_file).body, "hello");
  // The same handle, but another port, so the open connection cannot serve it and each server
  // counts one handshake.
  EXPECT_EQ(fetch(curl, other->base_url() + "/", ca_file).body, "other");
  EXPECT_EQ(mock->handshakes(), 1u);
  EXPECT_EQ(other->handshakes(), 1u);

  // A client that does not trust the certificate's CA gives up during the handshake.
  CURL* fresh = curl_easy_init();
  // A new handle has no connection to reuse, so a handshake must take place.
  auto refused = fetch(fresh, mock->base_url() + "/", "");  // the system store
  curl_easy_cleanup(fresh);
  EXPECT_NE(refused.rc, CURLE_OK);
  EXPECT_TRUE(mock->wait_failed_handshakes(1));
  EXPECT_EQ(mock->failed_handshakes(), 1u);
  // Still only the first fetch: the refused client never got far enough to send a request.
  EXPECT_EQ(mock->requests().size(), 1u);
}

}  // namespace
}  // namespace vellumdock::testing
