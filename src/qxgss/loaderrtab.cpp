// The message table of the loader (facility 0), ordered by code.
#include <iterator>

#include "qxgss/qxgss_messages.h"

namespace {

// Maps the loader's status codes to fixed English texts and offers one lookup over them. The rows
// ascend by unsigned value, so the 0x2 codes come first, then 0xA, then 0xE; a new 0xA0000011
// would belong between 0xA0000010 and 0xE0000002, not beside 0x20000011.
const QxgssMessage g_aLoaderMessages[] = {
    {0x20000001u, "The function call (from the loadqxgss library) was successful."},
    {0x20000011u, "Failed to acquire lock to load QXGSS Library."},
    {0x20000012u, "Failed to unlock the acquire lock to load QXGSS Library."},
    {0x20000013u, "The Loadqxgss Library could not allocate a mutex."},
    {0xA0000010u, "The qxgss library is still in memory."},
    {0xE0000002u, "The loadqxgss library is not initialized"},
    {0xE0000003u, "Another thread is initializining the loadqxgss library."},
    {0xE0000004u, "The number of qxgss functions seem incorrect."},
    {0xE0000005u, "an invalid pathname was supplied."},
    {0xE0000006u, "Could not allocate memory needed."},
    {0xE0000007u, "loadqxgss could not load the qxgss library."},
    {0xE0000008u, "loadqxgss could not initialize the message trailers."},
    {0xE0000009u, "The loadqxgss library could not be initialized"},
    {0xE000000Au, "Could not call loadqxgss function."},
    {0xE000000Bu, "qxgss_configure called with incorrect parameter."},
    {0xE000000Cu, "number of configure and terminate calls do not match."},
    {0xE000000Du, "The user has to specify SERVER or CLIENT in the configure call."},
    {0xE000000Eu, "An invalid parameter was passed as an argument."},
    {0xE000000Fu, "could not locate the qxgss library."},
    {0xE0000014u, "An invalid version parameter was passed as an argument."},
    {0xE0000015u, "Failed to convert the QXGSS library path name from UTF8 to UTF16 before loading. Perhaps, the path name contains Multi-Byte characters that are not able to convert to UTF16."},
};

}  // namespace

// The table is handed over as a begin and end pair taken from the array itself, so adding a row
// needs no count to be changed elsewhere. The search, and the answer for a code that has no row,
// are left to qxgss_INT_FindMessage.
const char* loadqxgsserrtostr(OM_uint32 errcode) {
  return qxgss_INT_FindMessage(std::begin(g_aLoaderMessages), std::end(g_aLoaderMessages), errcode);
}
