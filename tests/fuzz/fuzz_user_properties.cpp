// User-property records as a mechanism (or the gateway, inside a final
// token) hands them over: any bytes parse into a record whose texts lie
// within what was given, and nothing past the bytes is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxgss/qxgssutil_userprops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  // A copy of exactly nSize bytes, so that a read past them is caught.
  std::vector<uint8_t> ab(pData, pData + nSize);
  qxgss_buffer_desc buf{ab.size(), ab.empty() ? nullptr : ab.data()};
  qxgss_user_properties_desc_struct props{};
  OM_uint32 status = qxgss_INT_ParseUserProperties(&buf, nullptr, &props);
  (void)status;
  for (const char* psz : {props.username, props.profile, props.authuser, props.mechname, props.service}) {
    if (psz != nullptr && std::strlen(psz) > nSize) std::abort();
  }
  if (props.proxy_user_props != nullptr && props.proxy_user_props->length > nSize) std::abort();
  qxgss_user_properties_t apRecords[] = {&props, nullptr};
  qxgss_INT_FreeUserProperties(apRecords);
  return 0;
}
