/* kpf_note.h: Notes and Domino document URLs.
 *
 * Helpers for documents that come from Notes databases: whether a host document is a Notes
 * document, the address under which a Domino server shows it, and the HTML BASE element of
 * a URL.  Nothing in the driver calls them; they are exported for other modules.  All
 * three may run on several threads at once.
 */
#ifndef KGW_KPF_NOTE_H
#define KGW_KPF_NOTE_H

#include <stdint.h>

#include "kgw/kgw_api.h"

KGW_EXTERN_C_BEGIN

/* Method 9 of a host document object: reads field name into buf (size bytes).  The result
 * is a 16-bit value: 0 when buf holds the value (empty when the document has none). */
typedef int (*KgwDocFieldMethod)(void *document, const char *name, char *buf, int size);
#define KGW_DOC_FIELD_METHOD 9
#define KGW_DOC_FIELD_SIZE 256

/* The size of GetBaseURL's result buffer (at most 511 characters and a zero). */
#define KPF_BASE_URL_SIZE 512

/* True (1) when the document's "_TYPE" field, read with the document object's method 9
 * into a 256-byte buffer, can be read and contains "Notes" (case counts).  False (0) for a
 * null document, a document without a method table or method 9, or a failed read.  The
 * context is not used. */
KGW_API uint8_t IsNotesDocument(void *context, void *document) KGW_NOEXCEPT;

/* Writes "http://server/database/$defaultView/document" to url.  serverDb is "server,
 * database" (may be null: both empty).  An identifier longer than 8 characters must have
 * the three-part form (three parts of 16 characters separated by colons, 50 in all): the
 * database and document then come from it, each 8-character half pair exchanged; an
 * identifier of 8 characters or fewer is the document as it stands.  Returns true (1) when
 * the address was written; false (0), writing nothing, when the lengths of server, database
 * and document plus 27 reach size, when the identifier lacks the three-part form, for a null
 * identifier or output, or when memory runs out.  The context is not used. */
KGW_API uint8_t GetDominoUrl(void *context, const char *identifier, const char *serverDb,
                             char *url, int32_t size) KGW_NOEXCEPT;

/* The base of url (its text up to the first "/" after the "://" of its scheme, or from its
 * eighth character on when it has no scheme; the whole URL without such a "/") alone (flag 0) or inside "<BASE HREF=\"...\">\n" (flag non-zero).  The
 * result is at most 511 characters: the base is shortened until it fits.  Returns the
 * calling thread's own 512-byte buffer, overwritten by that thread's next call; a null url
 * gives the empty text. */
KGW_API const char *GetBaseURL(uint8_t flag, const char *url) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KPF_NOTE_H */
