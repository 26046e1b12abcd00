#include "corvantasql/base/errors.h"

#include <string_view>

#include "platform/stack.h"

namespace corvantasql {

namespace {

// Frames of the builder's own template wrapper, which the optimiser may
// keep as a frame (or as an inlined one) above its caller.
bool isBuilderWrapper(const plat::StackFrame& f) {
  return f.sFunction.starts_with("corvantasql::formatStackTrace<");
}

// Modules of the language run time (C and C++ libraries, the unwinder,
// the dynamic linker, the sanitizers' run times) and of the glue that
// carries a host's calls across the C boundary (libffi). Matched on the
// base name of the module's path.
bool isRuntimeModule(std::string_view sBase) {
  static constexpr std::string_view s_aPrefixes[] = {
      "libc.so",     "libc-",        "libm.so",      "libstdc++.so", "libgcc_s.so", "ld-linux",
      "libpthread.", "libdl.",       "librt.",       "libasan.so",   "libubsan.so", "liblsan.so",
      "libtsan.so",  "linux-vdso.",  "libffi.so",
  };
  for (std::string_view p : s_aPrefixes) {
    if (sBase.starts_with(p)) return true;
  }
  return false;
}

// The binding layer is named by the source file its frame lies in, since
// its frames live in the same shared object as the driver's.
// Only the file's own directory counts: the checkout itself may lie in a
// directory of that name.
bool isBindingLayerSource(std::string_view sFile) {
  const size_t nSlash = sFile.rfind('/');
  if (nSlash == std::string_view::npos) return false;
  const std::string_view sDir = sFile.substr(0, nSlash);
  return sDir == "marvek" || sDir.ends_with("/marvek");
}

// A module path of several components is cut to its last two.
std::string_view lastTwoComponents(std::string_view sPath) {
  size_t nLast = sPath.rfind('/');
  if (nLast == std::string_view::npos) return sPath;
  if (nLast == 0) return sPath.substr(1);
  size_t nPrev = sPath.rfind('/', nLast - 1);
  return nPrev == std::string_view::npos ? sPath : sPath.substr(nPrev + 1);
}

}  // namespace

// Not inlined: the frames are taken from this function's return address on,
// so its caller is the first frame however the calls above were optimised.
[[gnu::noinline]] plat::ErrorText formatStackTraceMessage(const Error& cause, plat::ErrorText message) {
  const void* pReturn = __builtin_return_address(0);
  // A few more than shown, for the wrapper frames dropped below.
  std::vector<plat::StackFrame> aFrames = plat::captureStackFrom(pReturn, plat::kMaxStackFrames + 4);
  size_t nFirst = 0;
  while (nFirst < aFrames.size() && isBuilderWrapper(aFrames[nFirst])) ++nFirst;
  size_t nEnd = std::min(aFrames.size(), nFirst + plat::kMaxStackFrames);

  plat::ErrorText s = std::move(message);
  for (size_t i = nFirst; i < nEnd; ++i) {
    const plat::StackFrame& f = aFrames[i];
    plat::MessagefTo(s, "\n at %v %v:%v", f.functionText(), f.fileText(), f.nLine);
  }
  if (!cause.text().empty()) plat::MessagefTo(s, "\nCaused by %v", cause);
  return s;
}

[[gnu::noinline]] Error formatErrorMessage(const Error& cause, plat::ErrorText message) {
  Error err = Error::Wrap(formatStackTraceMessage(cause, std::move(message)), cause);
  return err;
}

const plat::ErrorKind kCutByClose{"a cut a close made"};
const plat::ErrorKind kOutcomeUnknown{"a reply lost after its request went"};
const plat::ErrorKind kDatabaseRefusal{"the database's refusal"};
const plat::ErrorKind kLoadLeftOpen{"a load left open on its table"};
const plat::ErrorKind kLoadRowsKept{"rows a load's END LOADING kept"};

bool tellsOfLoadLeft(const Error& err) noexcept {
  return err.tellsOfKind(kLoadLeftOpen) || err.tellsOfKind(kLoadRowsKept);
}

const Error& keptOfTwo(const Error& first, const Error& second) noexcept {
  if (!first || (!tellsOfLoadLeft(first) && tellsOfLoadLeft(second))) return second;
  return first;
}

Error chainError(const Error& first, const Error& second) {
  if (first && second) return Error::Chain(plat::Messagef("%v\nFollowed by %v", first, second), first, second);
  return first ? first : second;
}

Error chainErrorsPlain(const Error& first, const Error& second) {
  if (first && second) return Error::Chain(plat::Messagef("%v\n%v", first, second), first, second);
  return first ? first : second;
}

Error enumerateErrors(const std::vector<Error>& aErrors) {
  plat::ErrorText s;
  int64_t nCode = 0;
  const size_t n = aErrors.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += "\n";
    plat::MessagefTo(s, "Error %v of %v: %v", i + 1, n, aErrors[i]);
    if (nCode == 0) nCode = aErrors[i].code();
  }
  return Error::New(std::move(s)).withCode(nCode);
}

// Module names, for the client attributes' call-stack text: a frame's
// module is the shared object or executable it lives in, named by the last
// two components of its path ("tests/errors_test", "lib/libcorvantasql.so");
// frames of the binding layer are named by their source file's base name
// instead. Frames of the run time and of the C-boundary glue, and frames
// whose module is unknown, are left out.
std::string simpleStackOf(std::span<const plat::StackFrame> aFrames, std::string_view sSeparator) {
  std::vector<std::string_view> asNames;  // outermost first
  for (const plat::StackFrame& f : aFrames) {
    if (f.sModule.empty() || isRuntimeModule(plat::baseName(f.sModule))) continue;
    std::string_view sName =
        isBindingLayerSource(f.sFile) ? plat::baseName(f.sFile) : lastTwoComponents(f.sModule);
    bool bKnown = false;
    for (std::string_view s : asNames) bKnown = bKnown || s == sName;
    if (!bKnown) asNames.insert(asNames.begin(), sName);
  }
  std::string s;
  for (size_t i = 0; i < asNames.size(); ++i) {
    if (i) s += sSeparator;
    s += asNames[i];
  }
  return s;
}

namespace {

// The modules whose frames simpleStackOf names.
bool isNamedModule(std::string_view sModule) { return !sModule.empty() && !isRuntimeModule(plat::baseName(sModule)); }


}  // namespace

// Each connection's logon sends this text: only the frames that may lie in
// the binding layer's sources are looked up in full, since a frame named by
// its module needs no more than its module. Those are the frames of units
// compiled from the binding layer's folder (a file of its own, or a batch
// of its files, which the build writes to a folder of the same name): only
// the binding layer's own sources include its headers.
[[gnu::noinline]] std::string simpleStack(std::string_view sSeparator) {
  static constexpr plat::StackSources kWant{&isNamedModule, &isBindingLayerSource};
  std::vector<plat::StackFrame> aFrames = plat::captureStackSourcesFrom(__builtin_return_address(0), kWant);
  return simpleStackOf(aFrames, sSeparator);
}

}  // namespace corvantasql
