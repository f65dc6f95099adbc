// kgw_test_peer: the tests' certificate authority (TestPki) and nginx launcher (Nginx,
// integration/peers.h) for the benchmark scripts, so that a benchmark's server is made the
// way the tests make theirs.
//
//   kgw_test_peer [--pki] [--rsa BITS] [--nginx DOCROOT [--tls] [--workers N]
//                 [--worker-connections N] [--sendfile] [--no-access-log]
//                 [--error-log-level LEVEL]] [--ignore-stdin] | --help
//
// It makes what is asked for, prints one "name=value" line each (ca_file, cert_file and
// key_file for the authority; http_port, https_port and nginx_dir for nginx), then "ready",
// and keeps it all until SIGTERM, SIGINT or SIGHUP, or until its standard input ends (not
// with --ignore-stdin): a script that feeds it from a pipe cannot leave nginx behind even
// when it is killed.  Then it stops nginx and removes every file it made.  Everything lives
// below TMPDIR.  It exits 1, with the reason on standard error, when nothing could be
// started, and 2 on a usage error.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/peers.h"
#include "support/test_pki.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // The pipe only wakes the main loop; a full pipe already holds a wake-up.
  ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

constexpr const char kUsage[] =
    "usage: kgw_test_peer [--pki] [--rsa BITS] [--nginx DOCROOT [--tls] [--workers N]\n"
    "                     [--worker-connections N] [--sendfile] [--no-access-log]\n"
    "                     [--error-log-level LEVEL] [--extra-ports N]] [--ignore-stdin]\n"
    "Prints name=value lines (ca_file, cert_file, key_file; http_port, https_port, nginx_dir,\n"
    "extra_ports)\n"
    "and \"ready\", then keeps the authority and nginx until SIGTERM, SIGINT, SIGHUP or the\n"
    "end of standard input.  --tls serves https too; --rsa makes RSA keys of BITS bits\n"
    "instead of EC P-256.  --extra-ports makes nginx serve plain HTTP on N more ports\n"
    "(extra_ports lists them, separated by commas), each a server of its own to a client.\n"
    "Files live below TMPDIR and are removed on exit.\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "kgw_test_peer: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

int Number(const char* text, int low, int high, const char* option) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
    Usage(std::string(option) + " needs a number from " + std::to_string(low) + " to " +
          std::to_string(high));
  return static_cast<int>(value);
}

// Waits for a signal or, unless ignored, the end of standard input.
void WaitForTheEnd(bool watchStdin) {
  pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  char buffer[512];
  for (;;) {
    int n = ::poll(fds, watchStdin ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (watchStdin && fds[1].revents != 0) {
      ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool pki = false, tls = false, watchStdin = true, nginx = false;
  unsigned rsaBits = 0;
  int extraPorts = 0;
  kgw::test::NginxConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--pki") {
      pki = true;
    } else if (arg == "--rsa") {
      rsaBits = static_cast<unsigned>(Number(value(), 1024, 16384, "--rsa"));
    } else if (arg == "--nginx") {
      nginx = true;
      config.docRoot = value();
    } else if (arg == "--tls") {
      tls = pki = true;
    } else if (arg == "--workers") {
      config.workers = Number(value(), 1, 256, "--workers");
    } else if (arg == "--worker-connections") {
      config.workerConnections = Number(value(), 16, 1 << 20, "--worker-connections");
    } else if (arg == "--sendfile") {
      config.sendfile = true;
    } else if (arg == "--no-access-log") {
      config.accessLog = false;
    } else if (arg == "--error-log-level") {
      config.errorLogLevel = value();
      // The level goes into nginx's configuration as it is: only nginx's own words.
      if (config.errorLogLevel.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
        Usage("--error-log-level takes one of nginx's levels (debug, info, notice, warn, error, ...)");
    } else if (arg == "--extra-ports") {
      extraPorts = Number(value(), 1, 200, "--extra-ports");
    } else if (arg == "--ignore-stdin") {
      watchStdin = false;
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (!pki && !nginx) Usage("nothing to do: give --pki and/or --nginx DOCROOT");
  if (tls && !nginx) Usage("--tls needs --nginx DOCROOT");

  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("kgw_test_peer: pipe");
    return 1;
  }
  // Handlers, not a blocked mask: nginx inherits a signal mask but not the handlers, and
  // must still stop on the SIGTERM that the launcher sends it.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    std::unique_ptr<kgw::test::TestPki> ca;
    if (pki) {
      ca = std::make_unique<kgw::test::TestPki>(std::vector<std::string>{"localhost"},
                                                std::vector<std::string>{"127.0.0.1"}, false,
                                                rsaBits);
      std::printf("ca_file=%s\ncert_file=%s\nkey_file=%s\n", ca->caFile().c_str(),
                  ca->certFile().c_str(), ca->keyFile().c_str());
    }
    std::unique_ptr<kgw::test::Nginx> server;
    if (nginx) {
      if (tls) config.tls = ca.get();
      std::string extra;
      std::vector<uint16_t> taken;
      // Each round takes one port not taken before; a free port is found at once normally.
      for (int p = 0, tries = 0; p < extraPorts && tries < 100 * extraPorts; ++tries) {
        const uint16_t port = kgw::test::FreePort();
        if (std::find(taken.begin(), taken.end(), port) != taken.end()) continue;
        taken.push_back(port);
        ++p;
        config.serverDirectives += "listen 127.0.0.1:" + std::to_string(port) + ";\n";
        extra += (extra.empty() ? "" : ",") + std::to_string(port);
      }
      if (!extra.empty()) std::printf("extra_ports=%s\n", extra.c_str());
      // The launcher picks ports that were free a moment before; another program may take
      // one in between, so a failed start is tried again on new ports.
      for (int attempt = 1; server == nullptr; ++attempt) {
        try {
          server = std::make_unique<kgw::test::Nginx>(config);
        } catch (const std::exception& e) {
          if (attempt == 3) throw;
          std::fprintf(stderr, "kgw_test_peer: trying again: %s\n", e.what());
        }
      }
      std::printf("http_port=%u\nhttps_port=%u\nnginx_dir=%s\n", server->port(),
                  server->tlsPort(), server->dir().c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForTheEnd(watchStdin);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kgw_test_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
