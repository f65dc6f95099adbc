// The document scanners (lookForMETAs, getSnippet) over generated HTML of 1 MiB and 16 MiB,
// with memchr over the same bytes as the reference line.
//
// Two shapes of document are measured, because both scanners stop early on an ordinary page:
//   page   a head with a title and META tags, then a long body of text with markup.  The
//          META scan ends at the closing head tag and the snippet ends once its text is
//          full, so the time per call barely depends on the document's size.
//   whole  the shape that makes a scanner read every byte: for lookForMETAs a page whose
//          head is never closed (META tags are then looked for everywhere), for getSnippet
//          a body made of markup only (no text ever fills the snippet).
// Bytes/s is always the document's size over the time of one call, so the "page" figures
// say how little of a large page the scanners touch, and the "whole" figures compare with
// memchr, which reads every byte.
//
// Pages unlike the generated one, at 1 MiB, so that a change that helps the common page
// can be seen not to cost these (the META scan reads them whole, none has a closed head):
//   text     words and single blanks without markup
//   blanks   indented markup: newlines and runs of blanks between short tags and words
//   nul      words with NUL bytes and blanks among them
//   utf8     text in several scripts (bytes above 0x7f)
// Every case runs on both of the scanners' paths: 0 a word a step, 1 sixteen bytes a step
// with SSE2 (what the exported scanners take on an SSE2 processor).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/kpf_http_internal.h"
#include "kgw/internal/kpf_metas.h"
#include "kgw/kgw_types.h"
#include "kgw/kpf_http.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Text of the body: words of varied length, sentences and paragraphs, with inline markup.
// The generator is a fixed linear congruential sequence so every run scans the same bytes.
void AppendBody(std::string *out, size_t size, bool withText) {
  static const char *const kWords[] = {
      "index", "document", "search", "the", "of", "retrieval", "a", "collection",
      "driver", "network", "content", "field", "to", "and", "record", "engine",
      "server", "reply", "in", "page", "cache", "local", "file", "query"};
  static const char *const kInline[] = {"<b>", "</b>", "<i>", "</i>",
                                        "<a href=\"/doc/1234.html\">", "</a>"};
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  while (out->size() < size) {
    if (!withText) {
      // Layout markup without text or white space between the tags: nested blocks, table
      // cells, images.
      out->append("<div class=\"row\"><table><tr><td><img src=\"/i/p.gif\" alt=\"\"></td>"
                  "<td></td></tr></table></div>");
      continue;
    }
    out->append("<p>");
    const uint32_t sentences = 2 + next() % 5;
    for (uint32_t s = 0; s < sentences; ++s) {
      const uint32_t words = 6 + next() % 14;
      for (uint32_t w = 0; w < words; ++w) {
        if (next() % 16 == 0) out->append(kInline[next() % 6]);
        out->append(kWords[next() % (sizeof kWords / sizeof kWords[0])]);
        out->push_back(w + 1 == words ? '.' : ' ');
      }
      out->push_back(' ');
    }
    out->append("</p>\n");
  }
  out->resize(size);
}

std::string Head(bool closed, bool heading) {
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
      "<title>Quarterly report of the document collection</title>\n";
  for (int i = 0; i < 24; ++i) {
    head += "<meta name=\"keyword" + std::to_string(i) + "\" content=\"value number " +
            std::to_string(i) + " of the page\">\n";
  }
  head += "<META NAME=\"Author\" CONTENT=\"Records office\">\n"
          "<script type=\"text/javascript\">var x = 1; if (x < 2) { x = 3; }</script>\n";
  if (closed) head += "</head>\n";
  head += "<body>\n";
  if (heading) head += "<h1>Report</h1>\n";
  return head;
}

enum Shape { kPage = 0, kWhole = 1, kText = 2, kBlanks = 3, kNul = 4, kUtf8 = 5 };
constexpr int kShapes = 6;

const char *LabelOf(int which, Shape shape) {
  switch (shape) {
    case kPage: return "page";
    case kWhole: return which == 0 ? "whole (head never closed)" : "whole (markup only)";
    case kText: return "text";
    case kBlanks: return "blanks";
    case kNul: return "nul";
    case kUtf8: return "utf8";
  }
  return "";
}

// The pages unlike the generated one (see the top of this file), from the same fixed
// sequence of words.
void AppendOther(std::string *out, size_t size, Shape shape) {
  static const char *const kWords[] = {"index", "document", "the", "of", "retrieval", "a",
                                       "collection", "driver", "field", "record", "engine"};
  static const char *const kUtf8Words[] = {"\xc3\xbc" "ber", "na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac",
                                           "\xd1\x81\xd0\xbb\xd0\xbe\xd0\xb2\xd0\xbe", "word"};
  uint32_t seed = 4321;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  while (out->size() < size) {
    switch (shape) {
      case kText:
        out->append(kWords[next() % 11]);
        out->push_back(' ');
        break;
      case kBlanks:
        out->append("\n        <tr>\n            <td>  ");
        out->append(kWords[next() % 11]);
        out->append("   ");
        out->append(kWords[next() % 11]);
        out->append("  </td>\n        </tr>");
        break;
      case kNul:
        out->append(kWords[next() % 11]);
        out->append(next() % 2 == 0 ? std::string(1, '\0') : std::string(" \0 ", 3));
        break;
      default:
        out->append(kUtf8Words[next() % 5]);
        out->push_back(' ');
        break;
    }
  }
  out->resize(size);
}

// One document per scanner, shape and size, made once and kept for the whole run.
const std::string &Document(int which, size_t size, Shape shape) {
  static std::string cache[2][2][kShapes];
  const int s = size == kMiB ? 0 : 1;
  std::string &doc = cache[which][s][shape];
  if (doc.empty()) {
    const bool metaScanner = which == 0;
    if (shape >= kText) {
      doc = "<html><head><title>Other</title><meta name=\"k\" content=\"v\">\n";
      AppendOther(&doc, size, shape);
      return doc;
    }
    const bool markupOnly = !metaScanner && shape == kWhole;
    doc = Head(!(metaScanner && shape == kWhole), !markupOnly);
    AppendBody(&doc, size, !markupOnly);
  }
  return doc;
}

kgw::analysis::ScanPath PathOf(int64_t arg) {
  return arg == 1 ? kgw::analysis::ScanPath::kSse2 : kgw::analysis::ScanPath::kPortable;
}

KgwHttpStream StreamOver(const std::string &doc) {
  KgwHttpStream s{};
  s.content = const_cast<char *>(doc.data());
  s.size = static_cast<int32_t>(doc.size());
  return s;
}

void BM_memchr(benchmark::State &state) {
  const std::string &doc = Document(0, static_cast<size_t>(state.range(0)), kPage);
  for (auto _ : state) {
    // A byte that never occurs, so that every byte is read, as by a scanner that finds
    // nothing to stop at.
    const void *hit = std::memchr(doc.data(), '\x01', doc.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

void BM_lookForMETAs(benchmark::State &state) {
  const Shape shape = static_cast<Shape>(state.range(1));
  const std::string &doc = Document(0, static_cast<size_t>(state.range(0)), shape);
  const kgw::analysis::ScanPath path = PathOf(state.range(2));
  size_t pairs = 0;
  for (auto _ : state) {
    KgwHttpStream s = StreamOver(doc);
    bool cut = false;
    if (kgw::analysis::LookForMetasOn(path, &s, &cut, nullptr, nullptr) < 0) {
      state.SkipWithError("lookForMETAs ran out of memory");
      break;
    }
    pairs = 0;
    for (const MetaData *m = s.metaList; m != nullptr; m = m->next) ++pairs;
    FreeMetaData(s.metaList);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
  state.SetLabel(LabelOf(0, shape));
}

void BM_getSnippet(benchmark::State &state) {
  const Shape shape = static_cast<Shape>(state.range(1));
  const std::string &doc = Document(1, static_cast<size_t>(state.range(0)), shape);
  const kgw::analysis::ScanPath path = PathOf(state.range(2));
  size_t length = 0;
  for (auto _ : state) {
    KgwHttpStream s = StreamOver(doc);
    if (kgw::analysis::GetSnippetOn(path, &s) != KPF_HTTP_OK || s.snippet == nullptr) {
      state.SkipWithError("getSnippet made no snippet");
      break;
    }
    length = std::strlen(s.snippet);
    std::free(s.snippet);
  }
  state.counters["snippet_chars"] = static_cast<double>(length);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
  state.SetLabel(LabelOf(1, shape));
}

void Sizes(benchmark::internal::Benchmark *b) {
  for (int64_t path : {0, 1}) {
    for (int64_t size : {int64_t{1} * kMiB, int64_t{16} * kMiB})
      for (int64_t shape : {kPage, kWhole}) b->Args({size, shape, path});
    for (int64_t shape : {kText, kBlanks, kNul, kUtf8}) b->Args({int64_t{1} * kMiB, shape, path});
  }
}

}  // namespace

BENCHMARK(BM_memchr)->Arg(1 * kMiB)->Arg(16 * kMiB);
BENCHMARK(BM_lookForMETAs)->Apply(Sizes);
BENCHMARK(BM_getSnippet)->Apply(Sizes);

BENCHMARK_MAIN();
