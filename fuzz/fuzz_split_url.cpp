// fuzz_split_url: the HTTP client's URL split and proxy choice.  The input sets the
// process-wide proxy with KHCSetProxy (proxy text, in the client's form or as a URL, and
// exclusion list), then splits a URL with SplitUrl into a host block of KHC_HOST_SIZE bytes
// and a path block of exactly the room passed, then asks IsProxied for the split host.
// Checks: the settings block stays terminated and matches the proxy text where every field
// fits, in either form, and the setting's shown text is the setting without its password;
// a URL holding a control character is refused; the split parts are terminated within
// their blocks and come from the URL; IsProxied either leaves the host alone or replaces it
// with the proxy's, and its credentials are base64 text.

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "fuzz_util.h"
#include "httpclient/khttpc_internal.h"
#include "kgw/khttpc.h"

namespace {

using kgw::http::Settings;

struct ProxySettingView {
  const char *host;
  uint16_t port;
  const char *user;
  const char *password;
  const char *shown;
};

// One field of the proxy text, read the way the client documents it: characters up to
// the end, the separator (skipped) or the field's limit; a field that reaches its limit
// ends there, and the next one starts with the first character not taken.
std::string Field(const std::string &s, size_t *at, size_t limit, char separator) {
  std::string f;
  while (*at < s.size() && f.size() < limit) {
    char c = s[(*at)++];
    if (separator != '\0' && c == separator) break;
    f.push_back(c);
  }
  return f;
}

size_t SchemeLength(const std::string &s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.'))
    ++i;
  return s.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

// The proxy written as a URL, scheme://[user[:password]@]host[:port][/...]: the
// credentials end at the last '@' before the first '/', only http:// names a usable
// proxy, and the shown text is the setting without ":password".
void CheckUrlForm(const std::string &proxy, size_t schemeLength, const ProxySettingView &got) {
  const std::string scheme = proxy.substr(0, schemeLength);
  std::string authority = proxy.substr(schemeLength);
  const std::string afterAuthority =
      authority.find('/') == std::string::npos ? "" : authority.substr(authority.find('/'));
  // The authority of a proxy setting runs to the first '/': a '?' or '#' before it (in a
  // password written without escapes, as operators write them) is taken as it stands.
  authority = authority.substr(0, authority.find('/'));
  const size_t at = authority.rfind('@');
  const std::string userInfo = at == std::string::npos ? "" : authority.substr(0, at);
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  const std::string rawUser = userInfo.substr(0, userInfo.find(':'));
  std::string shown = scheme + (rawUser.empty() ? "" : rawUser + "@") + hostPort + afterAuthority;
  shown = shown.substr(0, kgw::http::kProxySettingShown - 1);
  FUZZ_CHECK(shown == got.shown);
  FUZZ_CHECK(strlen(got.user) <= kgw::http::kProxySettingUser - 1);
  FUZZ_CHECK(strlen(got.password) <= kgw::http::kProxySettingPassword - 1);
  if (strncasecmp(scheme.c_str(), "http://", 7) != 0) {
    FUZZ_CHECK(got.host[0] == '\0' && got.user[0] == '\0' && got.password[0] == '\0');
    FUZZ_CHECK(got.port == 80);
    return;
  }
  // The host runs to the port's ':', or is an IPv6 address in brackets closed by the end
  // or that ':'; it is kept without the brackets.
  std::string hostText = hostPort.substr(0, hostPort.find(':'));
  std::string portText =
      hostPort.find(':') == std::string::npos ? "" : hostPort.substr(hostPort.find(':') + 1);
  if (const size_t close = hostPort.empty() || hostPort[0] != '[' ? std::string::npos
                                                                 : hostPort.find(']');
      close != std::string::npos && (close + 1 == hostPort.size() || hostPort[close + 1] == ':')) {
    hostText = hostPort.substr(1, close - 1);
    portText = close + 1 == hostPort.size() ? "" : hostPort.substr(close + 2);
  }
  FUZZ_CHECK(hostText.substr(0, kgw::http::kProxySettingHost - 1) == got.host);
  // Without escapes the credentials are taken as written.
  if (userInfo.find('%') == std::string::npos) {
    FUZZ_CHECK(rawUser.substr(0, kgw::http::kProxySettingUser - 1) == got.user);
    const std::string password =
        userInfo.find(':') == std::string::npos ? "" : userInfo.substr(userInfo.find(':') + 1);
    FUZZ_CHECK(password.substr(0, kgw::http::kProxySettingPassword - 1) == got.password);
  }
  const std::string &port = portText;
  if (port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
    uint16_t expected = port.empty() ? 0 : static_cast<uint16_t>(std::stoul(port));
    FUZZ_CHECK(got.port == (expected == 0 ? 80 : expected));
  }
}

void CheckSettings(const std::string &proxy, bool hasProxy) {
  const Settings s = kgw::http::CurrentSettings();
  FUZZ_CHECK(fuzz::Terminated(s.proxyHost, sizeof s.proxyHost));
  FUZZ_CHECK(fuzz::Terminated(s.proxyUser, sizeof s.proxyUser));
  FUZZ_CHECK(fuzz::Terminated(s.proxyPassword, sizeof s.proxyPassword));
  // The exclusion list always ends with an empty name inside its block.
  FUZZ_CHECK(s.proxyExclusions[sizeof s.proxyExclusions - 1] == '\0');
  FUZZ_CHECK(s.proxyExclusions[sizeof s.proxyExclusions - 2] == '\0');
  FUZZ_CHECK(s.proxySet == 1);
  if (!hasProxy) {
    FUZZ_CHECK(s.proxyHost[0] == '\0' && s.proxyExclusions[0] == '\0');
    return;
  }
  FUZZ_CHECK(s.proxyPort != 0);
  kgw::http::ProxySetting parsed;
  kgw::http::ParseProxySetting(proxy.c_str(), &parsed);
  FUZZ_CHECK(fuzz::Terminated(parsed.shown, sizeof parsed.shown));
  FUZZ_CHECK(std::strcmp(parsed.host, s.proxyHost) == 0 && parsed.port == s.proxyPort &&
             std::strcmp(parsed.user, s.proxyUser) == 0 &&
             std::strcmp(parsed.password, s.proxyPassword) == 0);
  const ProxySettingView view{parsed.host, parsed.port, parsed.user, parsed.password,
                              parsed.shown};
  if (size_t schemeLength = SchemeLength(proxy); schemeLength != 0) {
    CheckUrlForm(proxy, schemeLength, view);
    return;
  }
  // host:port:user:password, taken apart by the documented rule; the shown text stops
  // before the third ':' (counted after the ']' of a host in brackets), and such a host,
  // closed by the end or the port's ':', is kept without them.
  {
    const size_t closing = proxy.empty() || proxy[0] != '[' ? std::string::npos : proxy.find(']');
    const bool bracketed = closing != std::string::npos &&
                           (closing + 1 == proxy.size() || proxy[closing + 1] == ':') &&
                           closing - 1 < kgw::http::kProxyHostSize;
    size_t colons = 0, end = bracketed ? closing + 1 : 0;
    for (; end < proxy.size(); ++end)
      if (proxy[end] == ':' && ++colons == 3) break;
    FUZZ_CHECK(proxy.substr(0, std::min<size_t>(end, kgw::http::kProxySettingShown - 1)) ==
               parsed.shown);
  }
  size_t at = 0;
  std::string host;
  const size_t close = proxy.empty() || proxy[0] != '[' ? std::string::npos : proxy.find(']');
  if (close != std::string::npos && (close + 1 == proxy.size() || proxy[close + 1] == ':') &&
      close - 1 < kgw::http::kProxyHostSize) {
    host = proxy.substr(1, close - 1);
    at = close + 1 == proxy.size() ? close + 1 : close + 2;
  } else {
    host = Field(proxy, &at, kgw::http::kProxyHostSize - 1, ':');
  }
  std::string port = Field(proxy, &at, kgw::http::kProxyPortField, ':');
  std::string user = Field(proxy, &at, kgw::http::kProxyUserSize - 1, ':');
  std::string pswd = Field(proxy, &at, kgw::http::kProxyPswdSize - 1, '\0');
  FUZZ_CHECK(host == s.proxyHost);
  FUZZ_CHECK(user == s.proxyUser);
  FUZZ_CHECK(pswd == s.proxyPassword);
  if (!port.empty() && port.size() <= 5 &&
      port.find_first_not_of("0123456789") == std::string::npos) {
    uint16_t expected = static_cast<uint16_t>(std::stoul(port));
    FUZZ_CHECK(s.proxyPort == (expected == 0 ? 80 : expected));
  }
}

// An IPv6 address, bare or in brackets.
bool Ipv6Of(const std::string &text, in6_addr *address) {
  std::string bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  return inet_pton(AF_INET6, bare.c_str(), address) == 1;
}

// A host of SplitUrl's that holds a ':': an IPv6 address, with or without a zone after a
// '%' (one or more of RFC 3986's unreserved characters).
bool HostIpv6Of(const std::string &host, in6_addr *address) {
  const size_t percent = host.find('%');
  if (percent != std::string::npos &&
      (percent + 1 == host.size() ||
       host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~",
                              percent + 1) != std::string::npos))
    return false;
  return Ipv6Of(host.substr(0, percent), address);
}

bool SameIpv6(const std::string &a, const std::string &b) {
  in6_addr x, y;
  return Ipv6Of(a, &x) && Ipv6Of(b, &y) && std::memcmp(&x, &y, sizeof x) == 0;
}

bool InExclusions(const Settings &s, const char *host) {
  const char *name = s.proxyExclusions;
  const char *end = s.proxyExclusions + sizeof s.proxyExclusions;
  const bool ipv6 = std::strchr(host, ':') != nullptr;
  while (name < end && *name != '\0') {
    if (strcasecmp(name, host) == 0) return true;
    if (ipv6 && SameIpv6(name, host)) return true;
    name += std::strlen(name) + 1;
  }
  return false;
}

bool IsBase64(const char *text) {
  for (const char *p = text; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return std::strlen(text) % 4 == 0;
}

void CheckProxied(const char *splitHost, uint16_t splitPort) {
  fuzz::Block host(static_cast<char *>(std::malloc(KHC_HOST_SIZE)));
  std::memcpy(host.p, splitHost, KHC_HOST_SIZE);
  fuzz::Block credentials(static_cast<char *>(std::malloc(kgw::http::kCredentialsSize)));
  std::memset(credentials.p, 'x', kgw::http::kCredentialsSize);
  uint16_t port = splitPort;
  const Settings s = kgw::http::CurrentSettings();
  uint8_t proxied = kgw::http::IsProxied(host.p, &port, credentials.p);
  FUZZ_CHECK(proxied == 0 || proxied == 1);
  FUZZ_CHECK(fuzz::Terminated(credentials.p, kgw::http::kCredentialsSize));
  FUZZ_CHECK(fuzz::Terminated(host.p, KHC_HOST_SIZE));
  if (!proxied) {
    FUZZ_CHECK(std::memcmp(host.p, splitHost, KHC_HOST_SIZE) == 0 && port == splitPort);
    FUZZ_CHECK(credentials.p[0] == '\0');
    return;
  }
  FUZZ_CHECK(std::strcmp(splitHost, "localhost") != 0 && std::strcmp(splitHost, "127.0.0.1") != 0);
  FUZZ_CHECK(std::strcmp(splitHost, "::1") != 0);
  FUZZ_CHECK(!InExclusions(s, splitHost));
  FUZZ_CHECK(s.proxyHost[0] != '\0');
  FUZZ_CHECK(std::strcmp(host.p, s.proxyHost) == 0 && port == s.proxyPort);
  FUZZ_CHECK((credentials.p[0] != '\0') == (s.proxyUser[0] != '\0'));
  FUZZ_CHECK(IsBase64(credentials.p));
}

void CheckSplit(const std::string &url, int16_t room) {
  fuzz::Block u(fuzz::ExactString(url));
  fuzz::Block host(static_cast<char *>(std::malloc(KHC_HOST_SIZE)));
  size_t pathBytes = room > 0 ? static_cast<size_t>(room) : 1;
  fuzz::Block path(static_cast<char *>(std::malloc(pathBytes)));
  std::memset(host.p, 'x', KHC_HOST_SIZE);
  std::memset(path.p, 'x', pathBytes);
  uint16_t port = 7;
  uint8_t isSSL = 9;
  int rc = kgw::http::SplitUrl(u.p, host.p, &port, path.p, room, &isSSL);
  FUZZ_CHECK(rc == 0 || rc == KHC_ERR_BADURL || rc == KHC_ERR_NOMEM);
  FUZZ_CHECK(isSSL == 0 || isSSL == 1);
  if (rc != 0) {
    FUZZ_CHECK(host.p[0] == '\0' && path.p[0] == '\0' && port == 0);
    return;
  }
  // Nothing that could end or add a line of a request passes.
  for (unsigned char c : url) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  FUZZ_CHECK(fuzz::Terminated(host.p, KHC_HOST_SIZE));
  FUZZ_CHECK(fuzz::Terminated(path.p, pathBytes));
  size_t hostLen = std::strlen(host.p);
  size_t pathLen = std::strlen(path.p);
  FUZZ_CHECK(hostLen <= KHC_HOST_SIZE - 1);
  FUZZ_CHECK(pathLen + 1 < pathBytes);
  // The host ends at the first '/', '?' or '#'.
  FUZZ_CHECK(std::strpbrk(host.p, "/?#") == nullptr);
  // A ':' in the host only comes from an IPv6 address in brackets.
  in6_addr address;
  if (std::strchr(host.p, ':') != nullptr) FUZZ_CHECK(HostIpv6Of(host.p, &address));
  // A fragment is cut at the last '#' (earlier ones stay in the path).  A zone's '%' stands
  // in the URL as its escape "%25" (only an IPv6 host has a zone).
  std::string written = host.p;
  if (const size_t zone = written.find('%');
      zone != std::string::npos && written.find(':') != std::string::npos)
    written.insert(zone + 1, "25");
  FUZZ_CHECK(std::strstr(u.p, written.c_str()) != nullptr &&
             std::strstr(u.p, path.p) != nullptr);
  // Without a port in the URL the scheme's own port is used.
  std::string rest = url.substr(url.find_first_not_of(' ') == std::string::npos
                                    ? url.size() : url.find_first_not_of(' '));
  if (strncasecmp(rest.c_str(), "http:", 5) == 0) rest = rest.substr(5);
  bool ssl = strncasecmp(rest.c_str(), "https:", 6) == 0;
  FUZZ_CHECK(isSSL == (ssl ? 1 : 0));
  std::string authority = rest.substr(ssl ? 6 : 0);
  authority = authority.substr(std::min(authority.find_first_not_of('/'), authority.size()));
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (!authority.empty() && authority[0] == '[') {
    // "[address]" or "[address]:port", nothing else; a zone written "%25" and its name
    // reaches the host with a plain '%'.
    const size_t close = authority.find(']');
    FUZZ_CHECK(close != std::string::npos);
    std::string inside = authority.substr(1, close - 1);
    if (const size_t zone = inside.find('%'); zone != std::string::npos) {
      FUZZ_CHECK(inside.compare(zone, 3, "%25") == 0);
      inside.erase(zone + 1, 2);
    }
    FUZZ_CHECK(inside == host.p);
    FUZZ_CHECK(HostIpv6Of(host.p, &address));
    FUZZ_CHECK(close + 1 == authority.size() || authority[close + 1] == ':');
    if (close + 1 == authority.size()) FUZZ_CHECK(port == (ssl ? 443 : 80));
  } else {
    FUZZ_CHECK(std::strchr(host.p, ':') == nullptr);
    if (authority.find(':') == std::string::npos) FUZZ_CHECK(port == (ssl ? 443 : 80));
    FUZZ_CHECK(authority.compare(0, hostLen, host.p) == 0);
  }

  CheckProxied(host.p, port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool hasProxy = in.ConsumeBool();
  bool hasExclusion = in.ConsumeBool();
  int16_t room = in.ConsumeIntegral<int16_t>();
  std::string proxy = in.ConsumeRandomLengthString(400);
  std::string exclusion = in.ConsumeRandomLengthString(400);
  std::string url = in.ConsumeRemainingBytesAsString();
  proxy.resize(std::strlen(proxy.c_str()));
  exclusion.resize(std::strlen(exclusion.c_str()));
  url.resize(std::strlen(url.c_str()));
  if (room > 0 && static_cast<size_t>(room) > url.size() + 64) {
    room = static_cast<int16_t>(url.size() + 64);
  }

  fuzz::Block p(fuzz::ExactString(proxy));
  fuzz::Block e(fuzz::ExactString(exclusion));
  KHCSetProxy(hasProxy ? p.p : nullptr, hasExclusion ? e.p : nullptr);
  CheckSettings(proxy, hasProxy);
  CheckSplit(url, room);
  return 0;
}
