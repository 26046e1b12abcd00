// Random bytes through the public interface, straight from the algorithm
// layer's generator; usable as soon as that layer is initialised.
#include <cstdint>

#include "algapi/algapi.h"
#include "qxgss/qxgss.h"

OM_uint32 qxgss_random(OM_uint32* pMinor, qxgss_buffer_t pBuffer) {
  if (pBuffer == nullptr || pBuffer->length == 0 || pBuffer->value == nullptr) {
    gssp_set_minor(pMinor, QXGSS_MINOR_INVALID_ARGUMENT);
    return GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE;
  }
  // The generator counts in 32 bits: a larger buffer is filled in parts,
  // so that no byte of it is left as it was.
  auto* p = static_cast<unsigned char*>(pBuffer->value);
  for (std::size_t done = 0; done < pBuffer->length;) {
    std::size_t n = pBuffer->length - done;
    if (n > 0x80000000u) n = 0x80000000u;
    ALG_uint32 status = 0;
    if (AlgPRNG_Generate(p + done, static_cast<ALG_uint32>(n), &status) != 1) {
      gssp_set_minor(pMinor, status);
      return GSS_S_FAILURE;
    }
    done += n;
  }
  gssp_set_minor(pMinor, QXGSS_MINOR_SUCCESS);
  return GSS_S_COMPLETE;
}
