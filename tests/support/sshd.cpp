/*
 * Runs a private sshd as a child process, with its configuration, keys and log in a temporary
 * directory of its own. start() rewrites the given configuration line by line, forks the server
 * and polls until it is up, going round again with another port if the chosen one was taken. The
 * log file is the channel through which start() learns how the server fared, and log() rereads it
 * on each call. The object owns both process and directory, so early returns from start() clean up
 * through the destructor.
 */
#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"

namespace vellumdock::testing {

namespace fs = std::filesystem;

// The exit status is dropped and standard error is not captured, so a failing command shows only
// as empty or partial output.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

namespace {
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

std::unique_ptr<Sshd> Sshd::start(const std::string& config_path, bool new_host_key, std::string& error,
                                   const std::string& extra_keys, std::uint16_t port,
                                   const std::string& extra_config) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Sshd> s(new Sshd);
  char tmpl[] = "/tmp/vd-sshd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error = "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = tmpl;
  ::chmod(tmpl, 0755);
  // A free port can be taken before sshd binds it: with none asked for, try another. Only our
  // own server's word that it listens counts (another one may answer on a port we failed to bind).
  for (int attempt = 0;; ++attempt) {
    s->port_ = port != 0 ? port : closed_port();
    std::ifstream in(config_path);
    std::ostringstream config;
    std::string host_key;
    for (std::string line; std::getline(in, line);) {
      // Lines match only with this exact spelling at the very start and one space after the
      // keyword; anything else is copied through unchanged.
      if (line.rfind("Port ", 0) == 0) {
        config << "Port " << s->port_ << "\n";
      } else if (line.rfind("PidFile ", 0) == 0) {
        config << "PidFile " << s->dir_ << "/sshd.pid\n";
      } else if (line.rfind("AuthorizedKeysFile ", 0) == 0 && !extra_keys.empty()) {
        // The configured key file is only read. Its keys and the extra ones are merged into a
        // copy, and the configuration points there instead.
        const std::string own = s->dir_ + "/authorized_keys";
        std::ifstream keys(line.substr(19));
        std::ostringstream all;
        all << keys.rdbuf() << extra_keys << "\n";
        std::ofstream(own) << all.str();
        config << "AuthorizedKeysFile " << own << "\n";
      } else if (line.rfind("HostKey ", 0) == 0) {
        host_key = line.substr(8);
        if (new_host_key) {
          host_key = s->dir_ + "/hostkey";
          // A retry finds the key made by the first attempt and keeps it; ssh-keygen would
          // otherwise ask before overwriting the file.
          if (!fs::exists(host_key)) run_command("ssh-keygen -q -t ed25519 -N '' -C vellum-other -f " + host_key);
        }
        config << "HostKey " << host_key << "\n";
      } else {
        config << line << "\n";
      }
    }
    // For most keywords sshd keeps the first value it reads, so these lines add settings rather
    // than override earlier ones.
    config << extra_config;
    const std::string conf = s->dir_ + "/sshd_config";
    std::ofstream(conf) << config.str();
    s->fingerprint_ = run_command("ssh-keygen -l -E sha256 -f " + host_key + ".pub | awk '{print $2}'");
    const std::string log = s->dir_ + "/sshd.log";
    // With -D sshd stays in the foreground, so this pid is the server itself and can be waited
    // for. With -e it logs to standard error, which goes to the log file, emptied on each attempt.
    const pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    s->pid_ = pid;
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(s->port_) + ".";
    // 400 rounds of 25 ms give the server about ten seconds.
    for (int i = 0; i < 400; ++i) {
      if (s->log().find(listening) != std::string::npos && accepts(s->port_)) return s;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The child has been reaped, so its pid may be reused and kill() must not signal it.
        s->pid_ = -1;
        // Leaves only the polling loop. With pid_ at -1 the check below is passed over and the
        // next attempt draws a new port, up to nine starts in all.
        if (port == 0 && attempt < 8 && s->log().find("Address already in use") != std::string::npos) break;
        error = "sshd exited: " + s->log();
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (s->pid_ > 0) {
      // The log must be read before returning, since destroying `s` kills the server and deletes
      // the directory.
      error = "sshd did not listen: " + s->log();
      return nullptr;
    }
  }
}

std::string Sshd::log() const {
  std::ifstream in(dir_ + "/sshd.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Sshd::kill() {
  // Makes a repeated call harmless, and keeps -1 away from ::kill, where it would address every
  // process the test may signal.
  if (pid_ <= 0) return;
  // The listener and every session child: sshd's children share its process group only when
  // started that way, so kill the children by their parent id first.
  run_command("pkill -KILL -P " + std::to_string(pid_));
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Sshd::~Sshd() {
  // The server must be gone before its directory is removed. The error code keeps a failed removal
  // from throwing out of the destructor.
  kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace vellumdock::testing
