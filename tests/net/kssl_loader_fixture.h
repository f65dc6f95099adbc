// kssl_loader_fixture.h: the fixture of the SSL loader tests.  A case copies kgw_url.so
// into a private folder together with the library files it wants the loader to find there
// (the library's $ORIGIN run path makes that folder the place searched), loads that copy
// and calls its exported functions; helpers reach the fake library's counters and scripts.
#ifndef KGW_TESTS_NET_KSSL_LOADER_FIXTURE_H
#define KGW_TESTS_NET_KSSL_LOADER_FIXTURE_H

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kgw/kssl.h"

namespace kgw::test {

namespace fs = std::filesystem;

struct Api {
  decltype(&KSSLNew) New;
  decltype(&KSSLFree) Free;
  decltype(&KSSLFinish) Finish;
  decltype(&KSSLSetHost) SetHost;
  decltype(&KSSLConnect) Connect;
  decltype(&KSSLWrite) Write;
  decltype(&KSSLRead) Read;
  decltype(&KSSLGetMessage) GetMessage;
  decltype(&KSSLClosedCleanly) ClosedCleanly;
};

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kgw-loader-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::copy_file(fs::path(KGW_LIB_DIR) / "kgw_url.so", dir_ / "kgw_url.so");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Places a library file in the folder under the name the loader looks for.
  void Provide(const char *source, const char *name) { fs::copy_file(source, dir_ / name); }

  // Loads the copy of kgw_url.so and resolves the SSL layer's functions.
  void Load() {
    lib_ = dlopen((dir_ / "kgw_url.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    api_.New = reinterpret_cast<decltype(api_.New)>(dlsym(lib_, "KSSLNew"));
    api_.Free = reinterpret_cast<decltype(api_.Free)>(dlsym(lib_, "KSSLFree"));
    api_.Finish = reinterpret_cast<decltype(api_.Finish)>(dlsym(lib_, "KSSLFinish"));
    api_.SetHost = reinterpret_cast<decltype(api_.SetHost)>(dlsym(lib_, "KSSLSetHost"));
    api_.Connect = reinterpret_cast<decltype(api_.Connect)>(dlsym(lib_, "KSSLConnect"));
    api_.Write = reinterpret_cast<decltype(api_.Write)>(dlsym(lib_, "KSSLWrite"));
    api_.Read = reinterpret_cast<decltype(api_.Read)>(dlsym(lib_, "KSSLRead"));
    api_.GetMessage = reinterpret_cast<decltype(api_.GetMessage)>(dlsym(lib_, "KSSLGetMessage"));
    api_.ClosedCleanly =
        reinterpret_cast<decltype(api_.ClosedCleanly)>(dlsym(lib_, "KSSLClosedCleanly"));
    ASSERT_TRUE(api_.New && api_.Free && api_.Finish && api_.SetHost && api_.Connect &&
                api_.Write && api_.Read && api_.GetMessage && api_.ClosedCleanly);
  }

  // The handle of a library file of the folder if the loader has loaded it, else null.
  void *Loaded(const char *name) { return dlopen((dir_ / name).c_str(), RTLD_NOW | RTLD_NOLOAD); }

  template <typename Fn>
  Fn FakeFn(const char *name, const char *symbol) {
    void *handle = Loaded(name);
    EXPECT_NE(handle, nullptr) << name << " is not loaded";
    return handle ? reinterpret_cast<Fn>(dlsym(handle, symbol)) : nullptr;
  }

  struct Counts {
    int ctxMade, ctxFreed, sessionsMade, sessionsFreed;
  };
  Counts FakeCounts(const char *name = "kssl_us.so") {
    Counts c{-1, -1, -1, -1};
    auto fn = FakeFn<void (*)(int *, int *, int *, int *)>(name, "fake_counts");
    if (fn) fn(&c.ctxMade, &c.ctxFreed, &c.sessionsMade, &c.sessionsFreed);
    return c;
  }
  void Script(const char *which, std::vector<int> results, std::vector<int> errnos = {}) {
    auto fn = FakeFn<void (*)(const char *, const int *, const int *, int)>("kssl_us.so", "fake_script");
    if (errnos.empty()) errnos.assign(results.size(), 0);
    fn(which, results.data(), errnos.data(), static_cast<int>(results.size()));
  }
  int Calls(const char *which) {
    return FakeFn<int (*)(const char *)>("kssl_us.so", "fake_calls")(which);
  }

  fs::path dir_;
  void *lib_ = nullptr;  // stays loaded: the layer's state lives in it until the process ends
  Api api_{};
};

}  // namespace kgw::test

#endif  // KGW_TESTS_NET_KSSL_LOADER_FIXTURE_H
