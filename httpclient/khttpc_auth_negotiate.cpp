// khttpc_auth_negotiate.cpp: the Negotiate scheme (SPNEGO with Kerberos, RFC 4559) through
// the system's GSS-API library, loaded at run time.
//
// The library is opened by file name at the first Negotiate challenge that a listed host
// sends, the way the SSL library is: its symbols never reach the host process, a system
// without it (or with only the other ABI's) loads the driver all the same, and a library
// that cannot be opened fails that transfer with KHC_ERR_NOGSSAPI and a note naming the file
// and the loader's reason.  The Kerberos credentials are the process's own: the library
// takes them from the credential cache (KRB5CCNAME) or from a client keytab
// (KRB5_CLIENT_KTNAME); nothing here names a principal.
//
// The service is HTTP@host with the host as the URL names it.  Whether the library
// canonicalises that name (forward or reverse look-ups) is the Kerberos configuration's
// decision (krb5.conf: dns_canonicalize_hostname, rdns); the GSS-API itself offers no call
// to turn it off.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "kgw/kos_str.h"
#include "kgw/kose.h"
#include "khttpc_auth.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"

namespace kgw::http {
namespace {

// The GSS-API's C binding (RFC 2744), as far as the client calls it.
using OM_uint32 = uint32_t;
struct gss_buffer_desc {
  size_t length;
  void *value;
};
struct gss_OID_desc {
  OM_uint32 length;
  void *elements;
};
using gss_name_t = void *;
using gss_ctx_id_t = void *;
using gss_cred_id_t = void *;
using gss_channel_bindings_t = void *;

constexpr OM_uint32 GSS_S_COMPLETE = 0;
constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;
constexpr OM_uint32 GSS_C_MUTUAL_FLAG = 2;
constexpr OM_uint32 GSS_C_GSS_CODE = 1;
constexpr OM_uint32 GSS_C_MECH_CODE = 2;
constexpr OM_uint32 GSS_C_INDEFINITE = 0xffffffffu;
// The routine error bits of a major status.
constexpr OM_uint32 kRoutineErrorMask = 0xffu << 16;

using ImportName = OM_uint32 (*)(OM_uint32 *, gss_buffer_desc *, gss_OID_desc *, gss_name_t *);
using ReleaseName = OM_uint32 (*)(OM_uint32 *, gss_name_t *);
using InitSecContext = OM_uint32 (*)(OM_uint32 *, gss_cred_id_t, gss_ctx_id_t *, gss_name_t,
                                     gss_OID_desc *, OM_uint32, OM_uint32,
                                     gss_channel_bindings_t, gss_buffer_desc *,
                                     gss_OID_desc **, gss_buffer_desc *, OM_uint32 *,
                                     OM_uint32 *);
using DeleteSecContext = OM_uint32 (*)(OM_uint32 *, gss_ctx_id_t *, gss_buffer_desc *);
using ReleaseBuffer = OM_uint32 (*)(OM_uint32 *, gss_buffer_desc *);
using DisplayStatus = OM_uint32 (*)(OM_uint32 *, OM_uint32, int, gss_OID_desc *, OM_uint32 *,
                                    gss_buffer_desc *);

// The name types and the mechanism, by their object identifiers: the host-based service
// name (1.2.840.113554.1.2.1.4) and SPNEGO (1.3.6.1.5.5.2).
unsigned char kHostBasedBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
unsigned char kSpnegoBytes[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
gss_OID_desc kHostBasedService = {sizeof kHostBasedBytes, kHostBasedBytes};
gss_OID_desc kSpnego = {sizeof kSpnegoBytes, kSpnegoBytes};

// The library's file when KGW_GSSAPI_LIBRARY names none.
constexpr char kDefaultLibrary[] = "libgssapi_krb5.so.2";
// Longest library file name taken from the environment.
constexpr size_t kMaxLibraryName = 1024;
// Longest Negotiate token accepted from a server, in base64.
constexpr size_t kMaxServerToken = 65536;
// Messages of one status read from the library: it hands them out one by one.
constexpr int kMaxStatusMessages = 4;

struct Library {
  ImportName importName;
  ReleaseName releaseName;
  InitSecContext initSecContext;
  DeleteSecContext deleteSecContext;
  ReleaseBuffer releaseBuffer;
  DisplayStatus displayStatus;
};

// The library once loaded, with the file it came from.  A file that could not be opened is
// tried again at the next challenge (the system's libraries may have been installed
// meanwhile, and a test names another file); a loaded one stays for the process.
std::mutex gGssLock;
Library gLibrary;                       // guarded by gGssLock
char gLoadedFile[kMaxLibraryName + 1];  // guarded by gGssLock; empty while none is loaded

// Loads the library named by KGW_GSSAPI_LIBRARY, or the default.  True with *lib filled;
// false with the reason in why.
bool Load(Library *lib, char *why, size_t whySize) {
  const char *wanted = KosStrGetEnv("KGW_GSSAPI_LIBRARY");
  if (wanted == nullptr || wanted[0] == '\0') wanted = kDefaultLibrary;
  if (strlen(wanted) > kMaxLibraryName) {
    snprintf(why, whySize, "the GSS-API library name in KGW_GSSAPI_LIBRARY is too long");
    return false;
  }
  std::lock_guard<std::mutex> lock(gGssLock);
  if (gLoadedFile[0] != '\0' && strcmp(gLoadedFile, wanted) == 0) {
    *lib = gLibrary;
    return true;
  }
  void *handle = kos_dlopen(wanted, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *reason = kos_dlerror();
    snprintf(why, whySize, "the GSS-API library %s could not be loaded: %s", wanted,
             reason != nullptr ? reason : "unknown reason");
    return false;
  }
  Library loaded{};
  struct Entry {
    const char *name;
    void **slot;
  };
  const Entry entries[] = {
      {"gss_import_name", reinterpret_cast<void **>(&loaded.importName)},
      {"gss_release_name", reinterpret_cast<void **>(&loaded.releaseName)},
      {"gss_init_sec_context", reinterpret_cast<void **>(&loaded.initSecContext)},
      {"gss_delete_sec_context", reinterpret_cast<void **>(&loaded.deleteSecContext)},
      {"gss_release_buffer", reinterpret_cast<void **>(&loaded.releaseBuffer)},
      {"gss_display_status", reinterpret_cast<void **>(&loaded.displayStatus)},
  };
  for (const Entry &e : entries) {
    *e.slot = kos_dlsym(handle, e.name);
    if (*e.slot == nullptr) {
      snprintf(why, whySize, "the GSS-API library %s lacks %s", wanted, e.name);
      kos_dlclose(handle);
      return false;
    }
  }
  // The library stays loaded for the process (kos_dlclose keeps every library): a context
  // of another thread may still be using it.
  gLibrary = loaded;
  snprintf(gLoadedFile, sizeof gLoadedFile, "%s", wanted);
  *lib = loaded;
  return true;
}

// The library's words for a status: the routine's message and the mechanism's, joined.
void Describe(const Library &lib, OM_uint32 major, OM_uint32 minor, const char *step,
              char *why, size_t whySize) {
  size_t used = static_cast<size_t>(snprintf(why, whySize, "%s failed", step));
  if (used >= whySize) return;
  const struct {
    OM_uint32 status;
    int type;
  } parts[] = {{major, GSS_C_GSS_CODE}, {minor, GSS_C_MECH_CODE}};
  for (const auto &part : parts) {
    if (part.type == GSS_C_MECH_CODE && part.status == 0) continue;
    OM_uint32 context = 0;
    for (int i = 0; i < kMaxStatusMessages; ++i) {
      OM_uint32 ignored = 0;
      gss_buffer_desc text = {0, nullptr};
      const OM_uint32 rc = lib.displayStatus(&ignored, part.status, part.type, nullptr,
                                             &context, &text);
      if (rc != GSS_S_COMPLETE) break;
      if (text.length > 0 && used + 3 < whySize) {
        used += static_cast<size_t>(snprintf(why + used, whySize - used, ": %.*s",
                                             static_cast<int>(text.length),
                                             static_cast<const char *>(text.value)));
        if (used >= whySize) used = whySize - 1;
      }
      lib.releaseBuffer(&ignored, &text);
      if (context == 0) break;
    }
  }
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes base64 into a new block; null without memory or for text that is not base64.
uint8_t *Base64Decode(const char *text, size_t length, size_t *out) {
  uint8_t *bytes = static_cast<uint8_t *>(kgw::mem::Malloc(length / 4 * 3 + 3));
  if (bytes == nullptr) return nullptr;
  size_t n = 0;
  uint32_t bits = 0;
  int held = 0;
  size_t i = 0;
  for (; i < length && text[i] != '='; ++i) {
    const int v = Base64Value(text[i]);
    if (v < 0) {
      free(bytes);
      return nullptr;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes[n++] = static_cast<uint8_t>(bits >> held);
    }
  }
  *out = n;
  return bytes;
}

// Base64 of bytes, a new string; null without memory.
char *Base64Of(const uint8_t *bytes, size_t length) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char *out = static_cast<char *>(kgw::mem::Malloc((length + 2) / 3 * 4 + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 |
                       (i + 1 < length ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < length ? uint32_t{bytes[i + 2]} : 0);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return out;
}

}  // namespace

// One security context and the library it came from.
struct GssContext {
  Library lib;
  gss_ctx_id_t context;
  gss_name_t target;
};

bool NegotiateListed(const char *list, const char *host) noexcept {
  if (list == nullptr || host == nullptr || host[0] == '\0') return false;
  const size_t hostLength = strlen(host);
  const char *p = list;
  // Each round takes one name of the list.
  while (*p != '\0') {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    const char *start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char *end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    const size_t n = static_cast<size_t>(end - start);
    if (n == 0) continue;
    if (start[0] == '.') {
      // ".corp.example.com": the domain itself and every name below it.
      const size_t domain = n - 1;
      if (domain == 0) continue;
      if (hostLength == domain && KosStrCaseCmpN(host, start + 1, domain) == 0) return true;
      if (hostLength > n && KosStrCaseCmpN(host + hostLength - n, start, n) == 0) return true;
    } else if (hostLength == n && KosStrCaseCmpN(host, start, n) == 0) {
      return true;
    }
  }
  return false;
}

int NegotiateStart(const char *host, GssContext **out, char **token, char *why,
                   size_t whySize) noexcept {
  *out = nullptr;
  *token = nullptr;
  why[0] = '\0';
  Library lib;
  if (!Load(&lib, why, whySize)) return KHC_ERR_NOGSSAPI;
  auto *ctx = static_cast<GssContext *>(kgw::mem::Calloc(1, sizeof(GssContext)));
  if (ctx == nullptr) return KHC_ERR_NOMEM;
  ctx->lib = lib;
  char service[KHC_HOST_SIZE + 8];
  snprintf(service, sizeof service, "HTTP@%s", host);
  gss_buffer_desc name = {strlen(service), service};
  OM_uint32 minor = 0;
  OM_uint32 major = lib.importName(&minor, &name, &kHostBasedService, &ctx->target);
  if ((major & kRoutineErrorMask) != 0) {
    Describe(lib, major, minor, "naming the service", why, whySize);
    free(ctx);
    return KHC_ERR_UNAUTHORIZED;
  }
  gss_buffer_desc output = {0, nullptr};
  OM_uint32 flags = 0;
  major = lib.initSecContext(&minor, nullptr, &ctx->context, ctx->target, &kSpnego,
                             GSS_C_MUTUAL_FLAG, GSS_C_INDEFINITE, nullptr, nullptr, nullptr,
                             &output, &flags, nullptr);
  int rc = 0;
  if ((major & kRoutineErrorMask) != 0 ||
      (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED)) {
    Describe(lib, major, minor, "the Kerberos step", why, whySize);
    rc = KHC_ERR_UNAUTHORIZED;
  } else if (output.length == 0) {
    snprintf(why, whySize, "the Kerberos step gave no token");
    rc = KHC_ERR_UNAUTHORIZED;
  } else {
    *token = Base64Of(static_cast<const uint8_t *>(output.value), output.length);
    if (*token == nullptr) rc = KHC_ERR_NOMEM;
  }
  OM_uint32 ignored = 0;
  if (output.value != nullptr) lib.releaseBuffer(&ignored, &output);
  if (rc != 0) {
    NegotiateFree(ctx);
    return rc;
  }
  *out = ctx;
  return 0;
}

int NegotiateFinish(GssContext *ctx, const char *text, size_t length, char *why,
                    size_t whySize) noexcept {
  why[0] = '\0';
  if (length > kMaxServerToken) {
    snprintf(why, whySize, "the server's Negotiate token is longer than %zu characters",
             kMaxServerToken);
    return KHC_ERR_UNAUTHORIZED;
  }
  size_t n = 0;
  uint8_t *bytes = Base64Decode(text, length, &n);
  if (bytes == nullptr) {
    snprintf(why, whySize, "the server's Negotiate token is not base64");
    return KHC_ERR_UNAUTHORIZED;
  }
  gss_buffer_desc input = {n, bytes};
  gss_buffer_desc output = {0, nullptr};
  OM_uint32 minor = 0;
  OM_uint32 flags = 0;
  const OM_uint32 major = ctx->lib.initSecContext(
      &minor, nullptr, &ctx->context, ctx->target, &kSpnego, GSS_C_MUTUAL_FLAG,
      GSS_C_INDEFINITE, nullptr, &input, nullptr, &output, &flags, nullptr);
  free(bytes);
  OM_uint32 ignored = 0;
  if (output.value != nullptr) ctx->lib.releaseBuffer(&ignored, &output);
  if (major != GSS_S_COMPLETE) {
    Describe(ctx->lib, major, minor, "checking the server's token", why, whySize);
    return KHC_ERR_UNAUTHORIZED;
  }
  if ((flags & GSS_C_MUTUAL_FLAG) == 0) {
    snprintf(why, whySize, "the server's token does not prove the server (no mutual "
             "authentication)");
    return KHC_ERR_UNAUTHORIZED;
  }
  return 0;
}

void NegotiateFree(GssContext *ctx) noexcept {
  if (ctx == nullptr) return;
  OM_uint32 minor = 0;
  if (ctx->context != nullptr) ctx->lib.deleteSecContext(&minor, &ctx->context, nullptr);
  if (ctx->target != nullptr) ctx->lib.releaseName(&minor, &ctx->target);
  free(ctx);
}

}  // namespace kgw::http
