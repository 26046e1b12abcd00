// The calling thread's stack, frame by frame, for error texts and for the
// call-stack text of the client attributes.
//
// Frames come from the DWARF information of the modules they lie in (read
// on demand, and again when a module appeared since), so inlined functions
// show as frames of their own; where there is none, from the symbol
// tables. A frame whose function, source file or line cannot be found
// keeps what is known: see the text helpers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr size_t kMaxStackFrames = 64;

struct StackFrame {
  uintptr_t uPC = 0;      // the instruction of the call (return address less one)
  std::string sFunction;  // readable qualified name (see readableFunctionName); empty when unknown
  std::string sFile;      // source file path as the debug information records it; empty when unknown
  int nLine = 0;          // 0 when unknown
  std::string sModule;    // path of the shared object or executable; empty when unknown

  // The function's name, or the address as "0x..." when it is unknown.
  std::string functionText() const;
  // The base name of the source file; else the base name of the module;
  // else "?".
  std::string fileText() const;
};

// Up to nMax frames of the calling thread, innermost first, beginning with
// the frame that made the call returning to `pReturnAddress`. A function
// that wants itself and the capture left out passes its own
// __builtin_return_address(0) and must not be inlined, so that the first
// frame is its caller whatever the optimiser and the sanitizers did to the
// frames in between. When that frame is not found on the stack (broken
// unwind information), the frames are listed from the innermost one.
std::vector<StackFrame> captureStackFrom(const void* pReturnAddress, size_t nMax = kMaxStackFrames);

// For a caller that names most frames by their module and looks closer
// only at frames of some compilation units: which modules to look into,
// and which units (by the path of the unit's own source file, made
// absolute with the unit's build directory) matter.
struct StackSources {
  bool (*fnModule)(std::string_view sModulePath) = nullptr;  // false: the module's frames stay bare
  bool (*fnUnit)(std::string_view sUnitPath) = nullptr;      // false: the unit's frames stay bare
};
// The frames of up to nMax return addresses of the calling thread (each
// address giving one frame, or one for each function inlined there), found
// as captureStackFrom finds them, with less looked up where the caller
// does not care: an address in a module fnModule refuses, or in a
// compilation unit fnUnit refuses, gives one frame with its address and
// module alone (as does an address in a unit without debug information).
// Every other address gives what captureStackFrom gives for it. Names,
// source lines and inlined functions cost far more to look up than an
// address's module and unit: a unit's whole line table and tree of
// functions are read.
std::vector<StackFrame> captureStackSourcesFrom(const void* pReturnAddress, const StackSources& want,
                                                size_t nMax = kMaxStackFrames);

// A demangled name without what makes it hard to read in a stack line:
// the parameter list and the qualifiers after it, a leading return type,
// ABI tags and clone suffixes. "int ns::f<int>(char const*) const [clone
// .isra.0]" reads "ns::f<int>"; names of lambdas keep their enclosing
// function's parameter list (it is part of the lambda's name).
std::string readableFunctionName(std::string_view sDemangled);

// A linker symbol made readable: demangled when it is a C++ name, then as
// readableFunctionName; a C name unchanged.
std::string demangleSymbol(const char* pszSymbol);

// The part of a path after its last "/".
std::string_view baseName(std::string_view sPath);

}  // namespace plat
