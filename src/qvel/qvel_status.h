// The qvel layer's own statuses. Every qvel operation whose name ends in
// _f hands one of these (or an algorithm-layer minor code, unchanged) to
// the calling mechanism's mapper, which turns it into that mechanism's
// minor status; values outside a mechanism's table pass through.
#pragma once

#include <cstdint>

#include "qxgss/qxgss_status.h"

enum qvel_status_t : std::int32_t {
  QVEL_SUCCESS = 0,
  QVEL_NO_MEMORY = 1,
  QVEL_TOKEN_UNEXPECTED = 2,         // token different from the expected one
  QVEL_HEADER_NOT_PROPER = 3,        // message header or trailer not proper
  QVEL_NULL_BUFFER_DESC = 4,         // a required buffer descriptor is null
  QVEL_MIC_ERROR = 5,                // error during MIC calculation
  QVEL_MEMORY_INACCESSIBLE = 6,
  QVEL_INVALID_INPUT = 7,            // the input is null or invalid
  QVEL_LOGDATA_SYNTAX = 8,
  QVEL_DUP_AUTHCID = 9,
  QVEL_DUP_PASSWORD = 10,
  QVEL_DUP_REALM = 11,
  QVEL_DUP_AUTHZID = 12,
  QVEL_DUP_MECH = 13,
  QVEL_DUP_USER = 14,
  QVEL_DUP_PROFILE = 15,
  QVEL_UNKNOWN_PROPERTY = 16,
  QVEL_GUID_NOT_READ = 17,
  QVEL_GUID_NOT_AUDIT_ID = 18,
  QVEL_USER_NOT_AUTHORIZED = 19,
  QVEL_PROFILE_REQUIRED = 20,
  QVEL_PROFILE_NOT_AUTHORIZED = 21,
  QVEL_USER_REQUIRED = 22,
  QVEL_IDENTITY_NOT_AUTHORIZED = 23,
  QVEL_USERPROPS_TOO_SMALL = 24,
  QVEL_DUP_USERPROPERTIES = 25,
  QVEL_DUP_TOKEN = 26,
  QVEL_ARGUMENT_NOT_VALID = 27,
  QVEL_DUP_CRED = 29,
};

// A mechanism's translation of a qvel status (or an algorithm-layer code)
// into its own minor status.
typedef OM_uint32 (*qvel_status_mapper_f)(std::int32_t status);
