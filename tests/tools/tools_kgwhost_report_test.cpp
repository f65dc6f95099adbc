// kgwhost's escapes and hints, fed directly: the text of every line it prints, and the hint
// of a failure made from the layers' notes (including notes that a scripted peer cannot
// provoke from every client version, such as the client's own words on why a body ended).

#define KGWHOST_NO_MAIN
#include "tools/kgwhost.cpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace {

TEST(KgwhostEscape, EveryControlIsEscapedAndCharactersPass) {
  const struct {
    const char *what;
    std::string in, line, json;
  } cases[] = {
      {"plain text", "Field Notes", "Field Notes", "Field Notes"},
      {"terminal sequences", "r\x1b[2J\x1b]0;owned\x07", "r\\x1B[2J\\x1B]0;owned\\x07",
       "r\\u001B[2J\\u001B]0;owned\\u0007"},
      {"line ends and tabs", "a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td"},
      {"DEL and NUL", std::string("a\x7f" "b\0c", 5), "a\\x7Fb\\x00c", "a\\u007Fb\\u0000c"},
      {"raw C1 bytes", "\x85\x8d\x9b\x9c\x9d", "\\x85\\x8D\\x9B\\x9C\\x9D",
       "\\u0085\\u008D\\u009B\\u009C\\u009D"},
      {"C1 controls written as UTF-8", "x\xc2\x85y\xc2\x9b", "x\\u0085y\\u009B",
       "x\\u0085y\\u009B"},
      {"UTF-8 characters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\xa6 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\xa6 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\xa6 \xc2\xa0"},
      {"Latin-1 letters", "caf\xe9", "caf\xe9", "caf\\u00E9"},
      {"a sequence cut short, then a C1 byte", "\xe2\x82", "\xe2\\x82", "\\u00E2\\u0082"},
      {"backslash and quote", "a\\b\"c", "a\\\\b\"c", "a\\\\b\\\"c"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Escape(c.in), c.line);
    EXPECT_EQ(Json(c.in), "\"" + c.json + "\"");
  }
}

// The scan takes eight bytes at a time: a control byte is found at every offset of a long
// text, next to UTF-8 that crosses the eight-byte steps.
TEST(KgwhostEscape, ControlsAreFoundAtEveryOffset) {
  const std::string plain(37, 'a');
  for (const char *control : {"\x1b", "\x7f", "\x9b", "\xc2\x9b", "\\"}) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string in = plain;
      in.insert(at, control);
      in.insert(0, "\xc3\xa9");
      const std::string out = Escape(in);
      SCOPED_TRACE(std::to_string(at));
      EXPECT_EQ(out.find_first_of("\x1b\x7f\x9b"), std::string::npos) << out;
      EXPECT_EQ(out.substr(0, 2), "\xc3\xa9");
      EXPECT_EQ(out.size(), in.size() + (control[0] == '\\' ? 1 : control[1] ? 4 : 3)) << out;
    }
  }
}

Failure DiagnoseNotes(int rc, const std::string &key, std::vector<std::string> notes,
                      const Options &opts = Options()) {
  Outcome o;
  o.result.key = key;
  o.result.rc = rc;
  o.result.notes = std::move(notes);
  return Diagnose(o, opts);
}

// The hint follows what the client's note says ended the transfer (the notes as the client
// writes them).
TEST(KgwhostHints, TheClientsWordsOnWhyATransferEnded) {
  const std::string url = "http://127.0.0.1:8080/x";
  const std::string reply = "reply: HTTP/1.1 200 OK (head 40 bytes, first byte after 1 ms)";
  const struct {
    const char *what;
    int rc;
    std::string failed;
    int exitClass;
    const char *hint;
    const char *notInHint;
    const char *cause;
  } cases[] = {
      {"the maximum time", KHC_ERR_TIMEOUT,
       "failed: client code -1207 after 2001 ms: the maximum time (2 s) ended the transfer "
       "after 3 of 100 body bytes",
       kExitNetwork,
       "the maximum time (2 s) ended the transfer after 3 of 100 body bytes: raise -m", "-T",
       "KHC_ERR_TIMEOUT (maximum time)"},
      {"an idle peer", KHC_ERR_TIMEOUT,
       "failed: client code -1207 after 5001 ms: no byte arrived for 5 s", kExitNetwork,
       "no byte arrived for 5 s: raise -T", "-m", "KHC_ERR_TIMEOUT (idle)"},
      {"a malformed chunked body", KGW_ERR_EOF,
       "failed: client code -1205 after 3 ms: malformed chunked body: a chunk-size line does "
       "not begin with a hex digit (after 5 body bytes)",
       kExitNetwork,
       "the server sent a malformed chunked body: a chunk-size line does not begin with a hex "
       "digit (after 5 body bytes): its framing is wrong, the connection was not cut",
       "ended before", "KHC_ERR_EOF (chunked framing)"},
      {"a connection cut short", KGW_ERR_EOF,
       "failed: client code -1205 after 3 ms: the connection ended after 30 of 100 body bytes",
       kExitNetwork, "the connection ended after 30 of 100 body bytes: the server or a proxy",
       "chunked", "KHC_ERR_EOF (cut short)"},
      {"a reset mid-body", KGW_ERR_NETIO,
       "failed: client code -1209 after 200 ms: the peer reset the connection after 30 body "
       "bytes (100 announced)",
       kExitNetwork, "the peer reset the connection after 30 body bytes",
       "while sending or receiving", "KHC_ERR_NETIO (reset)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Failure f = DiagnoseNotes(c.rc, url, {reply, c.failed});
    EXPECT_EQ(f.exitClass, c.exitClass);
    EXPECT_NE(f.hint.find(c.hint), std::string::npos) << f.hint;
    EXPECT_EQ(f.hint.find(c.notInHint), std::string::npos) << f.hint;
    EXPECT_EQ(f.cause, c.cause);
  }
  // Without those words a transfer that lasted the whole maximum time was ended by it.
  Options opts;
  opts.maxTime = 2;
  Failure f = DiagnoseNotes(KHC_ERR_TIMEOUT, url, {reply, "failed: client code -1207 after 2001 ms"},
                            opts);
  EXPECT_NE(f.hint.find("the maximum time (2 s) ended the transfer: raise -m"), std::string::npos)
      << f.hint;
  f = DiagnoseNotes(KHC_ERR_TIMEOUT, url, {reply, "failed: client code -1207 after 900 ms"}, opts);
  EXPECT_NE(f.hint.find("raise -T"), std::string::npos) << f.hint;
}

TEST(KgwhostHints, ProxiesTunnelsAndPorts) {
  const std::string fellBack = "proxy: 127.0.0.1:3128 could not be reached, falling back to direct";
  // A failure after the fall-back names the dead proxy first, and no longer advises -x for
  // a name that does not resolve.
  Failure f = DiagnoseNotes(KHC_ERR_HOSTNAME, "http://nosuch.invalid/",
                            {"proxy: through 127.0.0.1:3128",
                             "connect: 127.0.0.1:3128 (IPv4) failed: Connection refused (0 ms)",
                             fellBack, "failed: client code -1208 after 1 ms"});
  EXPECT_EQ(f.exitClass, kExitNetwork);
  EXPECT_EQ(f.hint.rfind("the proxy 127.0.0.1:3128 could not be reached", 0), 0u) << f.hint;
  EXPECT_EQ(f.hint.find("proxy with -x"), std::string::npos) << f.hint;
  // A 407 answering CONNECT is an authentication failure, as on a plain request.
  f = DiagnoseNotes(KHC_ERR_SSLCONNECT, "https://example.org/",
                    {"proxy: through 127.0.0.1:3128",
                     "reply: HTTP/1.0 407 Proxy Authentication Required (head 80 bytes, first "
                     "byte after 1 ms)",
                     "tls: the proxy did not open the tunnel (its answer was not 200)"});
  EXPECT_EQ(f.exitClass, kExitAuth);
  EXPECT_NE(f.hint.find("407 Proxy Authentication Required"), std::string::npos) << f.hint;
  EXPECT_NE(f.hint.find("-x host:port:user:password"), std::string::npos) << f.hint;
  // A 400 to a plain request may come from a TLS port; through a proxy or over TLS not.
  const std::string bad = "reply: HTTP/1.1 400 Bad Request (head 47 bytes, first byte after 0 ms)";
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org:8443/", {bad});
  EXPECT_NE(f.hint.find("try the same URL with https:"), std::string::npos) << f.hint;
  EXPECT_EQ(f.cause, "KGW_ERR_GENERAL (status 400)");
  f = DiagnoseNotes(KGW_ERR_GENERAL, "https://example.org/", {"tls: TLSv1.3, cipher X", bad});
  EXPECT_EQ(f.hint.find("https:"), std::string::npos) << f.hint;
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org/", {"proxy: through 127.0.0.1:3128", bad});
  EXPECT_EQ(f.hint.find("https:"), std::string::npos) << f.hint;
  // A redirect loop is a redirect that is not followed to its end.
  std::vector<std::string> loop;
  for (int i = 0; i < 10; ++i) loop.push_back("redirect: 302 to http://example.org/" + std::to_string(i % 2));
  loop.push_back("failed: client code -1201 after 5 ms");
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org/0", loop);
  EXPECT_EQ(f.exitClass, kExitServer);
  EXPECT_EQ(f.cause, "KHC_ERR_FAILED (redirect loop)");
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org/0",
                    {"reply: HTTP/1.0 302 Found (head 60 bytes, first byte after 0 ms)",
                     "failed: client code -1201 after 1 ms: a redirect (302) to the same URL"});
  EXPECT_EQ(f.exitClass, kExitServer);
  EXPECT_EQ(f.hint, "the server sends a redirect (302) to the same URL: a loop that cannot be "
                    "followed");
  // Whatever else the client says went wrong is the hint, rather than "run with -v".
  f = DiagnoseNotes(KGW_ERR_GENERAL, "http://example.org/0",
                    {"failed: client code -1201 after 4 ms: more than 16 interim (1xx) replies "
                     "or 65536 bytes of their heads"});
  EXPECT_EQ(f.hint, "the transfer failed: more than 16 interim (1xx) replies or 65536 bytes of "
                    "their heads");
}

// The connect notes tell of every attempt: the hint looks at the ones that failed, and only
// when none connected.
TEST(KgwhostHints, ConnectionAttempts) {
  Failure f = DiagnoseNotes(
      KGW_ERR_GENERAL, "http://dual.example/",
      {"connect: [fd00::1]:80 (IPv6) failed: Network is unreachable (0 ms)",
       "connect: 192.0.2.1:80 (IPv4) failed: Connection refused (1 ms, begun 0 ms after the first)",
       "connect: 14 more addresses not tried: the time-out ran out",
       "failed: client code -1201 after 3 ms"});
  EXPECT_EQ(f.exitClass, kExitNetwork);
  EXPECT_EQ(f.hint, "the connection failed (192.0.2.1:80 (IPv4) failed: Connection refused): "
                    "check that the server or proxy is up on that port");
  EXPECT_EQ(f.cause, "KHC_ERR_FAILED (connect)");
  // An attempt that timed out beside one that connected is not why the transfer timed out.
  f = DiagnoseNotes(KHC_ERR_TIMEOUT, "http://dual.example/",
                    {"connect: [fd00::1]:80 (IPv6) timed out after 3001 ms",
                     "connect: 192.0.2.1:80 (IPv4) connected (250 ms, begun 250 ms after the first)",
                     "failed: client code -1207 after 9000 ms"});
  EXPECT_EQ(f.hint.find("connection attempt"), std::string::npos) << f.hint;
  f = DiagnoseNotes(KHC_ERR_TIMEOUT, "http://dual.example/",
                    {"connect: [fd00::1]:80 (IPv6) timed out after 3001 ms",
                     "failed: client code -1207 after 3001 ms"});
  EXPECT_NE(f.hint.find("the connection attempt got no answer"), std::string::npos) << f.hint;
}


// The escaping written the slow way, one byte (or one whole character) at a time, from the
// rules rather than from the program's tables: what the word and vector searches must give.
std::string ReferenceEscape(const std::string &in, bool json) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto hex = [](unsigned v) { return std::string{kHex[v >> 4], kHex[v & 0xF]}; };
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\') out += "\\\\";
      else if (json && c == '"') out += "\\\"";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) out += (json ? "\\u00" : "\\x") + hex(c);
      else out += static_cast<char>(c);
      continue;
    }
    // Decode one character and refuse what UTF-8 does not allow.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    unsigned code = n == 4 ? c & 0x07u : n == 3 ? c & 0x0Fu : c & 0x1Fu;
    bool valid = n != 0 && c <= 0xF7 && i + n <= in.size();
    for (size_t k = 1; valid && k < n; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      valid = (b & 0xC0) == 0x80;
      code = code << 6 | (b & 0x3Fu);
    }
    const unsigned least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    valid = valid && code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (valid && code >= 0x80 && code <= 0x9F) {
      out += "\\u00" + hex(code);  // a C1 control, written as a character
      i += n;
    } else if (valid) {
      out += in.substr(i, n);
      i += n;
    } else {
      // A byte that is no character: Latin-1 in JSON, itself in a line unless a C1 control.
      out += json ? "\\u00" + hex(c) : c >= 0xA0 ? std::string(1, static_cast<char>(c))
                                                  : "\\x" + hex(c);
      ++i;
    }
  }
  return out;
}

// Every search the program may choose on this machine, and the portable one that every
// machine has: the search alone and the escaping built on it.
struct Search {
  const char *name;
  PlainRunFn run;
  EscapeFn escape;
};

std::vector<Search> Searches() {
  std::vector<Search> searches = {{"words", &PlainRunWords, &EscapeWords}};
#if defined(__x86_64__)
  searches.push_back({"sse2", &PlainRunSse2, &EscapeSse2});
#elif defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) searches.push_back({"sse2", &PlainRunSse2, &EscapeSse2});
#endif
  return searches;
}

// The word-at-a-time and vector searches against the slow reference, on texts made of every
// byte, C1 controls as raw bytes and as UTF-8, characters of every length, overlong forms,
// surrogates, values past U+10FFFF and sequences cut short, between runs of plain text of
// every length around the word and vector sizes; each text is also escaped from every
// start to every end, so that every cut of a sequence and every alignment is met.
TEST(KgwhostEscape, SearchesMatchAByteByByteReference) {
  std::vector<std::string> pieces = {
      "\xc2\x80", "\xc2\x9f", "\xc2\xa0", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xe2\x82\xac",
      "\xed\x9f\xbf", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
      // Overlong forms, surrogates, past U+10FFFF, lead bytes that never start a character.
      "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xf0\x80\x80\x80",
      "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80", "\xfe", "\xff",
      // Sequences cut short or broken by a byte that does not continue them.
      "\xe2\x82", "\xf0\x9f\xa6", "\xc3", "\xe2\x41\xac", "\xc2\xc2\x85",
      "\\", "\"", "\n", "\r", "\t"};
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  std::mt19937 random(20270103);
  std::vector<std::string> texts;
  for (const std::string &piece : pieces) texts.push_back(piece);
  for (int t = 0; t < 150; ++t) {
    std::string text;
    const int parts = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < parts; ++k) {
      text.append(random() % 34, static_cast<char>('a' + random() % 26));
      text += pieces[random() % pieces.size()];
    }
    text.append(random() % 18, 'z');
    texts.push_back(text);
  }
  const auto searches = Searches();
  for (const std::string &text : texts) {
    for (size_t from = 0; from <= text.size(); ++from) {
      for (size_t to = from; to <= text.size(); ++to) {
        const std::string in = text.substr(from, to - from);
        for (const bool json : {false, true}) {
          const std::string want = ReferenceEscape(in, json);
          for (const Search &s : searches) {
            std::string out = "x";  // appended to what is there
            AppendEscapedWith(s.escape, out, in.data(), in.size(),
                              json ? Escaping::kJson : Escaping::kLine);
            if (out != "x" + want) {
              ADD_FAILURE() << s.name << (json ? " json" : " line") << " of " << testing::PrintToString(in)
                            << ": " << testing::PrintToString(out.substr(1)) << ", not "
                            << testing::PrintToString(want);
              return;
            }
          }
        }
      }
    }
  }
  // The chosen search is one of them.
  EXPECT_EQ(Escape(texts.back()), ReferenceEscape(texts.back(), false));
}

// Each search stops exactly at the first byte that needs a look, wherever it lies.
TEST(KgwhostEscape, SearchesStopAtTheFirstByteThatNeedsALook) {
  for (const Search &s : Searches()) {
    for (size_t length = 0; length <= 70; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        for (const int mark : {0x00, 0x1F, 0x7F, 0x80, 0xFF, int{'\\'}, int{'"'}}) {
          std::string text(length, 'q');
          if (at < length) text[at] = static_cast<char>(mark);
          for (const bool json : {false, true}) {
            const bool looks = at < length && (mark != '"' || json);
            const size_t got =
                s.run(reinterpret_cast<const unsigned char *>(text.data()), text.size(), json);
            ASSERT_EQ(got, looks ? at : length)
                << s.name << " length " << length << " mark " << mark << " at " << at
                << (json ? " json" : " line");
          }
        }
      }
    }
  }
}


// The input file is read in blocks and each line taken out of the block where it lies: the
// locations are those of a plain split of the file into lines (a carriage return before the
// line feed, and blanks around a location, are not part of it; blank lines name nothing;
// a last line without a line feed counts), also where lines cross the blocks' borders or
// are longer than a block.
TEST(KgwhostLocations, TheInputFileGivesEveryLineAsASplitWouldGiveIt) {
  const auto reference = [](const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t a = line.find_first_not_of(" \t");
      if (a == std::string::npos) continue;
      out.push_back(line.substr(a, line.find_last_not_of(" \t") - a + 1));
    }
    return out;
  };
  std::mt19937 random(7);
  std::vector<std::string> texts = {"", "\n", "one", "one\n", "\n\n  \t \r\n", " a \r\n\tb\t\nc",
                                    "\r", "x\r\r\n", std::string("nul\0byte\n", 9)};
  for (const size_t length : {65535u, 65536u, 65537u, 100000u, 300000u}) {
    // Lines of every length around the block size, and one longer than two blocks.
    std::string text;
    while (text.size() < length) {
      const size_t n = random() % 3 == 0 ? random() % 70000 : random() % 90;
      text += std::string(random() % 3, ' ') + "http://h/" + std::string(n, 'p') +
              (random() % 4 == 0 ? "\r\n" : random() % 5 == 0 ? "\n\n \t\n" : "\n");
    }
    text.resize(length);
    texts.push_back(text);
  }
  char dir[] = "/tmp/kgwhost_locations_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/list";
  for (const std::string &text : texts) {
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << text;
    }
    Options o;
    o.locations = {"first", "second"};
    o.inputFile = path;
    Locations locations(o);
    ASSERT_FALSE(locations.InputUnreadable(o));
    EXPECT_EQ(locations.KnownTotal(), 0u);
    std::vector<std::string> got, want = reference(text);
    want.insert(want.begin(), {"first", "second"});
    std::string location;
    while (locations.Next(&location)) got.push_back(location);
    EXPECT_FALSE(locations.Next(&location));  // and the end stays the end
    ASSERT_EQ(got.size(), want.size()) << text.size() << " bytes";
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
  }
  std::remove(path.c_str());
  rmdir(dir);
  Options missing;
  missing.inputFile = std::string(dir) + "/none";
  Locations none(missing);
  EXPECT_TRUE(none.InputUnreadable(missing));
  Options args;
  args.locations = {"a", "b", "c"};
  EXPECT_EQ(Locations(args).KnownTotal(), 3u);
}

}  // namespace
