// driver_fixture.h: what the driver's tests share: the driver file, a host loaded on it,
// and a temporary folder to put documents in.
#ifndef KGW_TESTS_DRIVER_DRIVER_FIXTURE_H
#define KGW_TESTS_DRIVER_DRIVER_FIXTURE_H

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/kgw_host.h"

namespace kgw::drvtest {

using host::Collection;
using host::Document;
using host::DocumentResult;
using host::Host;
using host::HostOptions;
using host::Message;

inline std::string DriverPath() { return std::string(KGW_LIB_DIR) + "/kgw_url.so"; }

// A host on the built driver; the test fails when it cannot be loaded.
inline std::unique_ptr<Host> LoadHost(const HostOptions &options = HostOptions()) {
  std::string error;
  std::unique_ptr<Host> host = Host::Load(DriverPath(), options, &error);
  EXPECT_TRUE(host != nullptr) << error;
  return host;
}

inline std::vector<std::string> Texts(const std::vector<Message> &messages) {
  std::vector<std::string> out;
  for (const auto &m : messages) out.push_back(m.text);
  return out;
}

inline std::vector<std::string> Names(const std::vector<host::Field> &fields) {
  std::vector<std::string> out;
  for (const auto &f : fields) out.push_back(f.name);
  return out;
}

// A private folder below the system's temporary folder, removed with its content.
class TempTree {
 public:
  TempTree() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/kgwdrv.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    EXPECT_FALSE(path_.empty());
  }
  ~TempTree() {
    if (!path_.empty())
      nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
        return remove(p);
      }, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  const std::string &path() const { return path_; }

  // Writes bytes to path()/relative, making the folders on the way; returns the path.
  std::string Write(const std::string &relative, const std::string &bytes) const {
    const std::string full = path_ + "/" + relative;
    for (size_t i = path_.size() + 1; i < full.size(); ++i)
      if (full[i] == '/') mkdir(full.substr(0, i).c_str(), 0700);
    std::ofstream out(full, std::ios::binary);
    out << bytes;
    EXPECT_TRUE(out.good()) << full;
    return full;
  }
  std::string Dir(const std::string &relative) const {
    const std::string full = path_ + "/" + relative + "/";
    for (size_t i = path_.size() + 1; i < full.size(); ++i)
      if (full[i] == '/') mkdir(full.substr(0, i).c_str(), 0700);
    return full.substr(0, full.size() - 1);
  }

 private:
  std::string path_;
};

inline bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace kgw::drvtest

#endif  // KGW_TESTS_DRIVER_DRIVER_FIXTURE_H
