// kgw_static_runtime: gives back, when a library is unloaded, what its own copy of the C++
// runtime took when the library was loaded.
//
// kgw_url.so and kssl_us.so carry their own copy of the C++ runtime (linked statically, so
// that a host needs none).  When a library is loaded, that copy reserves its emergency pool
// for exceptions thrown while memory runs out (about 18 KiB on the 32-bit target, 71 KiB on
// 64-bit), and nothing in the runtime frees it again: every dlopen and dlclose of the
// library would leave one pool behind in the host's heap.  The runtime's own release
// function for that pool (the one that memory checkers call at exit) frees it here, as the
// library is unloaded or the process ends, after the library's code has run for the last
// time.
//
// Built into the shared libraries only, and only when they link the runtime statically:
// with a shared runtime the pool is the process's, and not the library's to free.

namespace __gnu_cxx {
// Defined by the statically linked runtime; no header declares it.
void __freeres();
}  // namespace __gnu_cxx

namespace {

[[gnu::destructor]] void ReleaseRuntimeAtUnload() { __gnu_cxx::__freeres(); }

}  // namespace
