#include "fuzz/driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

// Called by AddressSanitizer and UndefinedBehaviorSanitizer just before they end the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace vellumdock::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr auto hang_limit = std::chrono::seconds(10);

// What the signal handler needs, prepared before each input so it only has to write.
struct Current {
  const char* data = nullptr;
  std::size_t size = 0;
  char crash_path[4096] = {};
  char hang_path[4096] = {};
};
Current current;
std::atomic<std::uint64_t> started{0};  // inputs begun; the watchdog sees it stand still
fs::path crash_dir = ".";

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void keep_input(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < current.size) {
    const ssize_t n = ::write(fd, current.data + done, current.size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char note[] = "\nfuzz: the input is kept in ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, path, std::strlen(path));
  (void)!::write(2, "\n", 1);
}

void on_death() {
  if (current.data != nullptr) keep_input(current.crash_path);
  current.data = nullptr;
}

void on_signal(int sig) {
  on_death();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_handlers() {
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(on_death);
}

void set_current(std::string_view input) {
  const std::string hash = std::to_string(fnv1a(input));
  const std::string crash = (crash_dir / ("crash-" + hash)).string();
  const std::string hang = (crash_dir / ("hang-" + hash)).string();
  std::snprintf(current.crash_path, sizeof current.crash_path, "%s", crash.c_str());
  std::snprintf(current.hang_path, sizeof current.hang_path, "%s", hang.c_str());
  current.data = input.data();
  current.size = input.size();
  started.fetch_add(1, std::memory_order_release);
}

void run_one(const FuzzTarget& target, std::string_view input) {
  set_current(input);
  target.one(input);
  current.data = nullptr;
}

// Ends the process when one input runs past the limit, keeping it as a hang.
void start_watchdog() {
  std::thread([] {
    std::uint64_t seen = started.load();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const std::uint64_t now_started = started.load(std::memory_order_acquire);
      if (now_started != seen || current.data == nullptr) {
        seen = now_started;
        since = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - since > hang_limit) {
        keep_input(current.hang_path);
        const char note[] = "fuzz: one input ran longer than 10 s\n";
        (void)!::write(2, note, sizeof note - 1);
        ::_exit(70);
      }
    }
  }).detach();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Files under `dir`, its "regressions" folder first, each list in name order.
std::vector<std::string> read_corpus(const fs::path& dir) {
  std::vector<fs::path> first, rest;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    const bool regression = e.path().parent_path().filename() == "regressions";
    (regression ? first : rest).push_back(e.path());
  }
  std::sort(first.begin(), first.end());
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> out;
  for (const auto& p : first) out.push_back(read_file(p));
  for (const auto& p : rest) out.push_back(read_file(p));
  return out;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& tokens) : rng_(seed), tokens_(tokens) {}

  std::string mutate(const std::vector<std::string>& pool) {
    std::string s = pool[pick(pool.size())];
    const int edits = 1 + static_cast<int>(rng_() % 6);
    for (int i = 0; i < edits; ++i) edit(s, pool);
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  void edit(std::string& s, const std::vector<std::string>& pool) {
    const std::size_t at = pick(s.size() + 1);
    switch (rng_() % 11) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng_());
        break;
      case 1:
        if (!s.empty()) {
          const std::size_t i = pick(s.size());
          s[i] = static_cast<char>(s[i] ^ (1u << (rng_() % 8)));
        }
        break;
      case 2: s.insert(at, 1, static_cast<char>(rng_())); break;
      case 3: s.resize(at); break;  // cut short
      case 4: {                     // a range removed
        const std::size_t n = 1 + pick(16);
        if (at < s.size()) s.erase(at, n);
        break;
      }
      case 5: {  // a range repeated
        if (s.empty()) break;
        const std::size_t from = pick(s.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(64, s.size() - from));
        const std::string piece = s.substr(from, n);
        for (std::size_t k = 1 + pick(8); k > 0; --k) s.insert(at, piece);
        break;
      }
      case 6:
      case 7:
        if (!tokens_.empty()) s.insert(at, tokens_[pick(tokens_.size())]);
        break;
      case 8: {  // spliced with another input
        const std::string& other = pool[pick(pool.size())];
        const std::size_t from = pick(other.size() + 1);
        s = s.substr(0, at) + other.substr(from);
        break;
      }
      case 9: {  // a byte that often starts or sizes something
        static constexpr char special[] = {'\0', '\n', '\r', '"', '\'', '\\', '`', ';', '$', '{', '[', '\xff',
                                           '\x80', '\xc0', '\xdd', '\xdf', '\xdb', '\xcf', '\xd3', '\x7f'};
        s.insert(at, 1, special[pick(sizeof special)]);
        break;
      }
      default: {  // a multi-byte sequence: valid, overlong, cut or a surrogate
        static constexpr std::string_view seqs[] = {"\xc3\xa9", "\xef\xbc\xb3", "\xc0\xaf", "\xe2\x80", "\xed\xa0\x80",
                                                    "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xc2\xa0", "\xef\xbb\xbf"};
        s.insert(at, seqs[pick(std::size(seqs))]);
      }
    }
    if (s.size() > max_size) s.resize(max_size);
  }

  static constexpr std::size_t max_size = 1 << 16;
  std::mt19937_64 rng_;
  const std::vector<std::string>& tokens_;
};

int usage(const FuzzTarget& target) {
  std::cerr << "usage: fuzz_" << target.name
            << " --seconds N [--seed N] [--corpus DIR]... [--crash-dir DIR] | FILE... | --write-seeds DIR\n";
  return 2;
}

}  // namespace

void broken(const char* rule, const char* file, int line, std::string_view detail) {
  std::cerr << file << ":" << line << ": broken: " << rule << "\n" << detail << "\n";
  std::abort();
}

int run(const FuzzTarget& target, int argc, char** argv) {
  double seconds = -1;
  std::uint64_t seed = 20261227;
  std::vector<fs::path> corpus_dirs;
  std::vector<fs::path> files;
  std::optional<fs::path> seeds_out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--seed" && has_value) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--corpus" && has_value) {
      corpus_dirs.emplace_back(argv[++i]);
    } else if (a == "--crash-dir" && has_value) {
      crash_dir = argv[++i];
    } else if (a == "--write-seeds" && has_value) {
      seeds_out = argv[++i];
    } else if (a.starts_with("--")) {
      return usage(target);
    } else {
      files.emplace_back(a);
    }
  }
  install_handlers();

  if (seeds_out) {
    fs::create_directories(*seeds_out);
    int n = 0;
    for (const auto& s : target.seeds()) std::ofstream(*seeds_out / ("seed-" + std::to_string(n++)), std::ios::binary) << s;
    return 0;
  }
  if (!files.empty()) {
    for (const auto& f : files) {
      const std::string input = read_file(f);
      run_one(target, input);
    }
    return 0;
  }
  if (seconds < 0) return usage(target);

  start_watchdog();
  std::vector<std::string> pool = target.seeds();
  for (const auto& dir : corpus_dirs) {
    for (auto& s : read_corpus(dir)) pool.push_back(std::move(s));
  }
  if (pool.empty()) pool.emplace_back();
  for (const auto& s : pool) run_one(target, s);

  Mutator mutator(seed, target.tokens);
  const std::size_t grown_limit = pool.size() + 2048;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = pool.size();
  while (std::chrono::steady_clock::now() < deadline) {
    std::string input = mutator.mutate(pool);
    run_one(target, input);
    ++runs;
    // Without coverage feedback, every 64th input joins the pool so that mutations drift further.
    if (runs % 64 == 0 && pool.size() < grown_limit) pool.push_back(std::move(input));
  }
  std::cout << "fuzz_" << target.name << ": " << runs << " inputs in " << seconds << " s (seed " << seed
            << "), none crashed" << std::endl;
  return 0;
}

}  // namespace vellumdock::fuzz
