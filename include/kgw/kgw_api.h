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

/* Status codes.  Each layer lists its codes once, as the rows XX(name, value, message) of a
 * map macro in its header (KS_CODES, KSSL_CODES, KHC_CODES, KGW_DRIVER_CODES,
 * KOS_FILE_CODES, KOS_PATH_CODES).  KGW_DECLARE_CODES(table) declares every row as a
 * constant of type int, the same type a caller would get from a number, so that codes of
 * different layers mix freely in comparisons and conditional expressions: an enumeration
 * constant in C (where those are int), a constexpr int in C++ (where each enumeration
 * would be a type of its own).  The library makes its name and message look-ups, and its
 * tests their walks, from the same rows, so a code cannot be named one way here and another
 * way there.  KGW_DECLARE_CODE declares one constant the same way (the success codes). */
#ifdef __cplusplus
#define KGW_DECLARE_CODE(name, value) constexpr int name = (value);
#else
#define KGW_DECLARE_CODE(name, value) enum { name = (value) };
#endif
#define KGW_DECLARE_CODE_ROW_(name, value, message) KGW_DECLARE_CODE(name, value)
#define KGW_DECLARE_CODES(table) table(KGW_DECLARE_CODE_ROW_)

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
