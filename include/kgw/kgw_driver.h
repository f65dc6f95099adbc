/* kgw_driver.h: the driver's boundary with the host engine.
 *
 * A host loads kgw_url.so, finds the attribute table through KgwUrlGetMethods (or through
 * DLL_Entry and the kgw_url function it names), and calls the methods the table names:
 * DriverNew once, SessionNew before opening streams, then any number of StreamNew /
 * StreamRead / StreamFree, SessionFree, and DriverFree last.  The host serves the driver
 * through the callback list it gives to DriverNew and, where it leaves a callback out,
 * through the methods of the objects it passes (see the object layouts below).
 *
 * Every code is a 16-bit signed value widened to int: 0 is success, negative a failure
 * (KGW_DRIVER_CODES below).
 *
 * Layouts: on the 32-bit target every block and table below has the byte layout the host
 * relies on (checked with KGW_ASSERT_LAYOUT32).  Host objects reached through "the word at
 * offset N" are arrays of pointer-sized words: offset N is word N/4, also on 64-bit.
 */
#ifndef KGW_KGW_DRIVER_H
#define KGW_KGW_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "kgw/kgw_api.h"
#include "kgw/kgw_types.h"
#include "kgw/khttpc.h" /* the client's codes that the driver passes on (KHC_ERR_EOF...) */

KGW_EXTERN_C_BEGIN

/* Message levels of the host's message callback. */
#define KGW_MSG_ERROR 2u /* a document failed; one message per failed StreamNew */
#define KGW_MSG_INFO 16u /* a configuration note of SessionNew */

/* The driver's codes: what a failed StreamNew returns, and the one level-2 message sent
 * with each, as XX(name, value, message) rows.  The HTTP client's codes from KHC_ERR_EOF
 * on reach the host unchanged; the driver names them too (KGW_ERR_EOF is KHC_ERR_EOF, and
 * so on).  The client's KHC_ERR_FAILED, KHC_ERR_BADARG, KHC_ERR_NOMEM, KHC_ERR_BADURL,
 * KHC_ERR_UNAUTHORIZED and KHC_ERR_NOTFOUND arrive translated, as KGW_ERR_GENERAL,
 * KGW_ERR_INVALID_ARGS, KGW_ERR_NO_MEMORY, KGW_ERR_BAD_LOCATION, KGW_ERR_BAD_LOGIN and
 * KGW_ERR_NOT_FOUND.  A row whose message is KGW_GENERAL_MESSAGE (KGW_ERR_GENERAL,
 * KGW_ERR_OPEN_FAILED), and every code without a row (for instance a negative result of
 * the host's collection information callback), is sent as KGW_GENERAL_MESSAGE with the
 * code in decimal, e.g. "An unexpected error occurred (-2).".
 *
 *   KGW_ERR_GENERAL       general failure: a reply status outside 200 to 299 not named
 *                         below, a redirect to the same URL, a socket failure; an invalid
 *                         collection handle; also DriverNew without "ERRFUNC"
 *   KGW_ERR_INVALID_ARGS  a required argument is missing
 *   KGW_ERR_NO_MEMORY     no memory, or the working directory could not be read
 *   KGW_ERR_BAD_LOCATION  the URL is empty, has no host name or does not fit
 *   KGW_ERR_NOT_FOUND     no such file, the server answered 404, or a completed path
 *                         would pass KGW_PATH_MAX_CHARS characters
 *   KGW_ERR_BAD_LOGIN     the server answered 401 and no credentials could be used
 *   KGW_ERR_OPEN_FAILED   the file exists but cannot be opened
 *   KGW_ERR_EOF           the connection ended early, or the body's length is not its
 *                         Content-Length
 *   KGW_ERR_NOSTACK       the network protocol stack is missing or unusable
 *   KGW_ERR_TIMEOUT       a connect, write or read took longer than allowed
 *   KGW_ERR_HOSTNAME      the host name could not be resolved
 *   KGW_ERR_NETIO         reading from or writing to the connection failed
 *   KGW_ERR_FORBIDDEN     the server answered 403
 *   KGW_ERR_NOSSL         the SSL library could not be loaded
 *   KGW_ERR_SSLCONNECT    the proxy did not open the tunnel for an https: URL
 *   KGW_ERR_CAFILE        the SSL library is there but its trust store could not be loaded:
 *                         the CA file (KSSL_CA_FILE) is missing, unreadable or not PEM
 *   KGW_ERR_NOGSSAPI      a host listed in HTTP_NEGOTIATE asked for Negotiate and the
 *                         GSS-API library could not be loaded (the client's code, passed
 *                         on unchanged) */
#define KGW_DRIVER_CODES(XX)                                                               \
  XX(KGW_ERR_GENERAL, -2, KGW_GENERAL_MESSAGE)                                             \
  XX(KGW_ERR_INVALID_ARGS, -14, "Invalid arguments.")                                      \
  XX(KGW_ERR_NO_MEMORY, -22, "Out of memory.")                                             \
  XX(KGW_ERR_BAD_LOCATION, -25, "The document name or location is invalid.")               \
  XX(KGW_ERR_NOT_FOUND, -26, "The file could not be found.")                               \
  XX(KGW_ERR_BAD_LOGIN, -80, "An invalid user name or password was specified.")            \
  XX(KGW_ERR_OPEN_FAILED, -145, KGW_GENERAL_MESSAGE)                                       \
  XX(KGW_ERR_EOF, KHC_ERR_EOF, "The file could not be completely read (unexpected EOF).")  \
  XX(KGW_ERR_NOSTACK, KHC_ERR_NOSTACK, "The necessary protocol stack is missing or invalid.") \
  XX(KGW_ERR_TIMEOUT, KHC_ERR_TIMEOUT,                                                     \
     "Timed-out while trying to connect to or read from the network host.")                \
  XX(KGW_ERR_HOSTNAME, KHC_ERR_HOSTNAME, "The network host name is invalid.")              \
  XX(KGW_ERR_NETIO, KHC_ERR_NETIO, "Network connection failed while reading/writing.")     \
  XX(KGW_ERR_FORBIDDEN, KHC_ERR_FORBIDDEN, "Access to the file is forbidden.")             \
  XX(KGW_ERR_NOSSL, KHC_ERR_NOSSL, "SSL library could not be not found.")                  \
  XX(KGW_ERR_SSLCONNECT, KHC_ERR_SSLCONNECT, "SSL connection failed.")                    \
  XX(KGW_ERR_CAFILE, KHC_ERR_CAFILE, "The SSL trust store could not be loaded.")                   \
  XX(KGW_ERR_NOGSSAPI, KHC_ERR_NOGSSAPI, "The Kerberos (GSS-API) library could not be loaded.")
/* The message of every code without a message of its own; %d is the code. */
#define KGW_GENERAL_MESSAGE "An unexpected error occurred (%d)."
KGW_DECLARE_CODE(KGW_OK, 0)
KGW_DECLARE_CODES(KGW_DRIVER_CODES)

/* ---- Names a host looks up or passes ------------------------------------------------- */

/* The library's file, the entry points to find with dlsym, and the driver's name in the
 * methods record and the export table. */
#define KGW_DRIVER_FILE "kgw_url.so"
#define KGW_SSL_LIBRARY_FILE "kssl_us.so"
#define KGW_ENTRY_GET_METHODS "KgwUrlGetMethods"
#define KGW_ENTRY_DLL "DLL_Entry"
#define KGW_DRIVER_NAME "kgw_url"
/* The first word of the attribute table. */
#define KGW_ATTRIBUTES_TAG "Kgw"

/* The names of the attribute table's pairs.  KGW_ATTR_MULTITHREADING's value is the
 * integer 1, not a pointer: the host may call the driver from several threads. */
#define KGW_ATTR_DRIVER_NEW "DriverNew"
#define KGW_ATTR_DRIVER_FREE "DriverFree"
#define KGW_ATTR_MULTITHREADING "Multithreading"
#define KGW_ATTR_SESSION_NEW "SessionNew"
#define KGW_ATTR_SESSION_FREE "SessionFree"
#define KGW_ATTR_STREAM_NEW "StreamNew"
#define KGW_ATTR_STREAM_READ "StreamRead"
#define KGW_ATTR_STREAM_FREE "StreamFree"

/* The names of the host's callback list given to DriverNew (compared exactly). */
#define KGW_CB_ERRFUNC "ERRFUNC"                   /* KgwErrFunc, required */
#define KGW_CB_ERRARG "ERRARG"                     /* first argument of every message */
#define KGW_CB_COLL_GET_INFO "CollGetInfo"         /* KgwCollGetInfoFunc */
#define KGW_CB_COLL_GET_INFO_FREE "CollGetInfoFree" /* KgwCollGetInfoFreeFunc */
#define KGW_CB_DOC_READ "KgwDocRead"               /* KgwDocReadFunc */

/* Host fields the driver reads for a document (through "KgwDocRead"), besides the names of
 * the fields it hands out below and the names of META pairs.  "URL" is the address to fetch
 * when it differs from the key; "DOC_FN" and "_Cache_Fn" name a local file that holds the
 * content; "_Cache_Delete" not 0 removes the "_Cache_Fn" file once read. */
#define KGW_NAME_URL "URL"
#define KGW_NAME_DOC_FN "DOC_FN"
#define KGW_NAME_CACHE_FN "_Cache_Fn"
#define KGW_NAME_CACHE_DELETE "_Cache_Delete"
/* Read by the Notes/Domino helpers: a value holding "Notes" marks a Notes document. */
#define KGW_NAME_TYPE "_TYPE"
/* Fields handed out (after "URL" and "DOC_FN"), in their order; "Size" carries the
 * document's size as its number and a null value. */
#define KGW_NAME_MIME_TYPE "Mime-Type"
#define KGW_NAME_ENCODING "Encoding"
#define KGW_NAME_LANGUAGE "Language"
#define KGW_NAME_MODIFIED "Modified"
#define KGW_NAME_MODIFIED_INTERNAL "_Modified"
#define KGW_NAME_CREATED "Created"
#define KGW_NAME_CREATED_INTERNAL "_Created"
#define KGW_NAME_TITLE "Title"
#define KGW_NAME_EXT "Ext"
#define KGW_NAME_PARENT_ID "_PARENTID"
#define KGW_NAME_SNIPPET "Snippet"
#define KGW_NAME_SIZE "Size"

/* Sizes of the buffers the driver hands the host, and of the collection path buffer. */
#define KGW_FIELD_BUFFER 256   /* document fields */
#define KGW_FILE_BUFFER 261    /* "DOC_FN", "_Cache_Fn", "_Cache_Delete" */
#define KGW_PATH_BUFFER 262    /* TCollectionGetPath's buffer and the path work buffers */
#define KGW_PATH_MAX_CHARS 259 /* longest completed path before a separator is added */
#define KGW_VALUE_BUFFER 256   /* one configuration value (at most 255 characters) */

/* The user agent sent with every web request. */
#define KGW_USER_AGENT "Korvane-Page-Fetch/2.4"

/* ---- Host callbacks and object methods ------------------------------------------------ */

typedef struct KgwCollInfoRequest {
  uint16_t size;        /* 0: 28 */
  uint16_t version;     /* 2: KGW_INTERFACE_VERSION */
  uint8_t reserved[24]; /* 4..27: 0 */
} KgwCollInfoRequest;
KGW_STATIC_ASSERT(sizeof(KgwCollInfoRequest) == 28, "KgwCollInfoRequest is 28 bytes");

/* "ERRFUNC": a message for the host; text is valid only during the call. */
typedef int16_t (*KgwErrFunc)(void *errArg, uint16_t level, const char *text);
/* "CollGetInfo", and method 12 of a collection reference: stores the host's block (or
 * leaves null: no information) in *info; negative results are failures. */
typedef int16_t (*KgwCollGetInfoFunc)(void *collRef, KgwCollInfoRequest *request,
                                      KgwCollInfo **info);
/* "CollGetInfoFree", and method 13 of the block's owner (word at offset 4): releases it. */
typedef int16_t (*KgwCollGetInfoFreeFunc)(KgwCollInfo *info);
/* "KgwDocRead", and method 9 of the document's field object (word at offset 72; used when
 * the document's word at offset 16 is not 0): 0 and a NUL-terminated value (empty when
 * the document has none), or non-zero when the field cannot be read. */
typedef int16_t (*KgwDocReadFunc)(void *document, const char *name, char *buffer,
                                  int32_t size);

/* Indices (pointer-sized words, offset / 4) and method numbers of the host objects. */
#define KGW_COLLREF_METHOD_INFO 12   /* collection reference: method 12 */
#define KGW_COLLINFO_METHOD_FREE 13  /* owner of an information block: method 13 */
#define KGW_DOC_WORD_HAS_READER 4    /* document: word at offset 16 */
#define KGW_DOC_WORD_READER 18       /* document: word at offset 72 */
#define KGW_DOC_METHOD_READ 9        /* the field object's method 9 */

/* ---- Tables --------------------------------------------------------------------------- */

/* A name/value pair; lists end at the first null name. */
typedef struct KgwAttribute {
  const char *name;
  const void *value; /* a function, a data pointer or an integer, as the name says */
} KgwAttribute;

/* KgwHttpAttributes: "Kgw", eight pairs, a null name (72 bytes on the target). */
typedef struct KgwAttributeTable {
  const char *tag;
  KgwAttribute attributes[8];
  const char *end;
} KgwAttributeTable;
KGW_ASSERT_LAYOUT32(sizeof(KgwAttributeTable) == 72, "KgwHttpAttributes is 72 bytes");

/* gDrvrMethods: "kgw_url" and the attribute table (8 bytes on the target). */
typedef struct KgwMethodsRecord {
  const char *name;
  const KgwAttributeTable *attributes;
} KgwMethodsRecord;
KGW_ASSERT_LAYOUT32(sizeof(KgwMethodsRecord) == 8, "gDrvrMethods is 8 bytes");

/* The function that the export table names: stores the attribute table's address. */
typedef int (*KgwUrlFunc)(const KgwAttributeTable **out);

/* ---- Driver objects and host blocks --------------------------------------------------- */

/* One line of an authentication file. */
typedef struct AuthEntry {
  struct AuthEntry *next;
  char *host;     /* without the port */
  uint16_t port;  /* 80 when the line names none (or 0) */
  char *realm;
  char *user;
  char *password; /* may be empty; never shown in any message */
} AuthEntry;

/* The driver object, which also serves as the session. */
typedef struct KgwHttpDriver {
  KgwCollGetInfoFunc collGetInfo;
  KgwCollGetInfoFreeFunc collGetInfoFree;
  KgwDocReadFunc docRead;
  KgwErrFunc errFunc;
  void *errArg;
  char *userAgent;
  AuthEntry *authList;
  /* A session configured a time-out of its own (above 0): each read of a web transfer
   * then waits at most until the inactivity deadline instead of 90 seconds.  The driver
   * writes and reads it atomically, since a session may be made again while streams of
   * the driver run; a host only reads it, and only while no session is being made. */
  uint8_t timeoutSet;
} KgwHttpDriver;

/* The host's session block: only the collection reference (offset 12) is read. */
typedef struct KgwSessionParams {
  void *reserved[3];
  void *collectionRef; /* 12 */
} KgwSessionParams;
KGW_ASSERT_LAYOUT32(offsetof(KgwSessionParams, collectionRef) == 12,
                    "KgwSessionParams collection at 12");

/* The host's stream block: collection reference (16), key (24), document object (28). */
typedef struct KgwStreamParams {
  void *reserved0[4];
  void *collectionRef; /* 16 */
  void *reserved20;
  const char *key;     /* 24 */
  void *document;      /* 28 */
} KgwStreamParams;
KGW_ASSERT_LAYOUT32(offsetof(KgwStreamParams, collectionRef) == 16,
                    "KgwStreamParams collection at 16");
KGW_ASSERT_LAYOUT32(offsetof(KgwStreamParams, key) == 24, "KgwStreamParams key at 24");
KGW_ASSERT_LAYOUT32(offsetof(KgwStreamParams, document) == 28,
                    "KgwStreamParams document at 28");

/* ---- Method types: the values of the attribute table's pairs --------------------------- */

/* KgwUrlGetMethods and DLL_Entry, as found with dlsym. */
typedef const KgwMethodsRecord *(*KgwUrlGetMethodsFunc)(void);
typedef const KgwAttribute *(*KgwDllEntryFunc)(void);
/* "DriverNew" ... "StreamFree": the signatures of the methods declared below. */
typedef int (*KgwDriverNewFunc)(KgwHttpDriver **out, void *unused1, void *unused2,
                                const KgwAttribute *callbacks);
typedef int (*KgwDriverFreeFunc)(KgwHttpDriver *driver);
typedef int (*KgwSessionNewFunc)(KgwHttpDriver *driver, void *unused,
                                 const KgwSessionParams *params);
typedef int (*KgwSessionFreeFunc)(KgwHttpDriver *driver);
typedef int (*KgwStreamNewFunc)(KgwHttpDriver *driver, void *unused, KgwHttpStream **out,
                                const KgwStreamParams *params);
typedef int (*KgwStreamReadFunc)(void *unused, KgwHttpStream *stream, KgwReadDesc **out);
typedef int (*KgwStreamFreeFunc)(KgwHttpDriver *driver, KgwHttpStream *stream);

/* ---- Published tables and entry points ------------------------------------------------ */

/* The attribute table: DriverNew, DriverFree, Multithreading (1), SessionNew, SessionFree,
 * StreamNew, StreamRead, StreamFree. */
KGW_API extern const KgwAttributeTable KgwHttpAttributes;
/* The methods record returned by KgwUrlGetMethods. */
KGW_API extern const KgwMethodsRecord gDrvrMethods;
/* The table named export: ("kgw_url", kgw_url), then a null pair.  "export" cannot be
 * spelled in C++, so the declaration carries the symbol name as an assembler label. */
KGW_API extern const KgwAttribute kgwExportTable[2] __asm__("export");

/* Returns &gDrvrMethods, the same address at every call. */
KGW_API const KgwMethodsRecord *KgwUrlGetMethods(void) KGW_NOEXCEPT;
/* Returns the export table, the same address at every call. */
KGW_API const KgwAttribute *DLL_Entry(void) KGW_NOEXCEPT;
/* Stores &KgwHttpAttributes in *out (when out is not null); returns 0. */
KGW_API int kgw_url(const KgwAttributeTable **out) KGW_NOEXCEPT;

/* Creates the driver from the host's callback list ("ERRFUNC" required, "ERRARG",
 * "CollGetInfo", "CollGetInfoFree", "KgwDocRead"; names compared exactly, the later of two
 * equal names wins).  0 and *out holds the driver; KGW_ERR_GENERAL without "ERRFUNC" or
 * without memory, and *out is not written.  unused1/unused2 are not read. */
KGW_API int KgwHttpDriverNew(KgwHttpDriver **out, void *unused1, void *unused2,
                             const KgwAttribute *callbacks) KGW_NOEXCEPT;
/* Releases the driver (null accepted).  Every stream must be freed before.  Returns 0. */
KGW_API int KgwHttpDriverFree(KgwHttpDriver *driver) KGW_NOEXCEPT;
/* Configures the session: the HTTP client's time-outs and proxy and the credentials list,
 * from the collection's application data or else the environment; each applied setting
 * is reported at level 16.  Always 0.
 * Threads: streams of any driver may run while this runs (the client's settings are
 * guarded), but the driver's own credentials list is read by its streams without a lock:
 * SessionNew and SessionFree of a driver must not overlap that driver's open streams.  A
 * host that reconfigures while documents are read uses a second driver object for it. */
KGW_API int KgwHttpSessionNew(KgwHttpDriver *driver, void *unused,
                              const KgwSessionParams *params) KGW_NOEXCEPT;
/* Empties the credentials list.  Always 0. */
KGW_API int KgwHttpSessionFree(KgwHttpDriver *driver) KGW_NOEXCEPT;

/* Opens a stream for the document of params and fetches it whole.  0 and *out holds the
 * stream; otherwise a negative code, reported once at level 2, and *out is null.  A null
 * params or key gives KGW_ERR_INVALID_ARGS. */
KGW_API int KgwHttpStreamNew(KgwHttpDriver *driver, void *unused, KgwHttpStream **out,
                             const KgwStreamParams *params) KGW_NOEXCEPT;
/* Hands out the next batch of records: the fields, the META pairs (60 a call), the
 * content (one 16384-byte chunk a call), then the end marker, again at every later call.
 * 0 and *out points to the stream's descriptor (valid, with its records, until the next
 * read or the free); KGW_ERR_GENERAL for a stream in no valid state (or null arguments:
 * KGW_ERR_INVALID_ARGS). */
KGW_API int KgwHttpStreamRead(void *unused, KgwHttpStream *stream,
                              KgwReadDesc **out) KGW_NOEXCEPT;
/* Releases the stream and everything it handed out (null accepted).  Returns 0. */
KGW_API int KgwHttpStreamFree(KgwHttpDriver *driver, KgwHttpStream *stream) KGW_NOEXCEPT;

/* Sends text to the host's message callback; returns the callback's result as 16-bit
 * signed (KGW_ERR_INVALID_ARGS for a null driver or text). */
KGW_API int kgwHttpMessage(KgwHttpDriver *driver, uint16_t level,
                           const char *text) KGW_NOEXCEPT;

/* ---- Collection handle ------------------------------------------------------------------ */

/* Creates a handle for ref (null allowed; the host is not called).  0, KGW_ERR_INVALID_ARGS
 * for a null out, KGW_ERR_NO_MEMORY without memory (then *out is not written). */
KGW_API int TCollectionNew(KgwHttpDriver *driver, TCollection **out, void *ref) KGW_NOEXCEPT;
/* Releases the handle in *place and the host's block it holds; *place becomes null. */
KGW_API void TCollectionFree(KgwHttpDriver *driver, TCollection **place) KGW_NOEXCEPT;
/* Copies the collection path into buffer (KGW_PATH_BUFFER bytes; empty when the host has
 * no information).  KGW_ERR_INVALID_ARGS for a null handle or buffer, the host's negative
 * code, or KGW_ERR_NOT_FOUND for a path that does not fit (the buffer then holds the empty
 * string). */
KGW_API int TCollectionGetPath(KgwHttpDriver *driver, TCollection *handle,
                               char *buffer) KGW_NOEXCEPT;
/* Stores the application data (borrowed from the host until the handle is freed; null
 * when there is none) in *out.  KGW_ERR_INVALID_ARGS for a null out; a host failure is
 * returned and *out is not written. */
KGW_API int TCollectionGetAppData(KgwHttpDriver *driver, TCollection *handle,
                                  const char **out) KGW_NOEXCEPT;

/* ---- Configuration helpers ---------------------------------------------------------------- */

/* Looks name up (ignoring case) in the whole name=value&... text and copies the trimmed
 * value into value (KGW_VALUE_BUFFER bytes; empty when absent or over 255 characters).  1
 * when the name was found, else 0.  (The session configuration hands it only the first
 * 511 characters of the collection's application data.) */
KGW_API int GetValueFromSearchString(const char *search, const char *name,
                                     char *value) KGW_NOEXCEPT;
/* Adds the entries of the authentication file at path in front of the driver's list.  A
 * file that cannot be opened adds nothing; running out of memory keeps what was read.
 * The file is opened without blocking and must be a regular file; at most its first
 * KGW_AUTHFILE_MAX_BYTES bytes and KGW_AUTHFILE_MAX_ENTRIES entries are taken.  A path
 * that is not a regular file, and each limit that cuts the file short, is reported once
 * at level 2 (KGW_MSG_ERROR); the entries read so far stay. */
#define KGW_AUTHFILE_MAX_BYTES (1024 * 1024)
#define KGW_AUTHFILE_MAX_ENTRIES 10000
KGW_API void ParseAuthFile(KgwHttpDriver *driver, const char *path) KGW_NOEXCEPT;
/* The next white-space separated (or double-quoted) field at *cursor, terminated in
 * place; *cursor moves past it.  Null at the end of the text or for an empty unquoted
 * field. */
KGW_API char *GetNextArg(char **cursor) KGW_NOEXCEPT;

/* The HTTP client's credentials callback: authArg is the driver.  Writes the user and
 * password of the first entry matching port, realm (ignoring case) and host (by official
 * name) into the buffers, each cut to its size - 1, and returns 0; KGW_ERR_GENERAL and
 * nothing written otherwise. */
KGW_API int KpfAuthFunc(void *authArg, const char *host, uint16_t port,
                        const char *realm, char *user, uint16_t userSize,
                        char *password, uint16_t passwordSize) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KGW_DRIVER_H */
