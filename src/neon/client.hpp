#pragma once
// The Neon management API client: the one way the program talks to the API. A small value built
// from one API key; every operation is one HTTPS exchange (one per page for the listings) that
// carries the key as a bearer token, is timed and logged, and has its status turned into a
// NeonApiError and its JSON answer read into the records of neon/types.hpp.
//
//   neon::client::NeonClient client(api_key);             // the public API, system trust store
//   auto op = client.list_branches(neon_project_id);
//   auto branches = co_await std::move(op);               // ApiResult<std::vector<NeonApiBranch>>
//   if (!branches) return std::unexpected(commands::neon::api_err(std::move(branches.error())));
//
// Blocking: the operations are coroutines; each exchange runs on the runtime's blocking pool
// (runtime::run_blocking), so no runtime worker waits for the network. A paged listing runs all
// its pages in one such call; when its caller stops waiting, the call ends before its next page.
// Every exchange is bounded by a total time-out of 15 s, from connecting until the body has been
// read. The requests of one operation run one after another; the client must outlive the
// operations it started (a call left running holds a copy). Copies share one connection pool
// (idle curl handles behind a mutex held only to take or return one); nothing is retried or
// cached and no lock is held across an await.
//
// Failures, as their display texts (NeonApiError::display):
//   401, 403            "neon api: unauthorized (check your API key)"  (body not read)
//   404                 "neon api: resource not found"                 (body kept for scoped_project_id)
//   429                 "neon api: rate limited"                       (body not read)
//   500-599             "neon api: server error (503)"                 (body not read)
//   other statuses      "neon api: 418 I'm a teapot: <body>"  ("<unknown status code>" without a
//                       standard reason phrase)
//   2xx, bad body       "neon api: malformed response — error decoding response body"
//   not answered        "neon api: error sending request for url (<url>)", "neon api: error
//                       following redirect for url (<url>)"; a key that is no valid header value
//                       "neon api: builder error", nothing sent
// A failure without an answer writes no log record; every answer writes one (log_api_call).
//
// The key goes only to the base address's host: redirects are followed to https only, and the
// Authorization header is not sent to another host. The key is never logged, nor part of a URL
// or an error text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "codec/codec.hpp"
#include "neon/types.hpp"

namespace vellumdock::neon::client {

using types::AuthDetailsResponse;
using types::NeonApiBranch;
using types::NeonApiOrg;
using types::NeonApiProject;
using types::ResolvedBranchCredentials;

class NeonApiError {
 public:
  struct Unauthorized {};
  struct NotFound {
    std::string body;  // the 404 answer's body as text; for scoped_project_id, never shown
  };
  struct RateLimited {};
  struct Server {
    std::uint16_t status = 0;
  };
  struct Transport {
    std::string message;  // the HTTP layer's description of a failure to build or send
  };
  struct Malformed {
    std::string message;  // why a successful answer could not be used
  };
  struct Other {
    std::string message;  // any other answer, a bad URL, or a caller's failure in this form
  };

  // Same order as Variant.
  enum class Kind : std::uint8_t { Unauthorized, NotFound, RateLimited, Server, Transport, Malformed, Other };
  using Variant = std::variant<Unauthorized, NotFound, RateLimited, Server, Transport, Malformed, Other>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, NeonApiError>)
  NeonApiError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from every variant

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const noexcept { return value_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }
  std::string display() const;
  // Server and Transport: the failures that end a project discovery wherever they occur.
  bool is_fatal() const noexcept { return kind() == Kind::Server || kind() == Kind::Transport; }
  // For a NotFound whose body is a JSON object with a string "message" holding
  // subject_project_id:"<id>": that id (the first such, possibly empty). Else none.
  std::optional<std::string> scoped_project_id() const;

 private:
  Variant value_;
};

template <class T>
using ApiResult = std::expected<T, NeonApiError>;
template <class T>
using ApiTask = boost::asio::awaitable<ApiResult<T>>;

enum class Method : std::uint8_t { Get, Post, Delete };
std::string_view method_name(Method method);  // "GET", "POST", "DELETE"

// One prepared request: the URL with its query, and for a POST a JSON body.
struct Request {
  Method method = Method::Get;
  boost::urls::url url;
  std::optional<std::string> json_body;
};

// A server other than the public API, with the CA file that signed its certificate (empty: the
// system trust store). Only the tests build clients this way.
struct Endpoint {
  std::string base_url;  // "https://127.0.0.1:4443/api/v2"
  std::string ca_file;
};

class NeonClient {
 public:
  // The public API ("https://console.neon.tech/api/v2") over the system trust store.
  explicit NeonClient(std::string api_key);
  // Another server: the tests' mock.
  NeonClient(std::string api_key, Endpoint endpoint);

  const std::string& base_url() const { return base_url_; }

  // base_url followed by `path` (which starts with "/" and holds its ids already encoded, see
  // path_segment), parsed. Other "bad url: <parser's text>" when it does not parse.
  ApiResult<boost::urls::url> url(std::string_view path) const;

  // The common request path: Authorization and Accept headers, one log record per answer, the
  // status mapped, a 2xx body read as T.
  template <class T>
  ApiTask<T> send_json(Request request) const;

  // ── Operations ──
  ApiTask<AuthDetailsResponse> auth_details() const;                       // GET /auth
  ApiTask<std::vector<NeonApiOrg>> list_organizations() const;             // GET /users/me/organizations
  // GET /projects, paged; query limit=100, then org_id when given, then cursor.
  ApiTask<std::vector<NeonApiProject>> list_projects(std::optional<std::string> org_id) const;
  // The personal listing and each organisation's; only Server and Transport failures fail it.
  ApiTask<std::vector<NeonApiProject>> fan_out_projects() const;
  // Every project the key may see, chosen by the key's kind (org, user, project-scoped, other).
  ApiTask<std::vector<NeonApiProject>> list_all_projects() const;
  ApiTask<NeonApiProject> get_project(std::string neon_project_id) const;  // GET /projects/{}
  // GET /projects/{}/branches, paged; query limit=100, then cursor.
  ApiTask<std::vector<NeonApiBranch>> list_branches(std::string neon_project_id) const;
  // POST /projects/{}/branches with {"branch":{"name":..,"parent_id":..},"endpoints":[{"type":"read_write"}]}.
  ApiTask<NeonApiBranch> create_branch(std::string neon_project_id, std::string name,
                                       std::optional<std::string> parent_id) const;
  // DELETE /projects/{}/branches/{}: Authorization only, a 2xx body is not read.
  ApiTask<void> delete_branch(std::string neon_project_id, std::string branch_id) const;
  // GET /projects/{}/connection_uri?branch_id=..&database_name=..&role_name=..&pooled=false.
  ApiTask<std::string> connection_uri(std::string neon_project_id, std::string branch_id, std::string database_name,
                                      std::string role_name) const;

  struct Http;  // the shared connection pool and TLS settings

 private:
  enum class Body : std::uint8_t { Read, Skip };
  // One exchange on the blocking pool: the 2xx body (empty with Body::Skip), or the mapped failure.
  ApiTask<std::string> exchange(Request request, Body body) const;
  // The same exchange on the calling thread, which it blocks; for code already on the blocking pool.
  ApiResult<std::string> exchange_blocking(const Request& request, Body body) const;
  // exchange_blocking with the 2xx body read as T.
  template <class T>
  ApiResult<T> read_blocking(const Request& request) const;
  // GET `path` page by page (query limit=100, then org_id when given, then cursor), gathering
  // each page's `items`, in one blocking call (defined where the listings are).
  template <class Page, class Item>
  ApiTask<std::vector<Item>> paged(std::string path, std::optional<std::string> org_id,
                                   std::vector<Item> Page::*items) const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<Http> http_;
};

// One percent-encoded path segment: an id never reaches another segment ("a/../b" is
// "a%2F..%2Fb"; "." and ".." are "%2E" and "%2E%2E").
std::string path_segment(std::string_view id);
// Appends one application/x-www-form-urlencoded member to the URL's query.
void add_query(boost::urls::url& url, std::string_view name, std::string_view value);

// The per-answer record: target "neon::api", message "neon api", fields method, path (no query),
// status and duration_ms in that order; warn from status 400, info below.
void log_api_call(Method method, std::string_view path, std::uint16_t status, std::uint64_t duration_ms);

// A branch's connection URI split into credentials; port 5432 and sslMode "require" when not
// given. Malformed "connection uri: <parser's text>", "connection uri missing host",
// "connection uri missing password", "connection uri missing database".
ApiResult<ResolvedBranchCredentials> parse_postgres_uri(std::string_view uri);

namespace detail {
// A 2xx body read as T, or the failure as it came.
template <class T>
ApiResult<T> decode_body(ApiResult<std::string> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  auto decoded = codec::from_json_text<T>(*body);
  if (!decoded) return std::unexpected(NeonApiError::Malformed{"error decoding response body"});
  return std::move(*decoded);
}
}  // namespace detail

template <class T>
ApiResult<T> NeonClient::read_blocking(const Request& request) const {
  return detail::decode_body<T>(exchange_blocking(request, Body::Read));
}

template <class T>
ApiTask<T> NeonClient::send_json(Request request) const {
  auto op = exchange(std::move(request), Body::Read);
  ApiResult<std::string> body = co_await std::move(op);
  co_return detail::decode_body<T>(std::move(body));
}

}  // namespace vellumdock::neon::client
