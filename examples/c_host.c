/* c_host: the smallest host of the document-source driver, in plain C.
 *
 * It loads kgw_url.so, finds the attribute table through KgwUrlGetMethods, creates a
 * driver with its callbacks, opens a session and one stream per location, and prints the
 * records each stream hands back.  The host's document holds two empty fields, "author"
 * and "keywords": a META pair is handed out only for a field the host declares empty.
 *
 *   cc $(pkg-config --cflags kgw_url) c_host.c -ldl -o c_host
 *   ./c_host "$(pkg-config --variable=driver kgw_url)" samples/sample.html
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kgw/kgw_driver.h"

/* The host's side of one document: the fields it holds (name, value). */
typedef struct HostDocument {
  const char *const (*fields)[2];
  size_t count;
} HostDocument;

static const char *const kFields[][2] = {{"author", ""}, {"keywords", ""}};

static int16_t OnMessage(void *errArg, uint16_t level, const char *text) {
  fprintf(stderr, "%s: message level %u: %s\n", (const char *)errArg, (unsigned)level, text);
  return 0;
}

/* "KgwDocRead": 0 and the value for a field the document holds, -1 for any other. */
static int16_t OnDocRead(void *document, const char *name, char *buffer, int32_t size) {
  const HostDocument *doc = document;
  for (size_t i = 0; i < doc->count; ++i) {
    if (strcmp(doc->fields[i][0], name) == 0 && size > 0) {
      snprintf(buffer, (size_t)size, "%s", doc->fields[i][1]);
      return 0;
    }
  }
  return -1;
}

/* The value of the attribute named name, or null. */
static const void *Attribute(const KgwAttributeTable *table, const char *name) {
  for (size_t i = 0; i < sizeof table->attributes / sizeof table->attributes[0]; ++i) {
    if (table->attributes[i].name == NULL) break;
    if (strcmp(table->attributes[i].name, name) == 0) return table->attributes[i].value;
  }
  return NULL;
}

/* Prints a value on one line: line feeds show as \n. */
static void PrintValue(const char *name, const char *value) {
  printf("%s: ", name);
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p == '\n')
      fputs("\\n", stdout);
    else
      putchar(*p);
  }
  putchar('\n');
}

/* Prints the records of one open stream; returns the content's size. */
static long PrintRecords(KgwStreamReadFunc streamRead, KgwHttpStream *stream) {
  long bytes = 0, chunks = 0;
  for (;;) {
    KgwReadDesc *desc = NULL;
    if (streamRead(NULL, stream, &desc) != 0 || desc == NULL) return -1;
    for (int32_t i = 0; i < desc->count; ++i) {
      const KgwField *r = &desc->records[i];
      if (r->type == KGW_FIELD_END) {
        printf("Content: %ld bytes in %ld chunks\n", bytes, chunks);
        return bytes;
      }
      if (r->type == KGW_FIELD_CHUNK) {
        bytes += (long)r->chunkSize;
        ++chunks;
      } else if (strcmp(r->u24.name, KGW_NAME_SIZE) == 0) {
        printf("%s: %ld\n", r->u24.name, (long)r->u28.number); /* a number, no value */
      } else if (r->value != NULL) {
        PrintValue(r->u24.name, r->value);
      }
    }
  }
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: c_host DRIVER LOCATION...\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 2;
  }
  KgwUrlGetMethodsFunc getMethods;
  void *entry = dlsym(library, KGW_ENTRY_GET_METHODS);
  memcpy(&getMethods, &entry, sizeof getMethods); /* a data pointer to a function */
  const KgwMethodsRecord *methods = entry != NULL ? getMethods() : NULL;
  if (methods == NULL || strcmp(methods->name, KGW_DRIVER_NAME) != 0) {
    fprintf(stderr, "c_host: %s is not the driver\n", argv[1]);
    return 2;
  }
  const KgwAttributeTable *table = methods->attributes;
  const void *v[7] = {Attribute(table, KGW_ATTR_DRIVER_NEW),
                      Attribute(table, KGW_ATTR_DRIVER_FREE),
                      Attribute(table, KGW_ATTR_SESSION_NEW),
                      Attribute(table, KGW_ATTR_SESSION_FREE),
                      Attribute(table, KGW_ATTR_STREAM_NEW),
                      Attribute(table, KGW_ATTR_STREAM_READ),
                      Attribute(table, KGW_ATTR_STREAM_FREE)};
  for (size_t i = 0; i < 7; ++i) {
    if (v[i] == NULL) {
      fprintf(stderr, "c_host: the attribute table lacks a method\n");
      return 2;
    }
  }
  KgwDriverNewFunc driverNew;
  KgwDriverFreeFunc driverFree;
  KgwSessionNewFunc sessionNew;
  KgwSessionFreeFunc sessionFree;
  KgwStreamNewFunc streamNew;
  KgwStreamReadFunc streamRead;
  KgwStreamFreeFunc streamFree;
  memcpy(&driverNew, &v[0], sizeof driverNew);
  memcpy(&driverFree, &v[1], sizeof driverFree);
  memcpy(&sessionNew, &v[2], sizeof sessionNew);
  memcpy(&sessionFree, &v[3], sizeof sessionFree);
  memcpy(&streamNew, &v[4], sizeof streamNew);
  memcpy(&streamRead, &v[5], sizeof streamRead);
  memcpy(&streamFree, &v[6], sizeof streamFree);
  printf("Multithreading: %ld\n", (long)(intptr_t)Attribute(table, KGW_ATTR_MULTITHREADING));

  /* The callback list: function pointers travel as the pairs' values. */
  KgwErrFunc errFunc = OnMessage;
  KgwDocReadFunc docRead = OnDocRead;
  KgwAttribute callbacks[4] = {{KGW_CB_ERRFUNC, NULL}, {KGW_CB_ERRARG, "c_host"},
                               {KGW_CB_DOC_READ, NULL}, {NULL, NULL}};
  memcpy(&callbacks[0].value, &errFunc, sizeof errFunc);
  memcpy(&callbacks[2].value, &docRead, sizeof docRead);

  KgwHttpDriver *driver = NULL;
  if (driverNew(&driver, NULL, NULL, callbacks) != 0) {
    fprintf(stderr, "c_host: DriverNew failed\n");
    return 2;
  }
  /* No collection: the session takes its settings from the environment. */
  KgwSessionParams session;
  memset(&session, 0, sizeof session);
  sessionNew(driver, NULL, &session);

  int status = 0;
  HostDocument document = {kFields, sizeof kFields / sizeof kFields[0]};
  for (int i = 2; i < argc; ++i) {
    KgwStreamParams params;
    memset(&params, 0, sizeof params);
    params.key = argv[i];
    params.document = &document;
    KgwHttpStream *stream = NULL;
    printf("== %s\n", argv[i]);
    const int rc = streamNew(driver, NULL, &stream, &params);
    if (rc != 0) {
      printf("failed: %d\n", rc); /* the driver has sent its message at level 2 */
      status = 1;
      continue;
    }
    if (PrintRecords(streamRead, stream) < 0) status = 1;
    streamFree(driver, stream);
  }
  sessionFree(driver);
  driverFree(driver);
  dlclose(library);
  return status;
}
