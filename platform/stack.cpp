// Stack capture: the return addresses come from the unwinder through gcc's
// libbacktrace; each one is then looked up with elfutils' libdw in the
// DWARF information of the module it lies in, which also yields the
// functions inlined at that address (innermost first), and in the symbol
// table when there is no DWARF information.
//
// libbacktrace's own DWARF look-up (gcc 12) is not used: it merges a unit's
// adjacent address ranges and then binary-searches them together with the
// ranges that other units claim for the same out-of-line template copies,
// and misses a large part of the functions of a C++ program.
#include "platform/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/format.h"

namespace plat {
namespace {

void ignoreError(void*, const char*, int) {}

// One unwinder state for the process, made on first use; libbacktrace
// makes its use safe from any thread.
backtrace_state* sharedState() {
  static backtrace_state* const s_pState = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return s_pState;
}

struct PcList {
  uintptr_t uReturn = 0;
  size_t nMax = 0;
  bool bFound = false;
  std::vector<uintptr_t> auBefore;  // addresses before the wanted frame
  std::vector<uintptr_t> auFrom;    // addresses from the wanted frame on
};

int onPc(void* pv, uintptr_t uPC) {
  auto& d = *static_cast<PcList*>(pv);
  // The end of the stack shows as address 0 (less one).
  if (uPC == 0 || uPC + 1 == 0) return 1;
  // libbacktrace reports the address of the call instruction (the return
  // address less one) for every frame but a signal frame.
  if (!d.bFound && (uPC + 1 == d.uReturn || uPC == d.uReturn)) d.bFound = true;
  if (d.bFound) {
    d.auFrom.push_back(uPC);
    return d.auFrom.size() >= d.nMax ? 1 : 0;
  }
  if (d.auBefore.size() < d.nMax) d.auBefore.push_back(uPC);
  return 0;
}

// The linkage name of a function's DIE, following its abstract origin and
// specification; demangled and made readable.
std::string linkageName(Dwarf_Die* pDie) {
  Dwarf_Attribute attr;
  if (dwarf_attr_integrate(pDie, DW_AT_linkage_name, &attr) || dwarf_attr_integrate(pDie, DW_AT_MIPS_linkage_name, &attr)) {
    if (const char* psz = dwarf_formstring(&attr)) return demangleSymbol(psz);
  }
  return {};
}

// The DIE that carries a function's declaration: through its abstract
// origin, then its specification.
Dwarf_Die declarationOf(Dwarf_Die die) {
  Dwarf_Attribute attr;
  Dwarf_Die next;
  for (int i = 0; i < 8; ++i) {  // chains are short; the bound guards a loop
    if (dwarf_attr(&die, DW_AT_abstract_origin, &attr) && dwarf_formref_die(&attr, &next)) {
      die = next;
    } else if (dwarf_attr(&die, DW_AT_specification, &attr) && dwarf_formref_die(&attr, &next)) {
      die = next;
    } else {
      break;
    }
  }
  return die;
}

// A function without a linkage name (constructors and destructors of
// inlined copies, C functions): its name qualified by the enclosing
// namespaces and classes.
std::string qualifiedName(Dwarf_Die* pDie) {
  Dwarf_Die decl = declarationOf(*pDie);
  const char* pszName = dwarf_diename(&decl);
  if (!pszName) return {};
  std::string s = pszName;
  Dwarf_Die* aScopes = nullptr;
  int n = dwarf_getscopes_die(&decl, &aScopes);
  for (int i = 1; i < n; ++i) {
    int nTag = dwarf_tag(&aScopes[i]);
    if (nTag != DW_TAG_namespace && nTag != DW_TAG_class_type && nTag != DW_TAG_structure_type &&
        nTag != DW_TAG_union_type) {
      continue;
    }
    const char* pszScope = dwarf_diename(&aScopes[i]);
    s = std::string(pszScope ? pszScope : "(anonymous namespace)") + "::" + s;
  }
  std::free(aScopes);
  return s;
}

std::string functionName(Dwarf_Die* pDie) {
  std::string s = linkageName(pDie);
  return s.empty() ? qualifiedName(pDie) : s;
}

// The source file of an inlined call: an index into the unit's file table.
std::string callFile(Dwarf_Die* pCuDie, Dwarf_Die* pInlined) {
  Dwarf_Attribute attr;
  Dwarf_Word uIndex = 0;
  if (!dwarf_attr(pInlined, DW_AT_call_file, &attr) || dwarf_formudata(&attr, &uIndex) != 0) return {};
  Dwarf_Files* pFiles = nullptr;
  size_t nFiles = 0;
  if (dwarf_getsrcfiles(pCuDie, &pFiles, &nFiles) != 0 || uIndex >= nFiles) return {};
  const char* psz = dwarf_filesrc(pFiles, uIndex, nullptr, nullptr);
  return psz ? psz : std::string();
}

int callLine(Dwarf_Die* pInlined) {
  Dwarf_Attribute attr;
  Dwarf_Word uLine = 0;
  if (!dwarf_attr(pInlined, DW_AT_call_line, &attr) || dwarf_formudata(&attr, &uLine) != 0) return 0;
  return int(uLine);
}

bool isCodeScope(int nTag) {
  return nTag == DW_TAG_subprogram || nTag == DW_TAG_inlined_subroutine || nTag == DW_TAG_lexical_block;
}

// DIEs under which a function may be defined: besides namespaces, the
// local classes of functions (lambdas among them), whose member functions
// lie inside their enclosing function's DIE and outside its addresses.
bool mayHoldFunctions(int nTag) {
  return isCodeScope(nTag) || nTag == DW_TAG_namespace || nTag == DW_TAG_class_type ||
         nTag == DW_TAG_structure_type || nTag == DW_TAG_union_type;
}

// The innermost code scope holding the address, searched through the
// whole tree under pParent; for what dwarf_getscopes does not find because
// it only descends into scopes that hold the address.
bool findInnermostScope(Dwarf_Die* pParent, Dwarf_Addr uAddr, Dwarf_Die* pResult, int nDepth) {
  Dwarf_Die child;
  if (nDepth > 64 || dwarf_child(pParent, &child) != 0) return false;
  do {
    int nTag = dwarf_tag(&child);
    if (!mayHoldFunctions(nTag)) continue;
    if (isCodeScope(nTag) && dwarf_haspc(&child, uAddr) == 1) {
      *pResult = child;
      findInnermostScope(&child, uAddr, pResult, nDepth + 1);
      return true;
    }
    if (findInnermostScope(&child, uAddr, pResult, nDepth + 1)) return true;
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// The chain of DIEs from the unit down to the DIE at offTarget, innermost
// first, as dwarf_getscopes_die gives it. dwarf_getscopes_die visits every
// DIE of the unit before the target, which in a large unit costs more than
// the rest of a frame's look-up together; DIE offsets grow in tree order,
// so at each level the child holding the target is the last one whose
// offset is not past it, and the walk goes straight down, skipping the
// other children's subtrees by their sibling links.
bool chainToDie(Dwarf_Die* pUnit, Dwarf_Off offTarget, std::vector<Dwarf_Die>& aChain) {
  aChain.clear();
  Dwarf_Die cur = *pUnit;
  aChain.push_back(cur);
  while (dwarf_dieoffset(&cur) != offTarget) {
    if (aChain.size() > 256) return false;
    Dwarf_Die child;
    if (dwarf_child(&cur, &child) != 0 || dwarf_dieoffset(&child) > offTarget) return false;
    for (;;) {
      Dwarf_Die next;
      const int r = dwarf_siblingof(&child, &next);
      if (r < 0) return false;
      if (r > 0 || dwarf_dieoffset(&next) > offTarget) break;
      child = next;
    }
    aChain.push_back(child);
    cur = child;
  }
  std::reverse(aChain.begin(), aChain.end());
  return true;
}

// The process's modules and their debug information, read on demand. libdw
// is not made for use from several threads at once, so every look-up holds
// the lock.
class Symbolizer {
 public:
  Symbolizer() {
    m_callbacks.find_elf = dwfl_linux_proc_find_elf;
    m_callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    m_callbacks.debuginfo_path = &m_pszDebugInfoPath;
    m_pDwfl = dwfl_begin(&m_callbacks);
    if (m_pDwfl) report();
  }
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // Appends the frames of one return address (more than one when
  // functions were inlined there), at most up to nMax frames in all.
  // Addresses already looked up come from a cache, so that errors raised
  // again and again from the same places cost little; the cache is emptied
  // when the modules are read again, and when it is full.
  void resolve(uintptr_t uPC, std::vector<StackFrame>& aFrames, size_t nMax) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pDwfl) {
      if (aFrames.size() < nMax) aFrames.emplace_back().uPC = uPC;
      return;
    }
    // Modules loaded or unloaded since the map was read: read it again
    // (which also empties the caches, whose addresses may now belong to
    // other code).
    if (loadCounters() != m_load) report();
    resolveLocked(uPC, aFrames, nMax);
  }

  // The frames of one address as captureStackSourcesFrom wants them, all of
  // them appended.
  void resolveSources(uintptr_t uPC, const StackSources& want, std::vector<StackFrame>& aFrames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pDwfl) {
      aFrames.emplace_back().uPC = uPC;
      return;
    }
    if (loadCounters() != m_load) report();
    auto it = m_mapSources.find(uPC);
    if (it == m_mapSources.end() || it->second.fnModule != want.fnModule || it->second.fnUnit != want.fnUnit) {
      Dwfl_Module* pModule = dwfl_addrmodule(m_pDwfl, uPC);
      if (pModule == nullptr) {
        // As resolve() does for an address outside every module.
        resolveLocked(uPC, aFrames, SIZE_MAX);
        return;
      }
      sourcesEntry e;
      e.fnModule = want.fnModule;
      e.fnUnit = want.fnUnit;
      e.bare.uPC = uPC;
      e.bare.sModule = moduleName(pModule);
      e.bLookedInto =
          (want.fnModule == nullptr || want.fnModule(e.bare.sModule)) && unitWanted(pModule, uPC, want.fnUnit);
      if (m_mapSources.size() >= kMaxCachedAddresses) m_mapSources.clear();
      it = m_mapSources.insert_or_assign(uPC, std::move(e)).first;
    }
    if (it->second.bLookedInto) {
      resolveLocked(uPC, aFrames, SIZE_MAX);
    } else {
      aFrames.push_back(it->second.bare);
    }
  }

 private:
  static constexpr size_t kMaxCachedAddresses = 8192;

  // What resolveSources found for an address, and for which wishes.
  struct sourcesEntry {
    bool (*fnModule)(std::string_view) = nullptr;
    bool (*fnUnit)(std::string_view) = nullptr;
    bool bLookedInto = false;
    StackFrame bare;  // when not looked into
  };

  // resolve() with the lock held and the module map current.
  void resolveLocked(uintptr_t uPC, std::vector<StackFrame>& aFrames, size_t nMax) {
    auto it = m_mapCache.find(uPC);
    if (it == m_mapCache.end()) {
      bool bKnownModule = false;
      std::vector<StackFrame> aResolved = resolveUncached(uPC, bKnownModule);
      if (!bKnownModule) {
        append(aResolved, aFrames, nMax);
        return;
      }
      if (m_mapCache.size() >= kMaxCachedAddresses) m_mapCache.clear();
      it = m_mapCache.emplace(uPC, std::move(aResolved)).first;
    }
    append(it->second, aFrames, nMax);
  }

  static std::string moduleName(Dwfl_Module* pModule) {
    const char* pszMain = nullptr;
    const char* pszName = dwfl_module_info(pModule, nullptr, nullptr, nullptr, nullptr, nullptr, &pszMain, nullptr);
    return pszMain ? pszMain : pszName ? pszName : "";
  }

  // Whether fnUnit takes the compilation unit holding the address; false
  // without debug information. Remembered per unit.
  bool unitWanted(Dwfl_Module* pModule, uintptr_t uPC, bool (*fnUnit)(std::string_view)) {
    if (fnUnit == nullptr) return true;
    Dwarf_Addr uBias = 0;
    Dwarf_Die* pCuDie = dwfl_module_addrdie(pModule, uPC, &uBias);
    if (pCuDie == nullptr) return false;
    // Where no address range table entry holds the address, the look-up
    // can answer with a unit whose own ranges do not hold it (code of a
    // library without debug information beside units with discarded
    // inline copies): such an address belongs to no unit.
    if (dwarf_haspc(pCuDie, uPC - uBias) != 1) return false;
    const unitKey key{pModule, dwarf_dieoffset(pCuDie), fnUnit};
    if (auto it = m_mapUnits.find(key); it != m_mapUnits.end()) return it->second;
    std::string sPath;
    if (const char* pszName = dwarf_diename(pCuDie)) {
      sPath = pszName;
      Dwarf_Attribute attr;
      const char* pszDir = dwarf_attr(pCuDie, DW_AT_comp_dir, &attr) ? dwarf_formstring(&attr) : nullptr;
      if (!sPath.starts_with('/') && pszDir != nullptr) sPath = std::string(pszDir) + "/" + sPath;
    }
    const bool bWanted = fnUnit(sPath);
    m_mapUnits.emplace(key, bWanted);
    return bWanted;
  }

  struct unitKey {
    Dwfl_Module* pModule;
    Dwarf_Off off;
    bool (*fnUnit)(std::string_view);
    bool operator==(const unitKey&) const = default;
  };
  struct unitKeyHash {
    size_t operator()(const unitKey& k) const {
      return std::hash<const void*>()(k.pModule) ^ (std::hash<Dwarf_Off>()(k.off) << 1) ^
             (std::hash<const void*>()(reinterpret_cast<const void*>(k.fnUnit)) << 2);
    }
  };

  static void append(const std::vector<StackFrame>& aFrom, std::vector<StackFrame>& aTo, size_t nMax) {
    for (const StackFrame& f : aFrom) {
      if (aTo.size() >= nMax) break;
      aTo.push_back(f);
    }
  }

  std::vector<StackFrame> resolveUncached(uintptr_t uPC, bool& bKnownModule) {
    std::vector<StackFrame> aFrames;
    Dwfl_Module* pModule = dwfl_addrmodule(m_pDwfl, uPC);
    bKnownModule = pModule != nullptr;
    std::string sModule;
    if (pModule) {
      sModule = moduleName(pModule);
      resolveInModule(pModule, uPC, aFrames);
    }
    if (aFrames.empty()) aFrames.emplace_back();
    for (StackFrame& f : aFrames) {
      f.uPC = uPC;
      f.sModule = sModule;
    }
    // The physical function, last of the address's frames, may still be
    // named by the symbol table.
    if (pModule && aFrames.back().sFunction.empty()) {
      if (const char* psz = dwfl_module_addrname(pModule, uPC)) aFrames.back().sFunction = demangleSymbol(psz);
    }
    return aFrames;
  }

  // The dynamic linker's counts of the modules it has loaded and unloaded.
  struct LoadCounters {
    unsigned long long uAdds = 0;
    unsigned long long uSubs = 0;
    bool operator!=(const LoadCounters& o) const { return uAdds != o.uAdds || uSubs != o.uSubs; }
  };
  static LoadCounters loadCounters() {
    LoadCounters c;
    dl_iterate_phdr(
        [](dl_phdr_info* pInfo, size_t nSize, void* pv) {
          if (nSize >= offsetof(dl_phdr_info, dlpi_subs) + sizeof pInfo->dlpi_subs) {
            static_cast<LoadCounters*>(pv)->uAdds = pInfo->dlpi_adds;
            static_cast<LoadCounters*>(pv)->uSubs = pInfo->dlpi_subs;
          }
          return 1;  // the first module tells
        },
        &c);
    return c;
  }

  void report() {
    m_load = loadCounters();
    dwfl_report_begin(m_pDwfl);
    dwfl_linux_proc_report(m_pDwfl, getpid());
    dwfl_report_end(m_pDwfl, nullptr, nullptr);
    m_mapCache.clear();
    m_mapSources.clear();
    m_mapUnits.clear();
  }

  static void resolveInModule(Dwfl_Module* pModule, uintptr_t uPC, std::vector<StackFrame>& aFrames) {
    // Only an address inside a function of a unit with debug information
    // has a source position (the line table's nearest row would otherwise
    // name some other function's line).
    Dwarf_Addr uBias = 0;
    Dwarf_Die* pCuDie = dwfl_module_addrdie(pModule, uPC, &uBias);
    if (!pCuDie) return;
    // The innermost position comes from the line table.
    std::string sFile;
    int nLine = 0;
    if (Dwfl_Line* pLine = dwfl_module_getsrc(pModule, uPC)) {
      int n = 0;
      if (const char* psz = dwfl_lineinfo(pLine, nullptr, &n, nullptr, nullptr, nullptr)) sFile = psz;
      nLine = n;
    }
    // The innermost scope at the address, then the chain of concrete
    // scopes that contain it (dwarf_getscopes alone would continue from an
    // inlined function's abstract definition, not from its caller).
    Dwarf_Die* aFound = nullptr;
    Dwarf_Die innermost;
    int nFound = dwarf_getscopes(pCuDie, uPC - uBias, &aFound);
    if (nFound > 0) innermost = aFound[0];
    std::free(aFound);
    std::vector<Dwarf_Die> aScopes;
    if (nFound > 0 || (dwarf_haspc(pCuDie, uPC - uBias) == 1 && findInnermostScope(pCuDie, uPC - uBias, &innermost, 0))) {
      if (!chainToDie(pCuDie, dwarf_dieoffset(&innermost), aScopes)) aScopes.clear();
    }
    const size_t nScopes = aScopes.size();
    // From the innermost outwards every function scope is a frame, and an
    // inlined one says where its caller called it.
    bool bPhysical = false;
    for (size_t i = 0; i < nScopes && !bPhysical; ++i) {
      int nTag = dwarf_tag(&aScopes[i]);
      if (nTag != DW_TAG_inlined_subroutine && nTag != DW_TAG_subprogram) continue;
      StackFrame f;
      f.sFunction = functionName(&aScopes[i]);
      f.sFile = sFile;
      f.nLine = nLine;
      aFrames.push_back(std::move(f));
      if (nTag == DW_TAG_inlined_subroutine) {
        sFile = callFile(pCuDie, &aScopes[i]);
        nLine = callLine(&aScopes[i]);
      } else {
        bPhysical = true;
      }
    }
    // No function of the unit holds the address: the unit was the wrong
    // guess and its line is not to be trusted; the caller names the frame
    // from the symbol table.
  }

  std::mutex m_mutex;
  std::unordered_map<uintptr_t, std::vector<StackFrame>> m_mapCache;
  std::unordered_map<uintptr_t, sourcesEntry> m_mapSources;
  std::unordered_map<unitKey, bool, unitKeyHash> m_mapUnits;
  LoadCounters m_load;
  char* m_pszDebugInfoPath = nullptr;
  Dwfl_Callbacks m_callbacks{};
  Dwfl* m_pDwfl = nullptr;
};

// Made on first use and never destroyed: threads may still build error
// texts while the process exits, after static objects are gone.
Symbolizer& sharedSymbolizer() {
  static Symbolizer& s_symbolizer = *new Symbolizer();
  return s_symbolizer;
}

bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool endsWith(std::string_view s, std::string_view sSuffix) {
  return s.size() >= sSuffix.size() && s.substr(s.size() - sSuffix.size()) == sSuffix;
}

}  // namespace

std::string_view baseName(std::string_view sPath) {
  size_t n = sPath.rfind('/');
  return n == std::string_view::npos ? sPath : sPath.substr(n + 1);
}

std::string StackFrame::functionText() const {
  if (!sFunction.empty()) return sFunction;
  return Sprintf("%p", reinterpret_cast<const void*>(uPC));
}

std::string StackFrame::fileText() const {
  if (!sFile.empty()) return std::string(baseName(sFile));
  if (!sModule.empty()) return std::string(baseName(sModule));
  return "?";
}

std::string readableFunctionName(std::string_view sDemangled) {
  std::string s(sDemangled);
  // Clone suffixes of the optimiser: " [clone .isra.0]", " [clone .cold]".
  for (size_t n; !s.empty() && s.back() == ']' && (n = s.rfind(" [clone ")) != std::string::npos;) s.erase(n);
  // ABI tags: "f[abi:cxx11]".
  for (size_t n; (n = s.find("[abi:")) != std::string::npos;) {
    size_t nEnd = s.find(']', n);
    if (nEnd == std::string::npos) break;
    s.erase(n, nEnd - n + 1);
  }
  // Qualifiers after the parameter list.
  static constexpr std::string_view s_aQualifiers[] = {" const", " volatile", " &&", " &", " noexcept"};
  for (bool bCut = true; bCut;) {
    bCut = false;
    for (std::string_view q : s_aQualifiers) {
      if (endsWith(s, q)) {
        s.erase(s.size() - q.size());
        bCut = true;
      }
    }
  }
  // The parameter list: the balanced group that ends the name.
  if (!s.empty() && s.back() == ')') {
    int nDepth = 0;
    size_t i = s.size();
    while (i > 0) {
      --i;
      if (s[i] == ')') {
        ++nDepth;
      } else if (s[i] == '(' && --nDepth == 0) {
        break;
      }
    }
    if (nDepth == 0 && i > 0) s.erase(i);
  }
  // A return type (template functions carry one): everything up to the
  // last blank outside brackets, except the blanks of an operator's name
  // ("operator new", "operator unsigned long").
  size_t nStart = 0;
  int nDepth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (nDepth == 0 && s.compare(i, 8, "operator") == 0 && (i == 0 || s[i - 1] == ':' || s[i - 1] == ' ') &&
        (i + 8 == s.size() || !isIdentChar(s[i + 8]))) {
      break;
    }
    switch (s[i]) {
      case '<': case '(': case '[': case '{':
        ++nDepth;
        break;
      case '>': case ')': case ']': case '}':
        if (nDepth > 0) --nDepth;
        break;
      case ' ':
        if (nDepth == 0) nStart = i + 1;
        break;
      default:
        break;
    }
  }
  s.erase(0, nStart);
  return s;
}

std::string demangleSymbol(const char* pszSymbol) {
  if (!pszSymbol) return {};
  if (std::strncmp(pszSymbol, "_Z", 2) != 0) return pszSymbol;
  int nStatus = 0;
  std::unique_ptr<char, decltype(&std::free)> p(abi::__cxa_demangle(pszSymbol, nullptr, nullptr, &nStatus), &std::free);
  if (nStatus != 0 || !p) return pszSymbol;
  return readableFunctionName(p.get());
}

namespace {

// Up to nMax return addresses from the frame that made the call returning
// to pReturnAddress (from the innermost when it is not found).
std::vector<uintptr_t> returnAddresses(const void* pReturnAddress, size_t nMax) {
  backtrace_state* pState = sharedState();
  if (!pState || nMax == 0) return {};
  PcList pcs;
  pcs.uReturn = reinterpret_cast<uintptr_t>(pReturnAddress);
  pcs.nMax = nMax;
  backtrace_simple(pState, 0, onPc, ignoreError, &pcs);
  return pcs.bFound ? std::move(pcs.auFrom) : std::move(pcs.auBefore);
}

}  // namespace

std::vector<StackFrame> captureStackFrom(const void* pReturnAddress, size_t nMax) {
  std::vector<StackFrame> aFrames;
  const std::vector<uintptr_t> auPCs = returnAddresses(pReturnAddress, nMax);
  if (auPCs.empty()) return aFrames;
  Symbolizer& symbolizer = sharedSymbolizer();
  aFrames.reserve(std::min(nMax, auPCs.size() + 8));
  for (uintptr_t uPC : auPCs) {
    if (aFrames.size() >= nMax) break;
    symbolizer.resolve(uPC, aFrames, nMax);
  }
  return aFrames;
}

std::vector<StackFrame> captureStackSourcesFrom(const void* pReturnAddress, const StackSources& want, size_t nMax) {
  std::vector<StackFrame> aFrames;
  const std::vector<uintptr_t> auPCs = returnAddresses(pReturnAddress, nMax);
  if (auPCs.empty()) return aFrames;
  Symbolizer& symbolizer = sharedSymbolizer();
  aFrames.reserve(auPCs.size() + 8);
  for (uintptr_t uPC : auPCs) symbolizer.resolveSources(uPC, want, aFrames);
  return aFrames;
}

}  // namespace plat
