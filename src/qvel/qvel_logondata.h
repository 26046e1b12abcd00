// Logon data: the text after the keyless first item of a credential's
// mechanism data, white-space-separated key=value items with quoting. The
// parser hands every wanted item back as a fresh C heap text; on failure
// every output is zeroed, freed and null.
#pragma once

#include <cstdint>

#include "qvel/qvel_status.h"

// Reads one value of text `in` into `s` (room for strlen(in) + 1 bytes):
// a quoted value runs to the matching quote (a doubled quote is one quote
// character), any other value to the first character at or below the
// space or the first comma. Returns where the next item starts, or null
// at the end of the text (`s` is then what was read, possibly empty).
const char* GetString(const char* in, char* s);

// Takes logon data apart. Each output may be null when that item is not
// wanted; outputs are set to null first. `upn` receives the keyless first
// item as written, `encuserprops` the userproperties item and
// `encexpcredtoken` the cred item. The caller frees the texts; those that
// may hold secrets (password, upn, token, cred, userproperties) should be
// cleared before they are freed.
OM_uint32 qvel_parse_logon_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus, const char* input, char** upn,
                             char** authcid, char** password, char** realm, char** authzid, char** mech,
                             char** user, char** profile, char** encuserprops, char** encexpcredtoken,
                             char** token, std::uint32_t f);

// Kerberos logon data may carry user and profile items but never an
// identity or a password of its own.
OM_uint32 qvel_validate_kerberos_logdata_f(qvel_status_mapper_f mapper, OM_uint32* pMinorStatus,
                                           const char* pLogdata);

// Clears a heap text (its bytes and terminator), frees it and nulls the
// pointer; null is a no-op.
void qvel_free_secret_text(char** ppsz);
