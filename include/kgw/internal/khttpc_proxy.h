// khttpc_proxy.h: reading a proxy setting, the one place that knows its forms.
//
// Internal: not part of the public interface and not installed.  It sits under
// include/kgw/internal/ because two layers read the same setting: the HTTP client takes it
// apart for KHCSetProxy, and the session configuration shows it in its note without the
// password.  Anything else that accepts a proxy (a command-line option, say) should read it
// here too, so that every reader agrees on host, port, user and password.
//
// Two forms are accepted:
//   host[:port[:user[:password]]]            the client's own form; a ':' in the password
//                                            is kept
//   http://[user[:password]@]host[:port][/]  the form other tools read from HTTP_PROXY; the
//                                            scheme ignores case, user and password may
//                                            carry %XX escapes (a '@', ':' or '/' in them
//                                            must be written so), anything after the '/'
//                                            is ignored
// In both, an empty, missing or zero port is 80, and each field is cut to its limit
// (host 255 characters, user and password 31 each).  A setting that begins with another
// scheme ("https://", "socks5://" ...) names a proxy this client cannot speak to: it gives
// no host, so no proxy is used, and its note still hides the password.
//
// The host of the URL form runs to the next ':' or '/'; a bracketed IPv6 host would be
// read in TakeUrlHost (khttpc_proxy.cpp), the one place to extend.
//
// Nothing here allocates or calls outside the C library, so any module (or a program
// that compiles khttpc_proxy.cpp in) can use it.
#ifndef KGW_KGW_INTERNAL_KHTTPC_PROXY_H
#define KGW_KGW_INTERNAL_KHTTPC_PROXY_H

#ifndef __cplusplus
#error "khttpc_proxy.h is an internal C++ interface of the library"
#endif

#include <cstddef>
#include <cstdint>

namespace kgw::http {

constexpr size_t kProxySettingHost = 256;     // host: 255 characters and the zero
constexpr size_t kProxySettingUser = 32;      // user: 31 characters and the zero
constexpr size_t kProxySettingPassword = 32;  // password: 31 characters and the zero
constexpr size_t kProxySettingShown = 256;    // the note's text, cut to 255 characters

struct ProxySetting {
  char host[kProxySettingHost];          // empty: no usable proxy
  uint16_t port;                         // 80 unless the setting names another
  char user[kProxySettingUser];          // empty: no proxy credentials
  char password[kProxySettingPassword];
  // The setting as written, without its password: the client's form up to its third ':',
  // the URL form without ":password" (and without the '@' when no user is left).  This is
  // what a note or a listing may show.
  char shown[kProxySettingShown];
};

// Reads text (may be null: everything empty and port 0) into *out.  Every field of *out is
// written and terminated whatever the text holds.
void ParseProxySetting(const char *text, ProxySetting *out) noexcept;

}  // namespace kgw::http

#endif  // KGW_KGW_INTERNAL_KHTTPC_PROXY_H
