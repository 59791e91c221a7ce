#pragma once
// A scripted HTTPS server on 127.0.0.1 for the tests (tests/support/https_mock.py, a python3
// process of its own), serving with the throw-away certificate of scripts/test-services. Each
// method and path answers with its scripted replies; every request is recorded, with the TLS
// handshakes the server completed and refused.
//
//   class MyClient : public testing::HttpsMockTest {};          // starts `mock` in SetUp
//   TEST_F(MyClient, Lists) {
//     mock->on("GET", "/api/v2/projects", {.status = 200, .body = R"({"projects":[]})"});
//     mock->on("GET", "/pages", {page1, page2});                // in order, the last repeated
//     mock->on("GET", "/pages?org_id=o", {.status = 404});      // this query only
//     auto client = make_client(mock->base_url() + "/api/v2", ca_file);
//     ...
//     auto seen = mock->requests();                            // in arrival order
//     EXPECT_EQ(seen[0].query, "limit=100");
//     EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
//     EXPECT_EQ(mock->handshakes(), 1u);
//   }
//   auto second = start_mock();                                 // another server, same certificate
//
// An unscripted path answers 404 with the body "unscripted METHOD PATH". A request is recorded
// as soon as it has arrived, before its reply's delay. The calls block until the server has
// answered them on its control pipe (a few milliseconds); a server that died makes them throw
// std::runtime_error. The fixture reads VELLUMDOCK_TEST_TLS_CERT, VELLUMDOCK_TEST_TLS_KEY and
// VELLUMDOCK_TEST_TLS_CA through VD_REQUIRE_SETTING: the test is skipped without them, and fails
// under CI.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumdock::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MockReply {
  int status = 200;
  HeaderList headers{};  // sent in order; Content-Length is added unless given (none for 1xx, 204, 304)
  std::string body{};
  std::chrono::milliseconds delay{0};       // before the status line
  std::chrono::milliseconds body_delay{0};  // between the headers and the body
};

struct MockRequest {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoding kept
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", raw
  HeaderList query_items;  // the query decoded, in order
  HeaderList headers;      // in the order sent
  std::string body;
  int connection = 0;  // which TLS connection (1, 2, ...) carried it

  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpsMock {
 public:
  // Starts the server with the certificate and key files; throws std::runtime_error if it
  // does not come up.
  HttpsMock(const std::string& cert_file, const std::string& key_file);
  ~HttpsMock();  // ends the server process
  HttpsMock(const HttpsMock&) = delete;
  HttpsMock& operator=(const HttpsMock&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port>"; the certificate names 127.0.0.1 and localhost.
  std::string base_url(std::string_view host = "127.0.0.1") const;

  // The replies for `method` ("*": any) and `path`, replacing earlier ones. A path without "?"
  // matches any query; "/p?a=1" only that exact query (as sent), and is preferred.
  void on(std::string_view method, std::string_view path, std::vector<MockReply> replies);
  void on(std::string_view method, std::string_view path, MockReply reply);

  std::vector<MockRequest> requests() const;
  std::size_t handshakes() const;         // TLS handshakes completed
  std::size_t failed_handshakes() const;  // connections whose handshake failed
  // A client that gives up on the certificate is done before the server has counted the failed
  // handshake: waits until `n` are counted, at most `limit`; false when they are not.
  bool wait_failed_handshakes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Forgets the scripts, the requests and the counts.
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `mock` before each test; `ca_file` is the CA that signed its certificate.
class HttpsMockTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // One more server with the same certificate (for redirects to another host).
  std::unique_ptr<HttpsMock> start_mock() const;

  std::unique_ptr<HttpsMock> mock;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

}  // namespace vellumdock::testing
