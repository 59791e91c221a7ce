/*
 * Finds, downloads and installs a newer release of the program. Updater::check fetches a manifest
 * from the configured endpoints, parses it for this platform and compares versions;
 * download_and_install takes the resulting Release, fetches the file, verifies its Ed25519
 * signature and only then replaces the target by a rename. Both begin with supported, which
 * refuses when settings are missing, the target is unknown or a package manager owns the program.
 * Network access goes through the fetcher given to the constructor, and failures come back as
 * error texts.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellumdock::shell::updater {

namespace fs = std::filesystem;

// The same string is looked up under "platforms" in the manifest and put into endpoint addresses,
// so both must use these spellings.
std::string target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view platform) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::unexpected("the update manifest is not a JSON object");
  // A missing key and a value that is not a string both become empty text. The empty checks below
  // thus cover both cases for version, url and signature, while notes and pub_date may stay empty.
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Release r;
  r.version = text(doc, "version");
  // "v1.2.0" is stored as "1.2.0"; a bare "v" becomes empty and is refused below.
  if (r.version.starts_with('v')) r.version.erase(0, 1);
  r.notes = text(doc, "notes");
  r.pub_date = text(doc, "pub_date");
  if (r.version.empty()) return std::unexpected("the update manifest has no version");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::unexpected("the update manifest has no platforms");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected(fmt::format("the update manifest has no entry for {}", platform));
  }
  r.url = text(*entry, "url");
  r.signature = text(*entry, "signature");
  if (r.url.empty() || r.signature.empty()) return std::unexpected("the update manifest entry lacks its url or signature");
  return r;
}

namespace {

// `numbers` runs from the most significant part down. `valid` stays false for text that could not
// be parsed, and compare_versions must look at it first.
struct Version {
  std::vector<unsigned long> numbers;
  std::string pre;  // after '-'
  bool valid = false;
};

// "v1.4.0-rc.1+b7" gives numbers 1, 4, 0 and pre "rc.1". The part after '+' goes first, so a dash
// inside it is not taken for the start of a pre-release.
Version parse_version(std::string_view text) {
  Version v;
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  while (!text.empty()) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The part must be digits to its end. A number too large for unsigned long reports an error
    // and makes the whole version invalid.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return Version{};
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    // A dot with nothing after it, as in "1.2.", is invalid; without this test the loop would end
    // and accept it.
    if (text.empty()) return Version{};
  }
  v.valid = !v.numbers.empty();
  return v;
}

// Lowers only `text`, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string fill_endpoint(std::string url, std::string_view current) {
  auto put = [&](std::string_view key, std::string_view value) {
    // The search resumes behind the inserted value, so a value that contains the key cannot cause
    // an endless loop.
    for (auto at = url.find(key); at != std::string::npos; at = url.find(key, at + value.size())) {
      url.replace(at, key.size(), value);
    }
  };
  put("{{target}}", target());
  put("{{current_version}}", current);
  return url;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  Version x = parse_version(a), y = parse_version(b);
  // Text that cannot be parsed ranks below every valid version, and two such texts count as equal.
  // A manifest with an unreadable version is therefore never offered as an update.
  if (!x.valid || !y.valid) return x.valid == y.valid ? 0 : (x.valid ? 1 : -1);
  std::size_t n = std::max(x.numbers.size(), y.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so "1.2" equals "1.2.0".
    unsigned long p = i < x.numbers.size() ? x.numbers[i] : 0;
    unsigned long q = i < y.numbers.size() ? y.numbers[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.pre == y.pre) return 0;
  // With equal numbers, a version without a pre-release part is the newer one: "1.4.0" beats
  // "1.4.0-rc.1".
  if (x.pre.empty()) return 1;
  if (y.pre.empty()) return -1;
  return x.pre < y.pre ? -1 : 1;
}

// Takes the standard and the URL alphabet, with or without padding. Spaces and line ends are
// accepted only after the text, which lets a key or signature read from a file end in a newline.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected("invalid base64 text");
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::unexpected("invalid base64 text");
    buffer = (buffer << 6) | unsigned(v);
    bits += 6;
    // "TWE=" loses its padding, then 'T' and 'W' give 12 bits: 8 leave as 'M' and 4 remain. 'E'
    // makes 10, 'a' leaves, and the last 2 bits are dropped. Older bits shifted out of `buffer`
    // have already been written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Succeeds only when the signature covers exactly these bytes; every other outcome is an error,
// including a key or signature of the wrong length.
std::expected<void, std::string> verify_signature(std::span<const unsigned char> data, std::string_view signature,
                                                  std::string_view public_key) {
  auto key = base64_decode(public_key);
  if (!key || key->size() != 32) return std::unexpected("the update public key is not a base64 Ed25519 key");
  auto sig = base64_decode(signature);
  if (!sig || sig->size() != 64) return std::unexpected("the update signature is not a base64 Ed25519 signature");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32),
      &EVP_PKEY_free);
  if (!pkey) return std::unexpected("the update public key is not a valid Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing. It also works in one call over the
  // complete data, so the download has to be in memory as a whole.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected("cannot start the signature check");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(), data.data(),
                            data.size());
  // A mismatch gives 0 and other failures may be negative, so the test must be against 1, not for
  // zero.
  if (ok != 1) return std::unexpected("the update signature does not verify");
  return {};
}

namespace {

// What on_data shares with https_fetch. `too_large` records why a transfer was stopped, which
// curl's own code does not tell.
struct Body {
  std::string data;
  std::size_t limit;
  bool too_large = false;
};

// Taking fewer bytes than offered makes curl fail the transfer. The test runs before the append,
// so `data` never grows beyond `limit`; exactly `limit` bytes still pass.
size_t on_data(char* ptr, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (body->data.size() + n > body->limit) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

}  // namespace

std::expected<std::string, std::string> https_fetch(const std::string& url, std::size_t limit,
                                                    const FetchOptions& options) {
  if (!starts_with_nocase(url, "https://")) return std::unexpected(fmt::format("refusing a non-https address: {}", url));
  static std::once_flag init;
  // curl's global set-up must come before the first handle; call_once keeps concurrent first calls
  // from running it twice.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot start an HTTP request");
  Body body{{}, limit};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The address test above sees only the first URL. This keeps a redirect from leaving https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Acts on a length the server announces; on_data counts the bytes that really arrive.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  // Without this, the page sent with a 404 would be returned as a successful download.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for timeouts, which would affect the other threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vellumdock-updater");
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // Tested before the general failure, because a stop by on_data reaches `rc` only as a write
  // error.
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("the download exceeds its limit of {} bytes", limit));
  }
  if (rc != CURLE_OK) return std::unexpected(fmt::format("download failed: {}", curl_easy_strerror(rc)));
  return std::move(body.data);
}

// Names the first manager that claims the program, or nothing when the file may be replaced.
// Environment variables come first, then the path, and the scan of dpkg's lists only after those.
std::optional<std::string> package_manager_of(const fs::path& exe) {
  if (std::getenv("FLATPAK_ID")) return "flatpak";
  if (std::getenv("SNAP")) return "snap";
  std::error_code ec;
  // Resolves symbolic links, so a link elsewhere that points into /nix/store is still recognised.
  // If that fails, the path is used as given.
  fs::path real = fs::weakly_canonical(exe, ec);
  if (ec) real = exe;
  const std::string p = real.string();
  if (p.starts_with("/nix/store/")) return "nix";
  if (p.starts_with("/snap/")) return "snap";
  // dpkg and rpm record every file they install.
  for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info", ec)) {
    if (entry.path().extension() != ".list") continue;
    std::ifstream list(entry.path());
    for (std::string line; std::getline(list, line);) {
      // Each .list file holds one absolute path per line, so the whole line must equal the
      // resolved path.
      if (line == p) return "dpkg";
    }
  }
  // rpm is not queried: its database directory and a place under /usr, outside /usr/local, are
  // enough.
  if (fs::exists("/var/lib/rpm", ec) && (p.starts_with("/usr/") && !p.starts_with("/usr/local/"))) return "rpm";
  if (p.starts_with("/usr/") && !p.starts_with("/usr/local/")) return "system";
  return std::nullopt;
}

fs::path install_target() {
  // Inside an AppImage the running program lies in a temporary mount; APPIMAGE names the file the
  // user started, which is the one to replace.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty path means unknown, and supported turns it into a refusal.
  return ec ? fs::path() : exe;
}

Updater::Updater(UpdaterSettings settings, std::string current_version, fs::path target, Fetcher fetch)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      target_(std::move(target)),
      fetch_(std::move(fetch)) {}

// The cheap tests come first, because package_manager_of may read every dpkg list.
std::expected<void, std::string> Updater::supported() const {
  if (settings_.endpoints.empty() || settings_.public_key.empty()) {
    return std::unexpected("updates are not configured for this build");
  }
  if (target_.empty()) return std::unexpected("updates are not supported: the program file is unknown");
  if (auto manager = package_manager_of(target_)) {
    return std::unexpected(fmt::format("updates are not supported for this installation: it is managed by {}", *manager));
  }
  return {};
}

// Endpoints are tried in order, but only a failed fetch moves on to the next. The first one that
// answers decides the result, even if its manifest is bad. An empty optional means there is
// nothing newer.
std::expected<std::optional<Release>, std::string> Updater::check() const {
  if (auto ok = supported(); !ok) return std::unexpected(ok.error());
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    std::string url = fill_endpoint(endpoint, current_version_);
    auto body = fetch_(url, manifest_limit);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto release = parse_manifest(*body, target());
    if (!release) return std::unexpected(release.error());
    // An equal or older version is no update, so a manifest cannot lead to a downgrade through
    // this method.
    if (compare_versions(release->version, current_version_) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }
  return std::unexpected(last_error.empty() ? "no update endpoint answered" : last_error);
}

std::expected<void, std::string> Updater::download_and_install(const Release& release) const {
  if (auto ok = supported(); !ok) return ok;
  auto bytes = fetch_(release.url, artifact_limit);
  if (!bytes) return std::unexpected(bytes.error());
  auto data = std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  // Must stay ahead of the first write: the fetched bytes reach the disk only after the signature
  // matches the configured key.
  if (auto verified = verify_signature(data, release.signature, settings_.public_key); !verified) return verified;

  // Write beside the target and rename over it, so a failure leaves the old file whole.
  fs::path temp = target_;
  // "/opt/vd/app" gives "/opt/vd/app.update". Being in the same directory keeps both names on one
  // file system, which rename needs.
  temp += ".update";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Pushes buffered data out, so a full disk shows in the stream's state before it is tested.
    // The enclosing block then closes the file before the mode change and the rename.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      return std::unexpected(fmt::format("cannot write {}", temp.string()));
    }
  }
  ::chmod(temp.c_str(), 0755);
  std::error_code ec;
  // Swaps the directory entry in one step. A process already running keeps the old file, and the
  // next start uses the new one.
  fs::rename(temp, target_, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(fmt::format("cannot replace {}: {}", target_.string(), ec.message()));
  }
  return {};
}

}  // namespace vellumdock::shell::updater
