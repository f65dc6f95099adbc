/* kgw_api.h: the markers shared by every public header of the driver library.
 *
 * KGW_API marks a function or object that kgw_url.so exports.  The library is built with
 * hidden visibility and a version script; a symbol is exported only when it carries
 * KGW_API and is named in its module's export list (checked by a test).
 */
#ifndef KGW_KGW_API_H
#define KGW_KGW_API_H

#define KGW_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define KGW_EXTERN_C_BEGIN extern "C" {
#define KGW_EXTERN_C_END }
#define KGW_NOEXCEPT noexcept
#else
#define KGW_EXTERN_C_BEGIN
#define KGW_EXTERN_C_END
#define KGW_NOEXCEPT
#endif

/* Layout checks that hold on the 32-bit target only (pointers of 4 bytes). */
#if defined(__cplusplus)
#define KGW_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KGW_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#if defined(__i386__)
#define KGW_TARGET32 1
#define KGW_ASSERT_LAYOUT32(cond, msg) KGW_STATIC_ASSERT(cond, msg)
#else
#define KGW_TARGET32 0
#define KGW_ASSERT_LAYOUT32(cond, msg) KGW_STATIC_ASSERT(1, msg)
#endif

#endif /* KGW_KGW_API_H */
