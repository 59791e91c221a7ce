// The request path of the Neon client: URLs, the exchange over libcurl, status mapping, the
// per-answer log record and the error texts.
#include "neon/client.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <mutex>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "runtime/task.hpp"
#include "text/utf8.hpp"

namespace vellumdock::neon::client {

namespace {

namespace urls = boost::urls;

constexpr std::string_view public_base_url = "https://console.neon.tech/api/v2";
// Bounds the whole transfer, from connecting through redirects to the end of the body.
constexpr long total_timeout_ms = 15'000;
constexpr long max_redirects = 10;

// The standard reason phrase of a status, if it has one.
std::string_view reason_phrase(std::uint16_t status) {
  // Used only in the text of Other errors, so classified statuses such as 404 or 503 are never
  // looked up from there.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // A status outside the table still gives a readable text: 420 becomes "420 <unknown status
    // code>: ..." in the error.
    default: return "<unknown status code>";
  }
}

// What a header value may hold: visible bytes, blanks and tabs; no CR, LF, NUL or DEL.
bool valid_header_value(std::string_view value) {
  // Read as unsigned so that bytes from 0x80 up pass; as signed chars they could be negative and
  // fail the test against 0x20.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Only the line is folded to lower case, so the prefix must be given in lower case or it can't
// match its capitals.
bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Statuses whose body the mapping uses: 2xx (when wanted), 404 and the unclassified ones.
bool body_used(std::uint16_t status, bool read_2xx) {
  // Has to agree with the status mapping in exchange_blocking. A status refused here has its
  // transfer cut off after the headers, so a mapping that began to use its body would find it
  // empty.
  if (status >= 200 && status <= 299) return read_2xx;
  if (status == 401 || status == 403 || status == 429) return false;
  if (status >= 500 && status <= 599) return false;
  return true;
}

// One transfer's progress, filled by curl's callbacks on the blocking thread.
struct Transfer {
  CURL* curl = nullptr;
  bool read_2xx = true;
  bool location_seen = false;  // in the current response's headers
  bool redirected = false;     // a redirect was taken (or attempted)
  bool answered = false;       // the final response's headers are complete
  bool want_body = false;
  // Stays 0 until the final response's headers are complete.
  std::uint16_t status = 0;
  std::string body;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration elapsed{};
};

// Curl calls this once for each header line of every response in the exchange, interim answers and
// redirects included. The blank line that ends a header block is where the response is judged.
// Returning anything but the line's length makes curl fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A status line opens a new response, so a Location seen in the previous one must not count for
  // it.
  if (line.starts_with("HTTP/")) {
    t.location_seen = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    // Interim responses such as 100 are followed by another one, so they settle nothing.
    if (code >= 100 && code <= 199) return len;
    // A 3xx without a Location, such as 304, has nothing to follow and falls through as the final
    // answer.
    if (code >= 300 && code <= 399 && t.location_seen) {
      t.redirected = true;  // curl follows it, or fails the transfer
      return len;
    }
    t.answered = true;
    // Taken at the end of the headers, so the logged duration includes redirects but not the
    // reading of the body.
    t.elapsed = std::chrono::steady_clock::now() - t.start;
    t.status = static_cast<std::uint16_t>(code < 0 || code > 65535 ? 0 : code);
    t.want_body = body_used(t.status, t.read_2xx);
    // Returning 0 ends the transfer with an error on purpose. The status is already stored by
    // then, so perform still reports an answer, only with body_complete false.
    return t.want_body ? len : 0;  // a body that is not used is not read
  }
  if (starts_with_ci(line, "location:")) t.location_seen = true;
  return len;
}

// Reports the full size even for bytes it drops, because a smaller count would fail the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.answered && t.want_body) t.body.append(data, size * n);
  return size * n;  // bodies of redirects are dropped
}

// What the blocking side hands back.
struct Raw {
  bool answered = false;
  bool redirected = false;
  // True only when curl finished without error. It is false for bodies cut off on purpose too, so
  // it means nothing for statuses whose body is not wanted.
  bool body_complete = false;
  std::uint16_t status = 0;
  std::string body;
  std::uint64_t duration_ms = 0;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

// Idle curl handles, each keeping its connections (and TLS sessions) between requests.
struct NeonClient::Http {
  std::string ca_file;  // empty: the system trust store
  // Guards only the idle list. A handle that was taken belongs to one perform call alone, so
  // transfers run side by side without the lock.
  std::mutex mutex;
  std::vector<CURL*> idle;

  explicit Http(std::string ca) : ca_file(std::move(ca)) {
    // Curl's global setup runs once per process, however many clients are built, and before the
    // first handle is created.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~Http() {
    // Frees only handles that were given back. A running exchange holds a copy of the client, and
    // with it a share of this object, so this can't run beneath a transfer.
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Takes the handle given back last, or makes a new one when none is idle. A call never waits for
  // a handle, so the pool grows with the number of simultaneous calls.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    CURL* c = curl_easy_init();
    if (!c) throw std::bad_alloc();  // building the HTTP client is not a reported failure
    return c;
  }
  void give(CURL* c) {
    std::lock_guard lock(mutex);
    idle.push_back(c);
  }

  // One exchange, blocking. `headers` already holds what the request sends.
  Raw perform(const std::string& url, Method method, const std::optional<std::string>& body, curl_slist* headers,
              bool read_2xx) {
    CURL* c = take();
    // Without the reset a pooled handle would carry over the last request's options: a GET after a
    // DELETE would still be sent as DELETE, and the callback pointers would name a Transfer that
    // is gone.
    curl_easy_reset(c);  // keeps the handle's live connections
    Transfer t;
    t.curl = c;
    t.read_2xx = read_2xx;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect to plain http fails the transfer. on_header has set redirected by then, so the
    // caller reports a redirect error and not a sending error.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
    // Never hand the Authorization header to a host the redirect leads to.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Curl must not use signals for its timeouts here, since transfers run on pool threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_timeout_ms);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    switch (method) {
      case Method::Get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
      case Method::Post:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The size is given explicitly so curl doesn't measure the text up to a NUL. Curl keeps
        // only the pointer to the body, so the string must live until the transfer ends. Without a
        // body, the empty text sends an empty POST; a null pointer would make curl ask its read
        // callback for data.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        break;
      case Method::Delete: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    t.start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    // The caller frees the header list after this returns, so the idle handle must not keep
    // pointing at it.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    // From here another thread may take the handle, so what follows reads only the local Transfer.
    give(c);

    Raw raw;
    raw.answered = t.answered;
    raw.redirected = t.redirected;
    raw.status = t.status;
    raw.body_complete = rc == CURLE_OK;
    raw.body = std::move(t.body);
    raw.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.elapsed).count());
    return raw;
  }
};

// ── NeonApiError ────────────────────────────────────────────────────────────────────────────

std::string NeonApiError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Unauthorized>) {
          return "neon api: unauthorized (check your API key)";
        } else if constexpr (std::is_same_v<V, NotFound>) {
          return "neon api: resource not found";
        } else if constexpr (std::is_same_v<V, RateLimited>) {
          return "neon api: rate limited";
        } else if constexpr (std::is_same_v<V, Server>) {
          return fmt::format("neon api: server error ({})", v.status);
        } else if constexpr (std::is_same_v<V, Malformed>) {
          return fmt::format("neon api: malformed response \u2014 {}", v.message);
        } else {
          return fmt::format("neon api: {}", v.message);  // Transport, Other
        }
      },
      value_);
}

std::optional<std::string> NeonApiError::scoped_project_id() const {
  // Only a 404 carries the body this looks into; every other error gives none.
  const auto* nf = get_if<NotFound>();
  if (!nf) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which fails the object test below
  // like an array or a number would.
  auto doc = nlohmann::json::parse(nf->body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("message");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& message = it->get_ref<const std::string&>();
  // Searched in the decoded message, where the quotes are no longer escaped. A message holding
  // subject_project_id:"abc-1" gives abc-1.
  constexpr std::string_view marker = "subject_project_id:\"";
  auto at = message.find(marker);
  if (at == std::string::npos) return std::nullopt;
  auto begin = at + marker.size();
  auto end = message.find('"', begin);
  // Without the closing quote the id may be cut short, so none is returned.
  if (end == std::string::npos) return std::nullopt;
  return message.substr(begin, end - begin);
}

// ── URLs ────────────────────────────────────────────────────────────────────────────────────

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::string path_segment(std::string_view id) {
  // The encoder leaves dots as they are, and a plain "." or ".." would be a relative path step
  // instead of an id. These two are therefore written out by hand.
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  // A slash is encoded as well, so the id a/b stays one segment, a%2Fb.
  return urls::encode(id, urls::pchars);
}

// Adds one pair after the existing ones. The name q with the value "a b&c" is appended as
// q=a+b%26c, so neither blanks nor separators in a value can split the query.
void add_query(urls::url& url, std::string_view name, std::string_view value) {
  // application/x-www-form-urlencoded: letters, digits and *-._ stay, a blank is "+".
  static constexpr urls::grammar::lut_chars form_chars(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");
  const urls::encoding_opts plus(true);
  std::string query(url.encoded_query());
  if (!query.empty()) query.push_back('&');
  query += urls::encode(name, form_chars, plus);
  query.push_back('=');
  query += urls::encode(value, form_chars, plus);
  // This replaces the whole query, which is why the old text was copied in front of the new pair.
  url.set_encoded_query(query);
}

NeonClient::NeonClient(std::string api_key) : NeonClient(std::move(api_key), Endpoint{std::string(public_base_url), {}}) {}

// The pool is held by a shared pointer, so copies of a client share its idle handles and
// connections.
NeonClient::NeonClient(std::string api_key, Endpoint endpoint)
    : base_url_(std::move(endpoint.base_url)),
      api_key_(std::move(api_key)),
      http_(std::make_shared<Http>(std::move(endpoint.ca_file))) {}

// Joins base and path as plain text. The path must bring its own leading slash and have its ids
// already encoded, for instance by path_segment; text that doesn't parse as a URL becomes an Other
// error.
ApiResult<urls::url> NeonClient::url(std::string_view path) const {
  std::string text = base_url_;
  text += path;
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(NeonApiError::Other{fmt::format("bad url: {}", parsed.error().message())});
  return urls::url(*parsed);
}

// ── The exchange ────────────────────────────────────────────────────────────────────────────

void log_api_call(Method method, std::string_view path, std::uint16_t status, std::uint64_t duration_ms) {
  // Statuses from 400 up are logged as warnings, lower ones as information.
  logging::log(status >= 400 ? logging::Level::Warn : logging::Level::Info, "neon::api", "neon api",
               {{"method", method_name(method)}, {"path", path}, {"status", status}, {"duration_ms", duration_ms}});
}

// Runs one request to its end on the calling thread and turns the outcome into a body or an error.
// The coroutine exchange calls it on the blocking pool, so that the reactor is not held up.
ApiResult<std::string> NeonClient::exchange_blocking(const Request& request, Body body) const {
  // A line break in the key would start a new header line. The error text doesn't repeat the key.
  if (!valid_header_value(api_key_)) return std::unexpected(NeonApiError::Transport{"builder error"});
  // Curl copies each string into the list, so the temporary may go at once. Later appends keep the
  // same head, which is why their results are not stored.
  Slist headers(curl_slist_append(nullptr, ("Authorization: Bearer " + api_key_).c_str()));
  // curl sends "Accept: */*" unless told otherwise; an empty value leaves the header out.
  curl_slist_append(headers.get(), body == Body::Read ? "Accept: application/json" : "Accept:");
  if (request.json_body) curl_slist_append(headers.get(), "Content-Type: application/json");
  // The empty value stops curl from adding "Expect: 100-continue" to larger bodies and waiting for
  // the server's go-ahead.
  curl_slist_append(headers.get(), "Expect:");

  const Method method = request.method;
  const std::string url_text(request.url.buffer());
  Raw raw = http_->perform(url_text, method, request.json_body, headers.get(), body == Body::Read);

  // No final headers arrived, as after a failed connection, a timeout or too many redirects. There
  // is no status then, so no call record is logged either.
  if (!raw.answered) {
    const char* what = raw.redirected ? "error following redirect" : "error sending request";
    return std::unexpected(NeonApiError::Transport{fmt::format("{} for url ({})", what, url_text)});
  }
  // Only the path is logged; the query is left out.
  log_api_call(method, std::string(request.url.encoded_path()), raw.status, raw.duration_ms);
  const std::uint16_t status = raw.status;
  if (status >= 200 && status <= 299) {
    // Must come before the completeness test: on_header cut this transfer off, so its body is
    // never complete although the call succeeded.
    if (body == Body::Skip) return std::string{};
    if (!raw.body_complete) return std::unexpected(NeonApiError::Malformed{"request or response body error"});
    return std::move(raw.body);
  }
  if (status == 401 || status == 403) return std::unexpected(NeonApiError::Unauthorized{});
  if (status == 429) return std::unexpected(NeonApiError::RateLimited{});
  if (status >= 500 && status <= 599) return std::unexpected(NeonApiError::Server{status});
  // An unreadable body counts as empty.
  std::string text = raw.body_complete ? text::lossy_utf8(raw.body) : std::string{};
  // The body travels with the error because scoped_project_id looks for the project id in it.
  if (status == 404) return std::unexpected(NeonApiError::NotFound{std::move(text)});
  return std::unexpected(NeonApiError::Other{fmt::format("{} {}: {}", status, reason_phrase(status), text)});
}

ApiTask<std::string> NeonClient::exchange(Request request, Body body) const {
  // A copy of the client: the call may outlive this one when its caller stops waiting.
  auto call = runtime::run_blocking(
      [client = *this, request = std::move(request), body] { return client.exchange_blocking(request, body); });
  co_return co_await std::move(call);
}

// ── Connection URIs ─────────────────────────────────────────────────────────────────────────

ApiResult<ResolvedBranchCredentials> parse_postgres_uri(std::string_view uri) {
  auto malformed = [](std::string message) { return std::unexpected(NeonApiError::Malformed{std::move(message)}); };
  auto parsed = urls::parse_uri(uri);
  if (!parsed) return malformed(fmt::format("connection uri: {}", parsed.error().message()));
  const urls::url_view& u = *parsed;

  ResolvedBranchCredentials out;
  if (!u.has_authority() || u.encoded_host().empty()) return malformed("connection uri missing host");
  out.host = u.host();
  // An absent or empty port, as in "host:", leaves the field at its initial value.
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Both tests are needed: 70000 overflows 16 bits and sets ec, while text with trailing
    // characters stops before the end.
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
      return malformed("connection uri: invalid port number");
    }
    out.port = port;
  }
  // Percent escapes are decoded first, so p%40ss is read as p@ss. A missing user gives an empty
  // name, whereas a missing password is an error.
  out.user = text::lossy_utf8(std::string(u.user()));
  if (!u.has_password() || u.encoded_password().empty()) return malformed("connection uri missing password");
  out.password = text::lossy_utf8(std::string(u.password()));
  auto segments = u.encoded_segments();
  if (segments.empty() || (*segments.begin()).empty()) return malformed("connection uri missing database");
  // Only the first segment names the database: a path of /main/extra gives main.
  out.database = std::string(*segments.begin());
  // The first sslmode wins, later ones are ignored. "sslmode=" or a bare "sslmode" sets an empty
  // text, which counts as given, so the default below is not applied.
  for (const auto& param : u.params(urls::encoding_opts(true))) {
    if (param.key == "sslmode") {
      out.ssl_mode = param.has_value ? param.value : std::string{};
      break;
    }
  }
  if (!out.ssl_mode) out.ssl_mode = "require";
  return out;
}

}  // namespace vellumdock::neon::client
