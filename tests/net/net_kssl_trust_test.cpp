// The trust identity the SSL layer tells the HTTP client (kgw/internal/kssl_peer.h): the
// settings that decide whom a TLS connection trusts, read as the SSL library reads them, so
// that a kept connection is never handed to a transfer that trusts otherwise.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "kgw/internal/kssl_peer.h"

namespace {

using kgw::net::CurrentTrust;
using kgw::net::SameTrust;
using kgw::net::TrustIdentity;

TEST(KsslTrustIdentity, TheSettingsInForceAreTheIdentity) {
  struct {
    const char *verify;  // null: unset
    const char *caFile;  // null: unset
    bool expectVerify;
    const char *expectCaFile;
  } cases[] = {
      {nullptr, nullptr, true, ""},
      {nullptr, "/etc/ca.pem", true, "/etc/ca.pem"},
      {"1", "/etc/ca.pem", true, "/etc/ca.pem"},
      {"no", "/etc/ca.pem", true, "/etc/ca.pem"},  // only 0 turns verification off
      {"0", "/etc/ca.pem", false, ""},             // no store is used without verification
      {"0", nullptr, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.verify ? c.verify : "(unset)") + " " + (c.caFile ? c.caFile : "(unset)"));
    if (c.verify) setenv("KSSL_VERIFY", c.verify, 1); else unsetenv("KSSL_VERIFY");
    if (c.caFile) setenv("KSSL_CA_FILE", c.caFile, 1); else unsetenv("KSSL_CA_FILE");
    TrustIdentity t{};
    ASSERT_TRUE(CurrentTrust(&t));
    EXPECT_EQ(t.verify, c.expectVerify);
    EXPECT_STREQ(t.caFile, c.expectCaFile);
  }
  unsetenv("KSSL_VERIFY");
  unsetenv("KSSL_CA_FILE");
}

TEST(KsslTrustIdentity, IdentitiesCompareByEverySetting) {
  TrustIdentity system{}, file{}, other{}, off{};
  unsetenv("KSSL_VERIFY");
  unsetenv("KSSL_CA_FILE");
  ASSERT_TRUE(CurrentTrust(&system));
  setenv("KSSL_CA_FILE", "/a.pem", 1);
  ASSERT_TRUE(CurrentTrust(&file));
  setenv("KSSL_CA_FILE", "/b.pem", 1);
  ASSERT_TRUE(CurrentTrust(&other));
  setenv("KSSL_VERIFY", "0", 1);
  ASSERT_TRUE(CurrentTrust(&off));
  EXPECT_TRUE(SameTrust(file, file));
  EXPECT_FALSE(SameTrust(system, file));
  EXPECT_FALSE(SameTrust(file, other));
  EXPECT_FALSE(SameTrust(system, off));
  unsetenv("KSSL_VERIFY");
  unsetenv("KSSL_CA_FILE");
}

TEST(KsslTrustIdentity, ACaFileNameLongerThanAnyPathIsNoIdentity) {
  unsetenv("KSSL_VERIFY");
  setenv("KSSL_CA_FILE", std::string(kgw::net::kMaxCaFile + 1, 'a').c_str(), 1);
  TrustIdentity t{};
  EXPECT_FALSE(CurrentTrust(&t));
  EXPECT_TRUE(t.verify);
  EXPECT_STREQ(t.caFile, "");
  setenv("KSSL_CA_FILE", std::string(kgw::net::kMaxCaFile, 'a').c_str(), 1);
  EXPECT_TRUE(CurrentTrust(&t));
  EXPECT_EQ(std::string(t.caFile).size(), static_cast<size_t>(kgw::net::kMaxCaFile));
  unsetenv("KSSL_CA_FILE");
}

}  // namespace
