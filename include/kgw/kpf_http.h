/* kpf_http.h: the snippet and META scanners of the document analysis layer.
 *
 * Both scanners read a stream's content and size (nothing at or past content + size is
 * ever read, whatever the markup) and leave their result in the stream, which owns it:
 * getSnippet a short plain-text excerpt (markup removed, white space folded, block
 * boundaries marked with a full stop), lookForMETAs the NAME/CONTENT pairs of the META tags
 * of the document's head.  Each call works on one stream only; no shared state.
 */
#ifndef KGW_KPF_HTTP_H
#define KGW_KPF_HTTP_H

#include <stdint.h>

#include "kgw/kgw_api.h"
#include "kgw/kgw_types.h"

KGW_EXTERN_C_BEGIN

#define KPF_HTTP_OK 0
#define KPF_HTTP_ERR_NO_MEMORY (-2)

/* The snippet block: at most KPF_SNIPPET_TEXT_MAX characters of text, then "..." when the
 * document has more, then the terminating zero. */
#define KPF_SNIPPET_SIZE 400
#define KPF_SNIPPET_TEXT_MAX 395

/* The longest META name and value kept; longer ones are cut. */
#define KPF_META_NAME_MAX 255
#define KPF_META_VALUE_MAX 32767

/* The most META pairs kept for one document, and the most bytes of their names and values
 * together (as kept, without the terminating zeros): a page of tiny tags must not cost
 * many times its own size in list nodes, nor hand the host millions of fields. */
#define KPF_META_PAIRS_MAX 1000
#define KPF_META_BYTES_MAX (1024 * 1024)

/* Makes the stream's snippet from its content: a new 400-byte block from the general
 * allocator stored in stream->snippet (a snippet already there is released first).  An
 * empty content (or a null stream or content) makes no snippet.  Returns 0, or -2 when the
 * block cannot be allocated (stream->snippet is then left as it was: null when the driver
 * calls it, since it runs only for streams without a snippet). */
KGW_API int getSnippet(KgwHttpStream *stream) KGW_NOEXCEPT;

/* Puts a MetaData node at the front of stream->metaList for every META tag before the
 * closing head tag (or anywhere, without one) that has a non-empty NAME and a non-empty
 * CONTENT: the list holds the pairs in the reverse of their document order.  Names are cut
 * to 255 characters, values to 32767.  At most KPF_META_PAIRS_MAX pairs are kept, and no
 * pair that would bring their names and values past KPF_META_BYTES_MAX bytes: the first
 * pair beyond either bound ends the scan (the pairs before it stay).  Returns 0 (also for a
 * null stream or content, and for a scan the bounds ended); -2 when memory runs out: the
 * pairs found before stay in the list and the scan ends. */
KGW_API int lookForMETAs(KgwHttpStream *stream) KGW_NOEXCEPT;

/* Releases node after node from first on: name, value and node.  Null does nothing.  The
 * pointer that held the list is not touched (the caller clears it). */
KGW_API void FreeMetaData(MetaData *first) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KPF_HTTP_H */
