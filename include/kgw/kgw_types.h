/* kgw_types.h: the types that the driver's streams and the document analysis layer share.
 *
 * A stream (KgwHttpStream) is the driver's view of one document.  The analysis layer reads
 * its content and writes its snippet and META list; the driver owns everything else.  The
 * field records (KgwField) and the read descriptor (KgwReadDesc) are handed to the host:
 * on the 32-bit target their layout is fixed to the byte (checked below); on a 64-bit build
 * pointers keep their natural size and alignment and KgwReadDesc carries the real sizes.
 */
#ifndef KGW_KGW_TYPES_H
#define KGW_KGW_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "kgw/kgw_api.h"

KGW_EXTERN_C_BEGIN

/* The version stamp of the host interface, in KgwReadDesc and KgwCollInfoRequest. */
#define KGW_INTERFACE_VERSION 609

/* Record kinds, at offset 22 of a KgwField. */
#define KGW_FIELD_TEXT 340u   /* a named text field (or "Size") */
#define KGW_FIELD_CHUNK 258u  /* a piece of content */
#define KGW_FIELD_END 65535u  /* the end marker */

/* Flag at offset 20 of a text record. */
#define KGW_FIELD_NAMED 4u

/* Content is handed out in pieces of this many bytes; one read fills at most this many
 * records (also the size of a stream's record array). */
#define KGW_CHUNK_SIZE 16384
#define KGW_MAX_RECORDS 60

/* The read sequence of a stream. */
enum KgwReadState {
  KGW_READ_FIELDS = 0,
  KGW_READ_META = 1,
  KGW_READ_CONTENT = 2,
  KGW_READ_END = 3
};

/* One 40-byte record handed to the host.  Text records use name/number/value; chunk
 * records carry their pointer and length twice (offsets 8 and 28, 12 and 24). */
typedef struct KgwField {
  uint8_t reserved0[8];   /* 0: always 0 */
  const void *chunkBytes; /* 8: chunk: the bytes */
  uint32_t chunkSize;     /* 12: chunk: their number */
  uint32_t reserved16;    /* 16: always 0 */
  uint8_t flags;          /* 20: text: KGW_FIELD_NAMED */
  uint8_t reserved21;     /* 21: always 0 */
  uint16_t type;          /* 22: KGW_FIELD_TEXT, KGW_FIELD_CHUNK or KGW_FIELD_END */
  union {
    const char *name;     /* 24: text: the field name */
    uint32_t length;      /* 24: chunk: number of bytes */
  } u24;
  union {
    int32_t number;       /* 28: text: the document size for "Size", else 0 */
    const void *bytes;    /* 28: chunk: the bytes */
  } u28;
  uint32_t reserved32;    /* 32: always 0 */
  const char *value;      /* 36: text: the value; null for "Size" */
} KgwField;

/* The descriptor returned by every read (16 bytes on the target). */
typedef struct KgwReadDesc {
  uint16_t size;          /* 0: sizeof(KgwReadDesc), set when the stream is created */
  uint16_t version;       /* 2: KGW_INTERFACE_VERSION */
  uint16_t recordSize;    /* 4: sizeof(KgwField), written at every read */
  uint16_t reserved;      /* 6: 0 */
  int32_t count;          /* 8: records in this read */
  KgwField *records;      /* 12: the first record */
} KgwReadDesc;

KGW_ASSERT_LAYOUT32(sizeof(KgwField) == 40, "KgwField is 40 bytes");
KGW_ASSERT_LAYOUT32(offsetof(KgwField, chunkBytes) == 8, "KgwField chunk pointer at 8");
KGW_ASSERT_LAYOUT32(offsetof(KgwField, chunkSize) == 12, "KgwField chunk size at 12");
KGW_ASSERT_LAYOUT32(offsetof(KgwField, flags) == 20, "KgwField flags at 20");
KGW_ASSERT_LAYOUT32(offsetof(KgwField, type) == 22, "KgwField type at 22");
KGW_ASSERT_LAYOUT32(offsetof(KgwField, u24) == 24, "KgwField name/length at 24");
KGW_ASSERT_LAYOUT32(offsetof(KgwField, u28) == 28, "KgwField number/bytes at 28");
KGW_ASSERT_LAYOUT32(offsetof(KgwField, value) == 36, "KgwField value at 36");
KGW_ASSERT_LAYOUT32(sizeof(KgwReadDesc) == 16, "KgwReadDesc is 16 bytes");
KGW_ASSERT_LAYOUT32(offsetof(KgwReadDesc, count) == 8, "KgwReadDesc count at 8");
KGW_ASSERT_LAYOUT32(offsetof(KgwReadDesc, records) == 12, "KgwReadDesc records at 12");

/* One META name/content pair of a document.  Nodes are allocated zero-filled from the
 * general allocator; name and value are owned by the node.  The list holds the pairs in
 * the reverse of their order in the document. */
typedef struct MetaData {
  char *name;             /* the NAME attribute, 1 to 255 characters, case kept */
  char *value;            /* the CONTENT attribute, 1 to 32767 characters */
  uint8_t excluded;       /* 1: the pair must not reach the host */
  struct MetaData *next;
} MetaData;

/* The host's collection information block (owned by the host); the driver reads the words
 * named here and nothing else. */
typedef struct KgwCollInfo {
  void *word0;            /* 0 */
  void *owner;            /* 4: object whose method 13 releases the block */
  void *word8;            /* 8 */
  const char *appData;    /* 12: the collection's application data (name=value&...) */
  const char *path;       /* 16: the collection's path */
} KgwCollInfo;
KGW_ASSERT_LAYOUT32(offsetof(KgwCollInfo, owner) == 4, "KgwCollInfo owner at 4");
KGW_ASSERT_LAYOUT32(offsetof(KgwCollInfo, appData) == 12, "KgwCollInfo appData at 12");
KGW_ASSERT_LAYOUT32(offsetof(KgwCollInfo, path) == 16, "KgwCollInfo path at 16");

/* The collection handle: one per user (a stream, or one configuration pass). */
typedef struct TCollection {
  uint8_t valid;          /* 1 once created */
  void *ref;              /* the host's collection reference; may be null */
  KgwCollInfo *info;      /* fetched at first need, released with the handle */
} TCollection;

/* The stream object: one per open document, owned by the driver. Every string is owned by
 * the stream and null when absent. */
typedef struct KgwHttpStream {
  char *key;              /* copy of the document key */
  char *url;              /* the host's "URL", else a copy of key */
  TCollection *collection;
  char *filePath;         /* local file holding the document, when one was chosen */
  uint8_t deleteFile;     /* remove filePath once it has been read */
  char *content;          /* the whole document */
  int32_t size;           /* bytes in content */
  int32_t readOffset;     /* content bytes already handed out */
  int32_t readState;      /* enum KgwReadState */
  KgwField *fields;       /* KGW_MAX_RECORDS records, reused by every read */
  KgwReadDesc *readDesc;  /* returned by every read */
  char *mimeType;
  char *encoding;
  char *language;
  char *modified;
  char *created;
  char *title;
  char *ext;
  char *docFn;
  char *parentId;
  char *snippet;
  MetaData *metaList;
  MetaData *metaCursor;   /* next pair to hand out */
} KgwHttpStream;

KGW_EXTERN_C_END

#endif /* KGW_KGW_TYPES_H */
