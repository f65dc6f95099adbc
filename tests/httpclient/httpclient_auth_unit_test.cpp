// Unit tests of the authentication rooms' own parts (linked against kgw_static): the two
// digests against their published test vectors, the challenge reader, the Digest answer
// recomputed by hand, and the Negotiate host list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "httpclient/khttpc_auth.h"
#include "httpclient/khttpc_hash.h"
#include "httpclient/khttpc_internal.h"

namespace {

using namespace kgw::http;

// Digests the text with the code under test, in one call or in several. With 80 characters and 3
// pieces the step is 80 / 3 + 1 = 27, which gives calls of 27, 27 and 26 bytes, the last one
// crossing the 64-byte block boundary.
std::string Hex(Digest::Kind kind, const std::string &text, size_t pieces = 1) {
  Digest d(kind);
  // Fed in pieces, so that a block split between two calls is covered.
  const size_t step = pieces > 1 ? text.size() / pieces + 1 : text.size() + 1;
  for (size_t at = 0; at < text.size(); at += step)
    d.Add(text.data() + at, std::min(step, text.size() - at));
  char hex[kMaxHexDigest];
  d.FinishHex(hex);
  return hex;
}

// The lengths matter as much as the text: 62 characters leave no room in the block for the padding
// and length, so a second one is needed, and 80 characters fill more than one block by themselves.
TEST(KhcDigestHash, Md5TestSuiteOfItsRfc) {
  struct {
    const char *text;
    const char *md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hex(Digest::Kind::kMd5, c.text), c.md5);
    EXPECT_EQ(Hex(Digest::Kind::kMd5, c.text, 3), c.md5);
  }
}

// The 56-character text is the shortest whose padding spills into a second block, and the million
// characters run through many blocks. In 7 pieces these are fed 142858 at a time, which is not a
// multiple of 64, so blocks are split between calls.
TEST(KhcDigestHash, Sha256TestVectors) {
  struct {
    std::string text;
    const char *sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(Hex(Digest::Kind::kSha256, c.text), c.sha256);
    EXPECT_EQ(Hex(Digest::Kind::kSha256, c.text, 7), c.sha256);
  }
}

// The example of RFC 7616, section 3.9.1: the same request answered with SHA-256 and MD5.
TEST(KhcDigestAnswer, ExampleOfItsRfc) {
  struct {
    Digest::Kind hash;
    const char *response;
  } cases[] = {
      {Digest::Kind::kSha256, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {Digest::Kind::kMd5, "8ca523f5e9506fed4657c9700eebdbec"},
  };
  for (const auto &c : cases) {
    // Value-initialised, so whatever is not set below, such as userhash, stays off.
    DigestAnswer a{};
    a.hash = c.hash;
    a.qopAuth = true;
    a.algorithmNamed = true;
    a.hasOpaque = true;
    strcpy(a.realm, "http-auth@example.org");
    strcpy(a.nonce, "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v");
    strcpy(a.opaque, "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
    // The hash and realm are filled in before the credentials are taken, because HA1 is a hash
    // over user, realm and password. Keep that order.
    DigestTakeCredentials(&a, "Mufasa", "Circle of Life");
    // The last argument is the nonce count, which appears in the line as nc=00000001. The caller
    // owns the returned line and releases it with free.
    char *line = DigestLine(a, "GET", "/dir/index.html", strlen("/dir/index.html"), 1);
    ASSERT_NE(line, nullptr);
    // The client nonce is fresh; the RFC's is recomputed into the expected response here
    // from the one the line carries, so the check is: the same formula, our hash.
    const std::string text = line;
    // Freed as soon as it is copied, so a failing ASSERT below, which returns from the test, does
    // not leak it.
    free(line);
    const size_t at = text.find("cnonce=\"");
    ASSERT_NE(at, std::string::npos);
    // Skips the 8 characters of cnonce=" and takes 32. A shorter value would bring its closing
    // quote into the result and fail the hex check; a longer one would make the response differ.
    const std::string cnonce = text.substr(at + 8, 32);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
    auto h = [&](const std::string &s) { return Hex(c.hash, s); };
    const std::string ha1 = h("Mufasa:http-auth@example.org:Circle of Life");
    const std::string ha2 = h("GET:/dir/index.html");
    const std::string expected =
        h(ha1 + ":" + a.nonce + ":00000001:" + cnonce + ":auth:" + ha2);
    EXPECT_NE(text.find("response=\"" + expected + "\""), std::string::npos) << text;
    // With the RFC's client nonce the same formula gives the RFC's response.
    EXPECT_EQ(h(ha1 + ":" + a.nonce + ":00000001:f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ" +
                ":auth:" + ha2),
              c.response);
    // rfind from position 0 matches only at the start, so this fixes the order of the parameters
    // too. It stops at algorithm= because the value differs between the two cases.
    EXPECT_EQ(text.rfind("Authorization: Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                         "uri=\"/dir/index.html\", algorithm=",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(", qop=auth, nc=00000001, cnonce=\""), std::string::npos);
    // Ending the match with the line break shows that opaque comes last and that the line is
    // already terminated.
    EXPECT_NE(text.find(", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n"),
              std::string::npos);
  }
}

// One answer is written twice: first with the user name as it is, whose non-ASCII bytes need the
// extended username* form, then with userhash on, where the hash is plain hex and the ordinary
// quoted username serves again.
TEST(KhcDigestAnswer, UserNamesThatCannotBeQuotedAndHashedUsers) {
  DigestAnswer a{};
  a.hash = Digest::Kind::kSha256;
  strcpy(a.realm, "api@example.org");
  strcpy(a.nonce, "n");
  DigestTakeCredentials(&a, "J\xc3\xa4s\xc3\xb8n Doe", "Secret, or not?");
  char *line = DigestLine(a, "GET", "/", 1, 1);
  ASSERT_NE(line, nullptr);
  // RFC 7616, section 3.9.2: the user name in the extended notation.
  EXPECT_NE(std::string(line).find("username*=UTF-8''J%C3%A4s%C3%B8n%20Doe, "), std::string::npos)
      << line;
  // Released before line is reused for the second call, which returns a new allocation.
  free(line);
  a.userhash = true;
  line = DigestLine(a, "GET", "/", 1, 1);
  ASSERT_NE(line, nullptr);
  const std::string hashed = "username=\"" +
                             Hex(Digest::Kind::kSha256, "J\xc3\xa4s\xc3\xb8n Doe:api@example.org") +
                             "\"";
  EXPECT_NE(std::string(line).find(hashed), std::string::npos) << line;
  EXPECT_NE(std::string(line).find(", userhash=true\r\n"), std::string::npos) << line;
  free(line);
}

// Commas separate challenges as well as the parameters within one, so the reader has to tell a new
// scheme from a further parameter. The value mixes bare schemes, quoted commas, escaped quotes and
// a token to test that.
TEST(KhcChallenges, ReadFromOneValue) {
  const char *value =
      "Negotiate, Digest realm=\"a, \\\"b\\\"\", nonce=abc, qop=\"auth,auth-int\", "
      "Basic realm=x, charset=\"UTF-8\", Negotiate YII+ab/c==, Bearer";
  Challenge c[kMaxChallenges];
  ASSERT_EQ(ReadChallenges(value, c, kMaxChallenges), 5u);
  EXPECT_TRUE(c[0].Is("negotiate"));
  // A bare scheme has neither a token nor parameters.
  EXPECT_EQ(c[0].token68, nullptr);
  EXPECT_EQ(c[0].paramCount, 0u);
  EXPECT_TRUE(c[1].Is("Digest"));
  // The commas inside the quoted realm and qop do not split them, so there are three parameters
  // and not five.
  ASSERT_EQ(c[1].paramCount, 3u);
  char text[64];
  ASSERT_TRUE(ParamValue(*c[1].Param("REALM"), text, sizeof text));
  EXPECT_STREQ(text, "a, \"b\"");
  ASSERT_TRUE(ParamValue(*c[1].Param("nonce"), text, sizeof text));
  EXPECT_STREQ(text, "abc");
  // The unescaped realm has 6 characters and needs a terminator as well; with room for 3 the call
  // must fail rather than return a shortened value.
  EXPECT_FALSE(ParamValue(*c[1].Param("realm"), text, 3));  // does not fit
  EXPECT_TRUE(c[2].Is("Basic"));
  EXPECT_EQ(c[2].paramCount, 2u);
  EXPECT_TRUE(c[3].Is("Negotiate"));
  ASSERT_NE(c[3].token68, nullptr);
  // The token points into the header value and has no terminator of its own, so its length must be
  // used. The trailing == belongs to it and is not read as a parameter.
  EXPECT_EQ(std::string(c[3].token68, c[3].token68Length), "YII+ab/c==");
  EXPECT_TRUE(c[4].Is("Bearer"));
  // Bounded: a value of many challenges is read up to the room.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "X a=1, ";
  EXPECT_EQ(ReadChallenges(many.c_str(), c, kMaxChallenges), kMaxChallenges);
  EXPECT_EQ(ReadChallenges(nullptr, c, kMaxChallenges), 0u);
  // Parameters with no scheme before them and empty list elements yield no challenge.
  EXPECT_EQ(ReadChallenges("realm=\"no scheme\", ,,", c, kMaxChallenges), 0u);
}

// A usable challenge needs the Digest scheme, a realm, a nonce, a supported algorithm and, where
// qop is given, auth among its values. auth-int alone is reported separately from the other
// reasons for refusal.
TEST(KhcChallenges, WhichDigestChallengesAreAnswered) {
  struct {
    const char *value;
    bool usable;
    bool authIntOnly;
  } cases[] = {
      {"Digest realm=r, nonce=n", true, false},
      {"Digest realm=r, nonce=n, qop=\"auth\", algorithm=SHA-256-sess", true, false},
      {"Digest realm=r, nonce=n, qop=\"auth-int\"", false, true},
      {"Digest realm=r, nonce=n, qop=\"auth-int, auth\"", true, false},
      {"Digest realm=r, nonce=n, algorithm=SHA-512-256", false, false},
      {"Digest realm=r", false, false},
      {"Digest nonce=n", false, false},
      {"Basic realm=r, nonce=n", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    Challenge ch[kMaxChallenges];
    ASSERT_EQ(ReadChallenges(c.value, ch, kMaxChallenges), 1u);
    // Starts as the opposite of the expected value, so the check below passes only if DigestUsable
    // writes the flag in every case, usable or not.
    bool intOnly = !c.authIntOnly;
    EXPECT_EQ(DigestUsable(ch[0], &intOnly), c.usable);
    EXPECT_EQ(intOnly, c.authIntOnly);
  }
}

// A plain entry matches that host alone, while one with a leading dot matches the domain itself
// and names at any depth below it, both without regard to case. The dot has to take part in the
// comparison: evilcorp.example.com ends in corp.example.com but is not under it. Blanks around
// entries are ignored, and an empty entry matches nothing, not even an empty host.
TEST(KhcNegotiate, HostList) {
  struct {
    const char *list;
    const char *host;
    bool listed;
  } cases[] = {
      {"intranet.example.com", "intranet.example.com", true},
      {"intranet.example.com", "INTRANET.Example.com", true},
      {"intranet.example.com", "other.example.com", false},
      {"intranet.example.com", "x.intranet.example.com", false},
      {".corp.example.com", "corp.example.com", true},
      {".corp.example.com", "a.b.Corp.Example.COM", true},
      {".corp.example.com", "evilcorp.example.com", false},
      {".corp.example.com", "corp.example.com.evil.net", false},
      {" a.example , .corp.example.com ,b", "b", true},
      {" a.example , .corp.example.com ,b", "a.example", true},
      {"a.example,,", "", false},
      {"", "localhost", false},
      {".", "localhost", false},
      {nullptr, "localhost", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.list != nullptr ? c.list : "(null)") + " / " + c.host);
    EXPECT_EQ(NegotiateListed(c.list, c.host), c.listed);
  }
}

// The path does not exist, so loading fails even on a machine that has the library. The failure
// has its own code, and both output pointers stay null, leaving the caller nothing to release.
TEST(KhcNegotiate, LibraryThatCannotBeLoadedIsItsOwnFailure) {
  setenv("KGW_GSSAPI_LIBRARY", "/nonexistent/libgssapi_missing.so.2", 1);
  GssContext *context = nullptr;
  char *token = nullptr;
  char why[512];
  EXPECT_EQ(NegotiateStart("localhost", &context, &token, why, sizeof why), KHC_ERR_NOGSSAPI);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(token, nullptr);
  // Checked only up to the colon, since the text after it may vary between systems.
  EXPECT_NE(std::string(why).find("/nonexistent/libgssapi_missing.so.2 could not be loaded: "),
            std::string::npos)
      << why;
  unsetenv("KGW_GSSAPI_LIBRARY");
}

}  // namespace
