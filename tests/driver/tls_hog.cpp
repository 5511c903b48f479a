// A module that takes KELMAT_HOG_BYTES of the static thread-local block, as
// a module built with initial-exec thread-local storage does: the C library
// must find that room when the module is loaded, or refuse to load it.
#if !defined(_WIN32)
__attribute__((tls_model("initial-exec"))) thread_local char hog[KELMAT_HOG_BYTES];

// Used, so that the module's access to its storage is not dropped.
extern "C" __attribute__((visibility("default"))) char* KelMatTlsHog() { return hog; }
#endif
