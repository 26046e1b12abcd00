// The shared library's exported functions as a host reaches them: loaded at
// run time with dlopen, each function found with dlsym, and a connection
// opened on the simulated gateway. For the benches that drive the library
// from outside, so that their figures include what a host's calls cost.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace bench {

using u64 = unsigned long long;

extern "C" {
using CreateConnectionFn = void (*)(u64, char*, char*, char**, u64*);
using CloseConnectionFn = void (*)(u64, u64, char**);
using CreateRowsFn = void (*)(u64, u64, char*, u64, void*, char**, u64*);
using FetchRowFn = void (*)(u64, u64, char**, int*, void**);
using RFetchRowsFn = void (*)(u64*, u64*, int*, u64*, long long*, void*, long long*, void**);
using RFreeRawPointerFn = void (*)(u64*, int*, u64*, void*);
using CloseRowsFn = void (*)(u64, u64, char**);
using FreePointerFn = void (*)(u64, void*);
}

struct Api {
  CreateConnectionFn goCreateConnection;
  CloseConnectionFn goCloseConnection;
  CreateRowsFn goCreateRows;
  FetchRowFn goFetchRow;
  RFetchRowsFn rgoFetchRows;
  RFreeRawPointerFn rgoFreeRawPointer;
  CloseRowsFn goCloseRows;
  FreePointerFn goFreePointer;
};

// A library without the function cannot give the figure: run_all.py reads
// UNAVAILABLE and exit status 3 as "no figure", not as a failure.
template <typename F>
F symbol(void* pLib, const char* sName) {
  void* p = dlsym(pLib, sName);
  if (p == nullptr) {
    std::printf("UNAVAILABLE %s is not exported by the library\n", sName);
    std::exit(3);
  }
  return reinterpret_cast<F>(p);
}

// The library at sLibrary, loaded as a host loads it; exits with status 3
// when it cannot be loaded or lacks a function.
inline Api loadApi(const std::string& sLibrary) {
  void* pLib = dlopen(sLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (pLib == nullptr) {
    std::printf("UNAVAILABLE %s\n", dlerror());
    std::exit(3);
  }
  return Api{symbol<CreateConnectionFn>(pLib, "goCreateConnection"),
             symbol<CloseConnectionFn>(pLib, "goCloseConnection"),
             symbol<CreateRowsFn>(pLib, "goCreateRows"),
             symbol<FetchRowFn>(pLib, "goFetchRow"),
             symbol<RFetchRowsFn>(pLib, "rgoFetchRows"),
             symbol<RFreeRawPointerFn>(pLib, "rgoFreeRawPointer"),
             symbol<CloseRowsFn>(pLib, "goCloseRows"),
             symbol<FreePointerFn>(pLib, "goFreePointer")};
}

// The error text printed and handed back to the library, which allocated
// it; a bench cannot go on after a failed call.
[[noreturn]] inline void failWith(const char* sWhat, char* pcError, const Api& api) {
  std::fprintf(stderr, "%s: %s\n", sWhat, pcError ? pcError : "(no text)");
  if (pcError) api.goFreePointer(0, pcError);
  std::exit(1);
}

// A text as a JSON string's contents.
inline std::string jsonText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A connection to the simulated gateway on 127.0.0.1:nPort. With sUser the
// session logs on with QX2, the password read from standard input (a pipe,
// never the command line); without, it does not log on (logon mechanism
// NONE). Every copy of the password is wiped once the session has it.
inline u64 connect(const Api& api, u64 uLog, int nPort, const std::string& sUser) {
  std::string sLogon = "\"logmech\":\"NONE\"";
  std::string sPassword;
  if (!sUser.empty()) {
    std::getline(std::cin, sPassword);
    sLogon = "\"logmech\":\"QX2\",\"user\":\"" + jsonText(sUser) + "\",\"password\":\"" + jsonText(sPassword) +
             "\"";
  }
  std::string sParams = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(nPort) + "\"," + sLogon +
                        ",\"sslmode\":\"DISABLE\"}";
  std::fill(sPassword.begin(), sPassword.end(), '\0');
  std::fill(sLogon.begin(), sLogon.end(), '\0');
  std::string sVersion = "bench";
  char* pcError = nullptr;
  u64 uConn = 0;
  api.goCreateConnection(uLog, sVersion.data(), sParams.data(), &pcError, &uConn);
  std::fill(sParams.begin(), sParams.end(), '\0');
  if (pcError) failWith("goCreateConnection", pcError, api);
  return uConn;
}

}  // namespace bench
