/* A library of the module's kind with nothing in it (tests/CMakeLists.txt). */
#if defined(_WIN32)
__declspec(dllexport) int EmptyLibraryFunction(void) { return 0; }
#else
__attribute__((visibility("default"))) int EmptyLibraryFunction(void) { return 0; }
#endif
