// Every layer's code table, as the library reads it: the names and values that hosts compile
// against, one name per code and one code per value within a family, a message for every
// code, look-ups that give back what the table holds, and translations between layers that
// never leave a code without a row in the layer above.

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_internal.h"
#include "httpclient/khttpc_internal.h"
#include "kgw/internal/kgw_codes.h"
#include "kgw/kos_file.h"
#include "kgw/kos_path.h"
#include "net/ksocket_internal.h"
#include "os/kos_codes_internal.h"

namespace {

using kgw::CodeRow;
using kgw::CodeTable;

struct Pinned {
  const char *name;
  int value;
};

// One family of codes: the tables whose codes one layer returns (the SSL layer returns the
// socket layer's codes and its own; the path layer the file layer's KOS_ERR_INVALID and its
// own), the prefix of the names it owns, and the names and values published for it.
struct Family {
  const char *layer;
  std::vector<CodeTable> tables;
  const char *prefix;
  std::vector<Pinned> published;
};

std::vector<Family> Families() {
  const CodeRow *invalid = kgw::FindCode(kgw::os::FileCodes(), KOS_ERR_INVALID);
  CodeTable sharedInvalid = invalid != nullptr ? CodeTable(invalid, 1) : CodeTable();
  return {
      {"socket",
       {kgw::net::SocketCodes()},
       "KS_ERR_",
       {{"KS_ERR_FAILED", -1201}, {"KS_ERR_INVALID", -1202}, {"KS_ERR_NOMEM", -1203},
        {"KS_ERR_CLOSED", -1204}, {"KS_ERR_NOSTACK", -1205}, {"KS_ERR_TIMEOUT", -1206},
        {"KS_ERR_NOHOST", -1207}, {"KS_ERR_IO", -1208}}},
      {"SSL",
       {kgw::net::SocketCodes(), kgw::net::SslCodes()},
       "KS",
       {{"KSSL_ERR_NOLIB", -2}, {"KSSL_ERR_NOCONTEXT", -22}, {"KS_ERR_FAILED", -1201}}},
      {"client",
       {kgw::http::ClientCodes()},
       "KHC_ERR_",
       {{"KHC_ERR_FAILED", -1201}, {"KHC_ERR_BADARG", -1202}, {"KHC_ERR_NOMEM", -1203},
        {"KHC_ERR_BADURL", -1204}, {"KHC_ERR_EOF", -1205}, {"KHC_ERR_NOSTACK", -1206},
        {"KHC_ERR_TIMEOUT", -1207}, {"KHC_ERR_HOSTNAME", -1208}, {"KHC_ERR_NETIO", -1209},
        {"KHC_ERR_UNAUTHORIZED", -1210}, {"KHC_ERR_FORBIDDEN", -1211},
        {"KHC_ERR_NOTFOUND", -1212}, {"KHC_ERR_NOSSL", -1300}, {"KHC_ERR_SSLCONNECT", -1301}}},
      {"driver",
       {kgw::drv::DriverCodes()},
       "KGW_ERR_",
       {{"KGW_ERR_GENERAL", -2}, {"KGW_ERR_INVALID_ARGS", -14}, {"KGW_ERR_NO_MEMORY", -22},
        {"KGW_ERR_BAD_LOCATION", -25}, {"KGW_ERR_NOT_FOUND", -26}, {"KGW_ERR_BAD_LOGIN", -80},
        {"KGW_ERR_OPEN_FAILED", -145}, {"KGW_ERR_EOF", -1205}, {"KGW_ERR_NOSTACK", -1206},
        {"KGW_ERR_TIMEOUT", -1207}, {"KGW_ERR_HOSTNAME", -1208}, {"KGW_ERR_NETIO", -1209},
        {"KGW_ERR_FORBIDDEN", -1211}, {"KGW_ERR_NOSSL", -1300},
        {"KGW_ERR_SSLCONNECT", -1301}}},
      {"file",
       {kgw::os::FileCodes()},
       "KOS_",
       {{"KOS_FILE_LINE_SPLIT", 1001}, {"KOS_FILE_EOF", -1}, {"KOS_ERR_NOMEM", -1001},
        {"KOS_ERR_INVALID", -1002}, {"KOS_ERR_OPEN", -1003}, {"KOS_ERR_READ", -1004},
        {"KOS_ERR_WRITE", -1005}}},
      {"path",
       {kgw::os::PathCodes(), sharedInvalid},
       "KOS_",
       {{"KOS_PATH_ERR_STATE", -2}, {"KOS_ERR_INVALID", -1002}}},
  };
}

const CodeRow *FindIn(const Family &family, int value) {
  for (CodeTable table : family.tables)
    if (const CodeRow *row = kgw::FindCode(table, value)) return row;
  return nullptr;
}

TEST(CodeTables, EveryRowIsNamedOnceWithAMessageAndLooksUpToItself) {
  std::set<std::string> everyName;
  std::set<const CodeRow *> seenRows;
  for (const Family &family : Families()) {
    std::set<int> values;
    size_t rows = 0;
    for (CodeTable table : family.tables) {
      for (const CodeRow &row : table) {
        ++rows;
        ASSERT_NE(row.name, nullptr) << family.layer;
        ASSERT_NE(row.message, nullptr) << row.name;
        EXPECT_NE(row.message[0], '\0') << row.name << " has an empty message";
        EXPECT_EQ(std::strncmp(row.name, family.prefix, std::strlen(family.prefix)), 0)
            << row.name << " in the " << family.layer << " table";
        EXPECT_NE(row.value, 0) << row.name << ": success is not a row of the table";
        EXPECT_TRUE(values.insert(row.value).second)
            << family.layer << ": " << row.value << " twice (" << row.name << ")";
        // A row shared by two families (the socket codes of the SSL layer) is one row.
        if (seenRows.insert(&row).second) {
          EXPECT_TRUE(everyName.insert(row.name).second) << row.name << " named twice";
        }
        EXPECT_STREQ(kgw::CodeName(table, row.value), row.name);
        EXPECT_EQ(kgw::CodeMessage(table, row.value), row.message) << row.name;
      }
    }
    EXPECT_GT(rows, 0u) << family.layer;
    EXPECT_EQ(FindIn(family, 0), nullptr) << family.layer;
    EXPECT_EQ(FindIn(family, 12345), nullptr) << family.layer;
  }
}

TEST(CodeTables, PublishedNamesKeepTheirValues) {
  for (const Family &family : Families()) {
    for (const Pinned &pin : family.published) {
      const CodeRow *row = FindIn(family, pin.value);
      ASSERT_NE(row, nullptr) << family.layer << ": no row for " << pin.name;
      EXPECT_STREQ(row->name, pin.name) << family.layer << ": " << pin.value;
    }
  }
  // The constants the headers declare are the rows' values, for C and C++ callers alike.
  EXPECT_EQ(KS_OK, 0);
  EXPECT_EQ(KHC_OK, 0);
  EXPECT_EQ(KGW_OK, 0);
  EXPECT_EQ(KOS_OK, 0);
  EXPECT_EQ(KS_ERR_NOSTACK, -1205);
  EXPECT_EQ(KHC_ERR_SSLCONNECT, -1301);
  EXPECT_EQ(KGW_ERR_OPEN_FAILED, -145);
  EXPECT_EQ(KSSL_ERR_NOLIB, -2);
  EXPECT_EQ(KOS_PATH_ERR_STATE, -2);
  EXPECT_EQ(KOS_FILE_LINE_SPLIT, 1001);
}

// Each layer translates the codes of the layer below it: a code of the lower table never
// arrives above as a code the upper table does not know.
TEST(CodeTables, TranslationsLandOnRowsOfTheLayerAbove) {
  for (const CodeRow &row : kgw::net::SocketCodes()) {
    int client = kgw::http::MapKSError(row.value);
    EXPECT_NE(kgw::FindCode(kgw::http::ClientCodes(), client), nullptr)
        << row.name << " becomes " << client;
  }
  for (const CodeRow &row : kgw::http::ClientCodes()) {
    int driver = kgw::drv::MapKHCError(row.value);
    const CodeRow *to = kgw::FindCode(kgw::drv::DriverCodes(), driver);
    ASSERT_NE(to, nullptr) << row.name << " becomes " << driver;
    // A client code passed on unchanged keeps its name after the driver's prefix.
    if (driver == row.value) {
      EXPECT_STREQ(to->name + std::strlen("KGW_ERR_"), row.name + std::strlen("KHC_ERR_"));
    }
  }
}

// A host is shown the driver's own words for a code with a message of its own, and the
// general message with the number in it for the rest.
TEST(CodeTables, DriverMessagesAreTheTableRows) {
  size_t own = 0, general = 0;
  for (const CodeRow &row : kgw::drv::DriverCodes()) {
    if (std::strcmp(row.message, KGW_GENERAL_MESSAGE) == 0) {
      EXPECT_EQ(kgw::drv::MessageFor(row.value), nullptr) << row.name;
      ++general;
    } else {
      EXPECT_EQ(kgw::drv::MessageFor(row.value), row.message) << row.name;
      EXPECT_EQ(std::strchr(row.message, '%'), nullptr) << row.name << " is sent as is";
      ++own;
    }
  }
  EXPECT_EQ(general, 2u);  // KGW_ERR_GENERAL and KGW_ERR_OPEN_FAILED
  EXPECT_EQ(own, 15u);
  EXPECT_EQ(kgw::drv::MessageFor(KHC_ERR_UNAUTHORIZED), nullptr);
  EXPECT_STREQ(kgw::drv::MessageFor(KGW_ERR_NOT_FOUND), "The file could not be found.");
}

}  // namespace
