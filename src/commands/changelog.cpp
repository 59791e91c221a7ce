// The changelog command.
#include "commands/changelog.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "runtime/task.hpp"

namespace vellumdock::commands::changelog {

namespace {

// Guards the value behind process_source, which may be replaced while another thread is copying it
// for a download.
std::mutex source_mutex;
// Built on the first call, with the defaults of ChangelogSource. The returned reference carries no
// lock, so a caller must hold source_mutex for as long as it uses it.
ChangelogSource& process_source() {
  static ChangelogSource source;
  return source;
}

// libcurl calls this for each received chunk, which is not null-terminated, so the length comes
// from size * count. Returning a different number would make libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

void set_changelog_source(ChangelogSource source) {
  std::lock_guard lock(source_mutex);
  process_source() = std::move(source);
}

std::expected<Changelog, std::string> download_changelog(const ChangelogSource& source) {
  static std::once_flag init;
  // Concurrent first downloads wait here until one of them has finished the process-wide set-up
  // that easy handles depend on.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("builder error"));
  CURL* c = curl.get();
  std::string body;
  // `built` chains the options: after the first refusal the remaining calls are skipped and no
  // request is sent.
  bool built = curl_easy_setopt(c, CURLOPT_URL, source.url.c_str()) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  built = built && curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  if (built && !source.ca_file.empty()) built = curl_easy_setopt(c, CURLOPT_CAINFO, source.ca_file.c_str()) == CURLE_OK;
  if (!built) return std::unexpected(std::string("builder error"));

  const CURLcode rc = curl_easy_perform(c);
  // An HTTP error status is not a curl failure, because CURLOPT_FAILONERROR is not set: the page
  // of a 404 goes on to the parser.
  if (rc != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    switch (rc) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_OUT_OF_MEMORY: return std::unexpected(std::string("builder error"));
      case CURLE_TOO_MANY_REDIRECTS: return std::unexpected(std::string("error following redirect"));
      default: break;
    }
    // An answer had begun when a status arrived: the failure lies in its body.
    if (status != 0) return std::unexpected(std::string("request or response body error"));
    return std::unexpected(fmt::format("error sending request for url ({})", source.url));
  }
  auto parsed = codec::from_json_text<Changelog>(body);
  if (!parsed) return std::unexpected(std::string("error decoding response body"));
  return std::move(*parsed);
}

boost::asio::awaitable<std::expected<Changelog, std::string>> fetch_changelog() {
  ChangelogSource source;
  {
    std::lock_guard lock(source_mutex);
    // Copied under the lock, which ends with this block, so it is not held while the download
    // runs.
    source = process_source();
  }
  auto op = runtime::run_blocking([source = std::move(source)] { return download_changelog(source); });
  co_return co_await std::move(op);
}

}  // namespace vellumdock::commands::changelog

namespace vellumdock::commands {

std::vector<app::Command> changelog_commands() {
  return {
      app::async_command("fetch_changelog", changelog::fetch_changelog),
  };
}

}  // namespace vellumdock::commands
