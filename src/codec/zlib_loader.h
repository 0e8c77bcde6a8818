// zlib, loaded at run time. The library never links zlib: the first call that needs it loads the
// module and resolves "compress" and "uncompress" by name, once per process; that first outcome,
// success or failure, stands until the process ends. Without the module (or with an entry point
// missing) every zlib call fails and the callers fall back to the run-length code or plain data.
//
// The module is kZlibModuleName, or the file named by the environment variable QLN_ZLIB_LIB when it
// is set and not empty.
#pragma once

#include <cstdint>

namespace qln {

#ifdef _WIN32
constexpr const char kZlibModuleName[] = "rozader1.dll";
#else
constexpr const char kZlibModuleName[] = "libz.so.1";
#endif
constexpr const char kZlibModuleVariable[] = "QLN_ZLIB_LIB";

constexpr int32_t kZlibFailed = -1;

// zlib's compress and uncompress: (dest, &destLen, source, sourceLen), Z_OK (0) on success. uLong
// is `unsigned long` on every platform zlib is built for.
using ZlibCodeFunction = int (*)(uint8_t* dest, unsigned long* destLength, const uint8_t* source,
                                 unsigned long sourceLength);

// One attempt at loading zlib: the module and its two entry points (all null when it failed).
struct ZlibLoader {
  void* module;
  ZlibCodeFunction compress;
  ZlibCodeFunction uncompress;
};

// Loads the named module and resolves both entry points. A module that loads without both entry
// points counts as missing (module, compress and uncompress are all null).
ZlibLoader LoadZlibFrom(const char* moduleName);

// The process's loader, made on the first call (thread-safe) from QLN_ZLIB_LIB or kZlibModuleName.
const ZlibLoader& ProcessZlib();

// Codes `length` input bytes into at most `capacity` output bytes with the given loader. Return the
// number of output bytes, or kZlibFailed when zlib is missing, the output does not fit, the input is
// not valid zlib data (uncompress), or a length is negative.
int32_t ZlibCompressWith(const ZlibLoader& zlib, const uint8_t* input, int32_t length, uint8_t* output,
                         int32_t capacity);
int32_t ZlibUncompressWith(const ZlibLoader& zlib, const uint8_t* input, int32_t length,
                           uint8_t* output, int32_t capacity);

// The same through the process's loader.
int32_t ZlibCompress(const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity);
int32_t ZlibUncompress(const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity);

}  // namespace qln
