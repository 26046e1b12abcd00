// The load-status text of the library's configuration.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qxgss/qxgss_messages.h"
#include "qxgss/qxgssinit.h"

namespace {

// Lines are added while the library configures itself (under its
// configuration mutex) and by the IP policy's decisions, which run
// whenever a caller asks: the lock keeps them apart.
std::mutex g_mutex;
std::string g_text;

// Lines may also come while the library runs (a policy file's refused
// entries) and nobody may collect them: the text stops growing here.
constexpr std::size_t kMaxLoadStatus = 64 * 1024;

}  // namespace

void qxgss_INT_AddLoadStrings(const char* pszPlace, const char* pszMessage) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_text.size() >= kMaxLoadStatus) return;
  if (pszPlace != nullptr) {
    g_text += pszPlace;
    g_text += ": ";
  }
  if (pszMessage != nullptr) g_text += pszMessage;
  g_text += '\n';
}

void qxgss_INT_AddLoadStatus(const char*, const char* pszMessage) { qxgss_INT_AddLoadStrings(nullptr, pszMessage); }

void qxgss_INT_AddConfigureWarning(OM_uint32 minor) {
  std::string line = "ConfigureWarning: ";
  line += qxgsserrtostr(minor);
  qxgss_INT_AddLoadStrings(nullptr, line.c_str());
}

void qxgss_INT_GetLoadStatus(qxgss_buffer_t pOut) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (pOut != nullptr) {
    pOut->length = 0;
    pOut->value = nullptr;
    if (!g_text.empty()) {
      void* p = std::malloc(g_text.size());
      if (p != nullptr) {
        std::memcpy(p, g_text.data(), g_text.size());
        pOut->value = p;
        pOut->length = g_text.size();
      }
    }
  }
  g_text.clear();
  g_text.shrink_to_fit();
}
