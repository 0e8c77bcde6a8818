/*
 * Loads zlib by name at run time and runs its compress and uncompress through one wrapper that
 * checks the result. LoadZlibFrom fills a ZlibLoader only when both entry points resolve.
 * ProcessZlib builds one such loader per process on first use. ZlibCompress and ZlibUncompress go
 * through that loader, while the With variants take any loader.
 */
#include "codec/zlib_loader.h"

#include <string>

#include "platform/platform.h"

namespace qln {

namespace {

constexpr int kZlibOk = 0;

ZlibCodeFunction ResolveCode(void* module, const char* name) {
  // Casting an object pointer to a function pointer is conditionally supported; every platform with
  // run-time loading supports it, and the symbol's address is the function's.
  return reinterpret_cast<ZlibCodeFunction>(platform::FindSymbol(module, name));
}

int32_t RunCode(ZlibCodeFunction code, const uint8_t* input, int32_t length, uint8_t* output,
                int32_t capacity) {
  if (code == nullptr || length < 0 || capacity < 0) return kZlibFailed;
  // zlib reads destLen as the output room it may use and writes back the length it produced.
  unsigned long produced = static_cast<unsigned long>(capacity);
  if (code(output, &produced, input, static_cast<unsigned long>(length)) != kZlibOk) return kZlibFailed;
  // A reported length beyond the room counts as failure, so the value returned never exceeds
  // capacity and the cast to int32_t cannot wrap.
  if (produced > static_cast<unsigned long>(capacity)) return kZlibFailed;
  return static_cast<int32_t>(produced);
}

}  // namespace

ZlibLoader LoadZlibFrom(const char* moduleName) {
  ZlibLoader zlib{};
  void* module = platform::LoadModule(moduleName);
  if (module == nullptr) return zlib;
  ZlibCodeFunction compress = ResolveCode(module, "compress");
  ZlibCodeFunction uncompress = ResolveCode(module, "uncompress");
  if (compress == nullptr || uncompress == nullptr) return zlib;  // the module stays loaded, unused
  zlib.module = module;
  zlib.compress = compress;
  zlib.uncompress = uncompress;
  return zlib;
}

const ZlibLoader& ProcessZlib() {
  // A function-local static is initialised exactly once, and other threads wait for it.
  static const ZlibLoader zlib = [] {
    const std::string named = platform::GetEnvironmentVariable(kZlibModuleVariable);
    // An empty variable counts as unset. `named` outlives the call, so the c_str() pointer stays
    // valid while LoadZlibFrom runs.
    return LoadZlibFrom(named.empty() ? kZlibModuleName : named.c_str());
  }();
  return zlib;
}

int32_t ZlibCompressWith(const ZlibLoader& zlib, const uint8_t* input, int32_t length, uint8_t* output,
                         int32_t capacity) {
  return RunCode(zlib.compress, input, length, output, capacity);
}

int32_t ZlibUncompressWith(const ZlibLoader& zlib, const uint8_t* input, int32_t length,
                           uint8_t* output, int32_t capacity) {
  return RunCode(zlib.uncompress, input, length, output, capacity);
}

int32_t ZlibCompress(const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity) {
  return ZlibCompressWith(ProcessZlib(), input, length, output, capacity);
}

int32_t ZlibUncompress(const uint8_t* input, int32_t length, uint8_t* output, int32_t capacity) {
  return ZlibUncompressWith(ProcessZlib(), input, length, output, capacity);
}

}  // namespace qln
