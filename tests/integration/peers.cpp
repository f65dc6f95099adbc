// peers.cpp: starting and stopping nginx, lighttpd, tinyproxy, squid and apache2 for the integration tests
// and the benchmarks (kgw_test_peer).  Nothing here uses GoogleTest: RequirePeers, which
// does, is in require_peers.cpp.
#include "integration/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs real servers and proxies as child processes on loopback ports, so that clients can be tried
// against them. A constructor passes a callback to StartOnFreePorts, which picks ports, has the
// callback write a configuration and return the command line, and starts the program through
// Process. It then polls /proc until the child holds the listening sockets, and repeats the round
// with other ports if the child ends first. Configuration and logs lie in the object's TempDir,
// which must outlive the process. The log readers read those files afresh on each call, and some
// poll because a line may appear after the reply.
extern char** environ;

namespace kgw::test {
namespace {

namespace fs = std::filesystem;

// Where a program is found: PATH first, then the system folders that a non-root PATH may
// lack (nginx lives in /usr/sbin).
std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    // An empty piece, which a shell would take as the current folder, is skipped. With PATH unset
    // the list starts with ":" and so yields such a piece first.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. Replace("aa", "a", "ab") turns the first "a" into "ab", goes on at offset 2 and
// ends with "abab". `from` must not be empty, since an empty text is found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Keeps the end of a log, where the reason for a failed start usually stands, so that exception
// messages stay short. The cut is by bytes and may fall inside a line.
std::string Tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

// Uses the same lookup as Process::Start, so both agree on what is installed as long as the
// environment stays the same. Missing names are joined in the order given, as in "not installed:
// squid, openssl".
std::string MissingPeers(const std::vector<std::string>& programs) {
  std::string missing;
  for (const std::string& program : programs) {
    if (!FindProgram(program).empty()) continue;
    if (!missing.empty()) missing.append(", ");
    missing.append(program);
  }
  if (missing.empty()) return {};
  return "not installed: " + missing +
         " (install the Debian packages nginx, lighttpd, tinyproxy, squid, nodejs, openssl, apache2, "
         "libapache2-mod-auth-gssapi, krb5-kdc and krb5-user, for instance with "
         "scripts/install-deps.sh)";
}

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  std::string pattern = (base / "kgw-peers-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the six X in place, so `pattern` holds the real path
  // afterwards. It creates the folder for its owner only, which is why the mode is widened next.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Readable by all: a peer may serve files from here under another user.
  ::chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

TempDir::~TempDir() {
  if (std::getenv("KGW_PEERS_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  // With an error_code, a folder that cannot be removed is reported there and not thrown; an
  // exception leaving a destructor would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& bytes) const {
  fs::path file = fs::path(path_) / relative;
  fs::create_directories(file.parent_path());
  // An existing file is emptied first. Repeated starts rely on this, as each attempt writes its
  // configuration again under the same name with new ports.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

// A file that does not exist gives an empty text, not an error. The functions that wait for a log
// line depend on this, because they may look before the peer has created its log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void Process::Start(const std::vector<std::string>& argv, const std::string& logFile) {
  // One Process owns at most one child: an earlier one is ended and reaped before its id is
  // overwritten.
  Stop();
  std::string program = FindProgram(argv.at(0));
  if (program.empty()) throw std::runtime_error(argv[0] + " not found");
  std::vector<char*> args;
  // The array borrows the characters of `argv`, which stays alive until posix_spawn has returned.
  // The cast is there because posix_spawn takes pointers to non-const char.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Append mode keeps the output of earlier attempts, since a repeated start uses the same log
  // file.
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // The file actions run in the order they were added, so descriptor 1 is already the log file
  // when it is copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, so the message is made from `rc` and not from
  // errno. pid_ is set only after this check and stays -1 when the start fails.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  pid_ = pid;
}

// Blocks until the child ends and reaps it. Without a child it returns 0 at once, which looks the
// same as a clean exit.
int Process::Wait() {
  int status = 0;
  if (pid_ <= 0) return status;
  // A signal that arrives during the wait interrupts waitpid with EINTR; the wait is then simply
  // taken up again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

// More than a query: when the child has ended, this call reaps it, drops its exit status and sets
// pid_ to -1. A later Wait() then returns 0 and a later Stop() does nothing.
bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 200 rounds of 10 ms give the child two seconds to end after SIGTERM. Running() reaps it when
  // it does, so nothing is left to collect on the early return.
  for (int i = 0; i < 200; ++i) {
    if (!Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so a blocking wait is acceptable here; it also keeps the
  // killed child from staying behind as a zombie.
  Wait();
}

namespace {

// The loopback address of one family with a port, for bind and connect.
socklen_t Loopback(bool ipv6, uint16_t port, sockaddr_storage* storage) {
  *storage = sockaddr_storage{};
  // The storage has room for either family, but the returned length is that of the structure
  // filled in, which is what bind and connect are to be given.
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(storage);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return sizeof *a;
}

}  // namespace

uint16_t FreePort(bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_storage addr;
  // Port 0 lets the kernel pick an unused port, and getsockname then tells which one it was. `len`
  // goes in as the size of the buffer and comes back as the size of the address.
  socklen_t size = Loopback(ipv6, 0, &addr);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

bool WaitAccepting(uint16_t port, int timeoutMs, bool ipv6) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    // Each try gets a new socket, because the state of a socket after a failed connect is not
    // specified. A successful try is a real connection, which the server sees opened and closed
    // without data.
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr;
    socklen_t size = Loopback(ipv6, port, &addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// A peer gets this many sets of ports before its start counts as failed: on a machine where
// other programs open thousands of loopback connections, a port found free can be taken
// again before the peer binds it.
constexpr int kStartAttempts = 8;
// How long a started peer may take until it listens on its ports.
constexpr int kStartTimeoutMs = 10000;

// Guards gChosen. It is held only while ports are taken or the list is replaced, not while a peer
// starts.
std::mutex gChosenLock;
std::vector<uint16_t> gChosen;  // ports the next starts take first (ChoosePortsForTesting)

// `count` distinct free ports, all bound at once while they are chosen; or the ports that a
// test chose for the next start.
std::vector<uint16_t> FreePorts(size_t count, bool ipv6) {
  {
    std::lock_guard<std::mutex> lock(gChosenLock);
    // Ports are taken from the front, and only if the list can serve the whole request. With
    // {5001, 5002, 5003} and a count of 2 the caller gets 5001 and 5002; the next request for two
    // gets free ports, while 5003 waits for a request for one. Chosen ports are not tested for
    // being free, so a test can hand out an occupied one to exercise the retry.
    if (gChosen.size() >= count) {
      std::vector<uint16_t> chosen(gChosen.begin(), gChosen.begin() + count);
      gChosen.erase(gChosen.begin(), gChosen.begin() + count);
      return chosen;
    }
  }
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < count; ++i) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr;
    socklen_t size = Loopback(ipv6, 0, &addr);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      for (int open : fds) ::close(open);
      throw std::runtime_error("bind failed");
    }
    // The socket stays open until all ports are found. Were it closed now, the kernel could give
    // the same number again for the next one.
    fds.push_back(fd);
    ports.push_back(ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
  }
  // These sockets were bound but never connected, so closing them leaves no TIME_WAIT state and
  // the peer can bind the ports right away.
  for (int fd : fds) ::close(fd);
  return ports;
}

// The inodes of the sockets that listen on `port` of the loopback address of one family.
std::vector<std::string> ListeningInodes(uint16_t port, bool ipv6) {
  std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  char wanted[16];
  // The kernel's table shows ports as four upper-case hex digits: 8080 becomes ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  const std::string loopback = ipv6 ? "00000000000000000000000001000000" : "0100007F";
  std::vector<std::string> inodes;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // The queue pair and the timer pair are each joined by a colon and read as one word, which
    // makes the inode the tenth field.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // State 0A is LISTEN. For port 8080 the local field must be exactly "0100007F:1F90", so a
    // socket that listens on the wildcard address does not match.
    if (state == "0A" && local == loopback + wanted) inodes.push_back(inode);
  }
  return inodes;
}

// True when process pid itself holds a socket that listens on `port`: the peer, and not
// another program that took the port after it was found free.
bool ListensOn(pid_t pid, uint16_t port, bool ipv6) {
  const std::vector<std::string> inodes = ListeningInodes(port, ipv6);
  if (inodes.empty()) return false;
  std::error_code ec;
  // Each entry is a link, and one for a socket reads like "socket:[12345]" with the inode in
  // brackets. If the folder cannot be opened, for instance because the process is gone, the error
  // goes to `ec` and the loop has no rounds.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    // A descriptor closed since the folder was listed gives an empty target, which matches no
    // inode.
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    for (const std::string& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  }
  return false;
}

// The outcomes are told apart because StartOnFreePorts treats them differently: kEnded may be a
// port conflict and is tried again, kTimedOut ends the start at once.
enum class Started { kListening, kEnded, kTimedOut };

// Waits until the peer listens on every one of `ports` itself, or ends, or the time passes.
Started WaitListening(Process* process, const std::vector<uint16_t>& ports, bool ipv6) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    const pid_t pid = process->pid();
    // Checked in every round, so that a peer that gives up on a taken port is noticed within about
    // 20 ms and not after the full ten seconds.
    if (!process->Running()) return Started::kEnded;
    bool all = true;
    for (uint16_t port : ports) all = all && ListensOn(pid, port, ipv6);
    if (all) return Started::kListening;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Started::kTimedOut;
}

// Starts a peer on `count` free ports: `configure` writes its configuration for the ports
// and returns its command line.  A peer that ends before it listens (a port taken by
// another program in the meantime) is started again on other ports; one that neither ends
// nor listens in time, or that ends on every set of ports, fails the start with `log`.
template <typename Configure, typename Log>
void StartOnFreePorts(Process* process, const char* name, size_t count, bool ipv6,
                      const std::string& outputFile, Configure configure, Log log) {
  // The loop has no condition of its own: it is left by the return or by the throw. Counting from
  // 1 makes `attempt` the number of starts made, which the message reports.
  for (int attempt = 1;; ++attempt) {
    const std::vector<uint16_t> ports = FreePorts(count, ipv6);
    // `configure` runs once per attempt, so it must bear being repeated. It also stores the ports
    // in the object, which therefore ends up with those of the start that succeeded.
    process->Start(configure(ports), outputFile);
    const Started started = WaitListening(process, ports, ipv6);
    if (started == Started::kListening) return;
    // Does nothing for a peer that has ended, since Running() has already cleared its id. One that
    // timed out is still alive and is ended here, before its log is read for the message.
    process->Stop();
    // Repeating after a timeout as well could take eight times ten seconds before the failure is
    // reported.
    if (started == Started::kTimedOut || attempt == kStartAttempts)
      throw std::runtime_error(std::string(name) + " did not start (" +
                               std::to_string(attempt) + " attempts): " + log());
  }
}

}  // namespace

void ChoosePortsForTesting(std::vector<uint16_t> ports) {
  std::lock_guard<std::mutex> lock(gChosenLock);
  // Replaces the whole list, so ports left over from an earlier call are dropped.
  gChosen = std::move(ports);
}

Nginx::Nginx(const NginxConfig& config) {
  const std::string d = dir_.path();
  auto configure = [&](const std::vector<uint16_t>& ports) {
    port_ = ports[0];
    tlsPort_ = config.tls != nullptr ? ports[1] : 0;
    const std::string listen = config.ipv6 ? "[::1]:" : "127.0.0.1:";
    std::string htpasswd;
    for (const auto& [user, password] : config.users)
      htpasswd += user + ":{PLAIN}" + password + "\n";
    // Written even when there are no users, so that "$HTPASSWD" stands for an existing file in
    // either case. A user alice with the password secret gives the line "alice:{PLAIN}secret".
    const std::string htpasswdFile = dir_.Write("htpasswd", htpasswd);
    std::string directives = Replace(config.serverDirectives, "$HTPASSWD", htpasswdFile);
    // "$PORT" does not occur inside "$TLSPORT", because the dollar sign is followed by a T there,
    // so neither replacement disturbs the other. Without tls the text becomes "0".
    directives = Replace(directives, "$TLSPORT", std::to_string(tlsPort_));
    directives = Replace(directives, "$PORT", std::to_string(port_));

    std::string conf;
    // As a daemon nginx would fork and let the started process exit, which WaitListening would
    // take for a peer that ended.
    conf += "daemon off;\n";
    if (config.workers > 1) {
      conf += "worker_processes " + std::to_string(config.workers) + ";\n";
    } else {
      // With the master off, the started process does the serving itself. With several workers it
      // is the master that opens the listening sockets, so the check by process id holds in both
      // cases.
      conf += "master_process off;\nworker_processes 1;\n";
    }
    conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log " + config.errorLogLevel +
            ";\n";
    conf += "events { worker_connections " + std::to_string(config.workerConnections) + "; }\n";
    conf += "http {\n";
    if (config.accessLog) {
      // The connection's serial number and its request count close the line, so that a
      // test sees which requests shared a connection.
      conf += "  log_format kgw '$request|$http_host|$http_proxy_authorization|"
              "$http_authorization|$status|$connection|$connection_requests';\n";
      conf += "  access_log " + d + "/access.log kgw;\n";
    } else {
      conf += "  access_log off;\n";
    }
    if (config.sendfile) conf += "  sendfile on;\n  tcp_nopush on;\n";
    // nginx creates these folders when it starts, and its built-in places may not be writable for
    // an ordinary user.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + temp + "_temp_path " + d + "/" + temp + ";\n";
    conf += "  types { text/html html; text/plain txt; application/octet-stream bin; }\n";
    conf += "  default_type application/octet-stream;\n";
    conf += "  server {\n";
    conf += "    listen " + listen + std::to_string(port_) + ";\n";
    if (config.tls != nullptr) {
      conf += "    listen " + listen + std::to_string(tlsPort_) + " ssl;\n";
      conf += "    ssl_certificate " + config.tls->certFile() + ";\n";
      conf += "    ssl_certificate_key " + config.tls->keyFile() + ";\n";
    }
    conf += "    server_name localhost;\n";
    conf += "    root " + config.docRoot + ";\n";
    conf += "    " + directives + "\n";
    conf += "  }\n}\n";
    dir_.Write("nginx.conf", conf);
    // -e names the error log before the configuration has been read, so that mistakes in the
    // configuration itself reach the file that a failed start quotes.
    return std::vector<std::string>{"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e",
                                    d + "/error.log"};
  };
  // The number of ports must agree with `configure`, which reads ports[1] only when tls is set.
  StartOnFreePorts(&process_, "nginx", config.tls != nullptr ? 2 : 1, config.ipv6,
                   d + "/stdout.log", configure,
                   [&] { return Tail(ErrorLog()) + Tail(ReadFile(d + "/stdout.log")); });
}

// Stops nginx before the members are destroyed, so it no longer writes when dir_ removes the
// folder. If the constructor throws, this destructor does not run, but process_ is declared after
// dir_ and is thus destroyed, and its child stopped, first.
Nginx::~Nginx() { process_.Stop(); }

std::string Nginx::ErrorLog() const { return ReadFile(dir_.path() + "/error.log"); }

std::string Nginx::AccessLog() const { return ReadFile(dir_.path() + "/access.log"); }

// Polls up to 500 times at 10 ms. When the time runs out it returns the log without `needle` and
// reports no error, so the caller has to check for the text.
std::string Nginx::AccessLogWith(const std::string& needle) const {
  std::string log = AccessLog();
  for (int i = 0; i < 500 && log.find(needle) == std::string::npos; ++i) {
    usleep(10 * 1000);
    log = AccessLog();
  }
  return log;
}

Lighttpd::Lighttpd(const LighttpdConfig& config) {
  const std::string d = dir_.path();
  auto configure = [&](const std::vector<uint16_t>& ports) {
    port_ = ports[0];
    std::string users;
    for (const auto& [user, password] : config.users) users += user + ":" + password + "\n";
    const std::string usersFile = dir_.Write("users", users);
    std::string conf;
    conf += "server.document-root = \"" + config.docRoot + "\"\n";
    conf += "server.bind = \"127.0.0.1\"\n";
    conf += "server.port = " + std::to_string(port_) + "\n";
    conf += "server.errorlog = \"" + d + "/error.log\"\n";
    conf += "server.pid-file = \"" + d + "/lighttpd.pid\"\n";
    conf += "server.upload-dirs = ( \"" + d + "\" )\n";
    conf += "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n";
    conf += "mimetype.assign = ( \".html\" => \"text/html\", \".txt\" => \"text/plain\" )\n";
    conf += "auth.backend = \"plain\"\n";
    conf += "auth.backend.plain.userfile = \"" + usersFile + "\"\n";
    // The prefix "/private/" with the default realm gives: auth.require = ( "/private/" => (
    // "method" => "basic", "realm" => "Test Realm", "require" => "valid-user" ) ).
    if (!config.protectedPrefix.empty()) {
      conf += "auth.require = ( \"" + config.protectedPrefix +
              "\" => ( \"method\" => \"basic\", \"realm\" => \"" + config.realm +
              "\", \"require\" => \"valid-user\" ) )\n";
    }
    dir_.Write("lighttpd.conf", conf);
    // -D: stays in the foreground, a child of the test that is stopped by its process id.
    return std::vector<std::string>{"lighttpd", "-D", "-f", d + "/lighttpd.conf"};
  };
  StartOnFreePorts(&process_, "lighttpd", 1, false, d + "/stdout.log", configure,
                   [&] { return Tail(ErrorLog()) + Tail(ReadFile(d + "/stdout.log")); });
}

Lighttpd::~Lighttpd() { process_.Stop(); }

std::string Lighttpd::ErrorLog() const { return ReadFile(dir_.path() + "/error.log"); }

Apache::Apache(const ApacheConfig& config) {
  const std::string d = dir_.path();
  // These files do not depend on the ports and are written once, outside `configure`. The explicit
  // mode makes them readable for the server's own user whatever the umask is.
  for (const auto& [name, bytes] : config.files) ::chmod(dir_.Write(name, bytes).c_str(), 0644);
  // The server (as its own user) writes its logs here.
  ::chmod(d.c_str(), 0777);
  const std::string modules = "/usr/lib/apache2/modules/";
  auto configure = [&](const std::vector<uint16_t>& ports) {
    port_ = ports[0];
    tlsPort_ = config.tls != nullptr ? ports[1] : 0;
    std::string conf;
    conf += "ServerRoot \"" + d + "\"\n";
    conf += "DefaultRuntimeDir \"" + d + "\"\n";
    conf += "PidFile \"" + d + "/httpd.pid\"\n";
    conf += "Mutex file:" + d + " default\n";
    conf += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
    conf += "ServerName localhost\n";
    conf += "ErrorLog \"" + d + "/error.log\"\n";
    conf += "LogLevel info\n";
    // The modules are loaded ahead of the caller's directives, because apache2 rejects a directive
    // whose module is not loaded yet.
    for (const char* m : {"mpm_prefork", "authz_core", "authn_core", "authn_file", "authz_user",
                          "auth_basic", "auth_digest"})
      conf += std::string("LoadModule ") + m + "_module " + modules + "mod_" + m + ".so\n";
    if (config.gssapi)
      conf += "LoadModule auth_gssapi_module " + modules + "mod_auth_gssapi.so\n";
    for (const std::string& m : config.modules)
      conf += "LoadModule " + m + "_module " + modules + "mod_" + m + ".so\n";
    // apache2 can change its user only when started as root; otherwise it keeps running as the
    // user of the test.
    if (::geteuid() == 0) conf += "User " + config.user + "\nGroup " + config.user + "\n";
    conf += "LogFormat \"%r|%{Authorization}i|%>s\" lines\n";
    conf += "CustomLog \"" + d + "/access.log\" lines\n";
    if (config.tls != nullptr) {
      const std::string tp = std::to_string(tlsPort_);
      conf += "LoadModule ssl_module " + modules + "mod_ssl.so\n";
      conf += "Listen 127.0.0.1:" + tp + "\n";
      conf += "<VirtualHost 127.0.0.1:" + tp + ">\n  SSLEngine on\n  SSLCertificateFile \"" +
              config.tls->certFile() + "\"\n  SSLCertificateKeyFile \"" +
              config.tls->keyFile() + "\"\n</VirtualHost>\n";
    }
    conf += "DocumentRoot \"" + config.docRoot + "\"\n";
    conf += "<Directory \"" + config.docRoot + "\">\n  Require all granted\n</Directory>\n";
    // "$DIR" becomes the private folder, so directives can name the files written from
    // config.files. Without tls "$TLSPORT" becomes "0".
    conf += Replace(Replace(Replace(config.directives, "$DIR", d), "$TLSPORT",
                            std::to_string(tlsPort_)),
                    "$PORT", std::to_string(port_)) +
            "\n";
    dir_.Write("httpd.conf", conf);
    // -X: one process in the foreground, a child of the test that is stopped by its id.
    return std::vector<std::string>{"apache2", "-X", "-f", d + "/httpd.conf"};
  };
  StartOnFreePorts(&process_, "apache2", config.tls != nullptr ? 2 : 1, false,
                   d + "/stdout.log", configure,
                   [&] { return Tail(ErrorLog()) + Tail(ReadFile(d + "/stdout.log")); });
}

Apache::~Apache() { process_.Stop(); }

std::string Apache::ErrorLog() const { return ReadFile(dir_.path() + "/error.log"); }

std::string Apache::AccessLog() const { return ReadFile(dir_.path() + "/access.log"); }

std::string Apache::AccessLogWith(const std::string& needle) const {
  std::string log;
  // 50 rounds of 100 ms make five seconds. The last log read is returned even if `needle` never
  // appeared.
  for (int i = 0; i < 50; ++i) {
    log = AccessLog();
    if (log.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return log;
}

void ProxyPeer::Launch(const std::string& program, const std::vector<std::string>& options,
                       const std::string& log, bool ipv6,
                       const std::function<std::string(uint16_t port)>& configuration) {
  const std::string d = dir_.path();
  auto configure = [&](const std::vector<uint16_t>& ports) {
    port_ = ports[0];
    // The configuration file goes last, so `options` must end with the flag that takes it: {"-d",
    // "-c"} leads to "tinyproxy -d -c <folder>/tinyproxy.conf".
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir_.Write(program + ".conf", configuration(port_)));
    return argv;
  };
  StartOnFreePorts(&process_, program.c_str(), 1, ipv6, d + "/stdout.log", configure,
                   [&] { return Tail(ReadLog(log)) + Tail(ReadLog("stdout.log")); });
}

std::string ProxyPeer::ReadLog(const std::string& name) const {
  return ReadFile(dir_.path() + "/" + name);
}

Tinyproxy::Tinyproxy(const TinyproxyConfig& config) {
  const std::string d = dir();
  // -d: stays in the foreground, a child of the test that is stopped by its process id.
  Launch("tinyproxy", {"-d", "-c"}, "tinyproxy.log", config.ipv6, [&](uint16_t port) {
    std::string conf;
    conf += "Port " + std::to_string(port) + "\n";
    conf += config.ipv6 ? "Listen ::1\n" : "Listen 127.0.0.1\n";
    conf += "Timeout 30\n";
    conf += "LogFile \"" + d + "/tinyproxy.log\"\n";
    conf += "LogLevel Info\n";
    conf += "MaxClients 64\n";
    conf += config.ipv6 ? "Allow ::1\n" : "Allow 127.0.0.1\n";
    conf += "DisableViaHeader Yes\n";
    for (uint16_t p : config.connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
    // An empty user name leaves the line out, and the proxy then asks for no credentials.
    if (!config.basicAuth.first.empty())
      conf += "BasicAuth " + config.basicAuth.first + " " + config.basicAuth.second + "\n";
    return conf;
  });
}

std::string Tinyproxy::Log() const { return ReadLog("tinyproxy.log"); }

Squid::Squid(const SquidConfig& config) {
  const std::string d = dir();
  // The proxy (as its own user) writes its logs here.
  ::chmod(d.c_str(), 0777);
  std::string tunnelPorts;
  // Each port brings its own leading space, so 8443 and 9443 give " 8443 9443", which fits
  // directly behind "acl tunnel_ports port".
  for (uint16_t p : config.connectPorts) tunnelPorts += " " + std::to_string(p);
  // -N: one process in the foreground, a child of the test that is stopped by its id.
  Launch("squid", {"-N", "-f"}, "cache.log", false, [&](uint16_t port) {
    std::string conf;
    conf += "http_port 127.0.0.1:" + std::to_string(port) + "\n";
    conf += "pid_filename none\n";
    // Every reply goes to the origin: a test counts what the origin and the proxy saw.
    conf += "cache deny all\ncache_mem 1 MB\ncache_store_log none\n";
    conf += "logformat kgw %>a:%>p|%rm|%ru|%rv|%>Hs\n";
    conf += "access_log stdio:" + d + "/access.log kgw\n";
    conf += "cache_log " + d + "/cache.log\n";
    conf += "coredump_dir " + d + "\n";
    conf += "netdb_filename none\npinger_enable off\n";
    conf += "hosts_file /etc/hosts\ndns_nameservers 127.0.0.1\n";
    conf += "acl local src 127.0.0.1/32\nacl CONNECT method CONNECT\n";
    if (!tunnelPorts.empty()) {
      conf += "acl tunnel_ports port" + tunnelPorts + "\n";
      // squid applies the first http_access rule that matches, so the CONNECT rules must come
      // before "allow local"; behind it they would have no effect for a client on 127.0.0.1. A
      // CONNECT to a listed port passes this line and is admitted by "allow local".
      conf += "http_access deny CONNECT !tunnel_ports\n";
    } else {
      conf += "http_access deny CONNECT\n";
    }
    conf += "http_access allow local\nhttp_access deny all\n";
    conf += "client_persistent_connections on\nserver_persistent_connections on\n";
    conf += "via off\nforwarded_for delete\n";
    // By default squid waits for open connections after SIGTERM, longer than the two seconds that
    // Process::Stop grants before it kills.
    conf += "shutdown_lifetime 0 seconds\n";
    return conf;
  });
}

std::string Squid::CacheLog() const { return ReadLog("cache.log"); }

std::string Squid::AccessLog() const { return ReadLog("access.log"); }

std::string Squid::AccessLogWith(const std::string& needle, size_t count) const {
  std::string log;
  for (int i = 0; i < 500; ++i) {
    log = AccessLog();
    size_t n = 0;
    // Counts occurrences, not lines: a needle that stands twice in one line counts twice. The
    // search moves on by one character, so overlapping finds count too, as "aa" does twice in
    // "aaa".
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++n;
    // A count of 0 is met by the first read, so the log is returned at once. After 500 rounds the
    // log is returned with fewer finds than asked for.
    if (n >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log;
}

}  // namespace kgw::test
