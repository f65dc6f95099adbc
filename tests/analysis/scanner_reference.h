// The snippet and META scanners written the plain way, one byte at a time: the model that
// the library's scanners must match byte for byte on every content.  The library's own
// scanners skip runs of ordinary bytes with table look-ups and memchr; this model keeps the
// rules in their simplest form, so that a difference between the two is a fault of the
// fast one.  Shared by the differential test and the fuzz targets.
#ifndef KGW_TESTS_ANALYSIS_SCANNER_REFERENCE_H
#define KGW_TESTS_ANALYSIS_SCANNER_REFERENCE_H

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kgw/kpf_http.h"

namespace kgwref {

inline bool Space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r');
}

inline int Upper(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? u - ('a' - 'A') : u;
}

// 0 when the n characters at text (which must lie before limit) equal keyword, ignoring case.
inline bool Starts(const char *text, const char *limit, const char *keyword, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (text + i >= limit) return false;
    if (Upper(text[i]) != Upper(keyword[i])) return false;
  }
  return true;
}

inline const char *Find(const char *from, char c, const char *end) {
  for (const char *p = from; p < end; ++p)
    if (*p == c) return p;
  return nullptr;
}

inline const char *SkipElement(const char *from, const char *end, const char *name, size_t len) {
  for (const char *slash = Find(from, '/', end); slash != nullptr;
       slash = Find(slash + 1, '/', end)) {
    if (Starts(slash + 1, end, name, len)) {
      const char *after = slash + 1 + len;
      return after < end ? after + 1 : nullptr;
    }
  }
  return nullptr;
}

// The snippet getSnippet makes of content[0, n).
inline std::string Snippet(const char *content, size_t n) {
  std::string buf;
  const char *p = content;
  const char *const end = content + n;
  bool seenOpening = false, lastOpening = false;
  while (p < end) {
    if (buf.size() >= KPF_SNIPPET_TEXT_MAX) break;
    const char c = *p;
    if (c == '<') {
      ++p;
      if (p >= end) break;
      const bool closing = *p == '/';
      const char *next;
      if (Starts(p, end, "title", 5)) {
        next = SkipElement(p, end, "title", 5);
      } else if (Starts(p, end, "script", 6)) {
        next = SkipElement(p, end, "script", 6);
      } else {
        const char *gt = Find(p, '>', end);
        next = gt != nullptr ? gt + 1 : nullptr;
      }
      if (next == nullptr || next >= end) {
        p = end;
        break;
      }
      p = next;
      if (!closing && !lastOpening && seenOpening && !buf.empty() && buf.back() != '.') {
        buf += '.';
        if (buf.size() >= KPF_SNIPPET_TEXT_MAX) break;
      }
      if (closing) {
        lastOpening = false;
      } else {
        seenOpening = lastOpening = true;
      }
    } else if (Space(c)) {
      ++p;
      if (!buf.empty() && buf.back() != ' ') {
        buf += ' ';
        if (buf.size() >= KPF_SNIPPET_TEXT_MAX) break;
      }
      while (p < end && Space(*p)) ++p;
    } else if (c == '\0') {
      ++p;
    } else {
      buf += c;
      ++p;
    }
  }
  if (p < end) buf += "...";
  return buf;
}

struct Metas {
  std::vector<std::pair<std::string, std::string>> pairs;  // in document order
  bool cut = false;
};

// The value of a NAME or CONTENT attribute whose keyword (kwLen characters) is at *cur,
// as TakeValue reads it; false when the tag ends there.
inline bool Value(const char **cur, const char *end, size_t kwLen, const char **start,
                  size_t *length) {
  const char *p = *cur + kwLen;
  while (p < end && Space(*p)) ++p;
  if (p >= end || *p != '=') {
    *cur = p;
    return false;
  }
  ++p;
  while (p < end && Space(*p)) ++p;
  if (p >= end) {
    *cur = p;
    return false;
  }
  if (*p == '"' || *p == '\'') {
    const char quote = *p;
    *start = ++p;
    while (p < end && *p != quote && *p != '>') ++p;
  } else {
    *start = p;
    while (p < end && !Space(*p) && *p != '>') ++p;
  }
  size_t len = 0;
  while (*start + len < p && (*start)[len] != '\0') ++len;
  *length = len;
  *cur = p;
  return true;
}

// The pairs lookForMETAs finds in content[0, n), with its bounds.
inline Metas Find(const char *content, size_t n) {
  Metas out;
  const char *const end = content + n;
  size_t bytes = 0;
  for (const char *lt = Find(content, '<', end); lt != nullptr;) {
    const char *word = lt + 1;
    if (Starts(word, end, "META ", 5)) {
      const char *name = nullptr, *value = nullptr;
      size_t nameLen = 0, valueLen = 0;
      const char *cur = word;
      while (cur < end && *cur != '>') {
        while (cur < end && !Space(*cur) && *cur != '>') ++cur;
        while (cur < end && Space(*cur)) ++cur;
        if (cur >= end || *cur == '>') break;
        bool taken;
        if (Starts(cur, end, "NAME", 4))
          taken = Value(&cur, end, 4, &name, &nameLen);
        else if (Starts(cur, end, "CONTENT", 7))
          taken = Value(&cur, end, 7, &value, &valueLen);
        else
          continue;
        if (!taken) break;
      }
      if (name != nullptr && nameLen != 0 && value != nullptr && valueLen != 0) {
        const size_t n1 = nameLen < KPF_META_NAME_MAX ? nameLen : KPF_META_NAME_MAX;
        const size_t n2 = valueLen < KPF_META_VALUE_MAX ? valueLen : KPF_META_VALUE_MAX;
        if (out.pairs.size() >= KPF_META_PAIRS_MAX || n1 + n2 > KPF_META_BYTES_MAX - bytes) {
          out.cut = true;
          return out;
        }
        bytes += n1 + n2;
        out.pairs.emplace_back(std::string(name, n1), std::string(value, n2));
      }
      lt = Find(cur, '<', end);
    } else if (Starts(word, end, "/HEAD", 5)) {
      return out;
    } else {
      lt = Find(word, '<', end);
    }
  }
  return out;
}

}  // namespace kgwref

#endif  // KGW_TESTS_ANALYSIS_SCANNER_REFERENCE_H
