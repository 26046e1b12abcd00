// The qvel layer's own status values. Every qvel operation whose name ends
// in _f hands one of them (or the library's success code, or an algorithm
// layer minor code unchanged) to the calling mechanism's mapper, which
// turns it into that mechanism's minor status; values a mapper does not
// know pass through it unchanged.
#pragma once

#include <cstdint>

#include "qxgss/qxgss_status.h"

enum qvel_status_t : std::int32_t {
  QVEL_S_SUCCESS = 0,                      // success ("Successful")
  QVEL_S_NO_MEMORY = 1,                    // out of memory
  QVEL_S_UNEXPECTED_TOKEN = 2,             // token different from the expected one
  QVEL_S_BAD_HEADER = 3,                   // message header or trailer not proper
  QVEL_S_NULL_BUFFER = 4,                  // a required buffer descriptor is null
  QVEL_S_MIC_ERROR = 5,                    // error during MIC calculation
  QVEL_S_MEMORY_ACCESS = 6,                // memory could not be accessed
  QVEL_S_INVALID_INPUT = 7,                // the input is null or invalid
  QVEL_S_LOGON_SYNTAX = 8,                 // syntax error in the logon data
  QVEL_S_MULTIPLE_AUTHCID = 9,             // more than one authcid item
  QVEL_S_MULTIPLE_PASSWORD = 10,           // more than one password item
  QVEL_S_MULTIPLE_REALM = 11,              // more than one realm item
  QVEL_S_MULTIPLE_AUTHZID = 12,            // more than one authzid item
  QVEL_S_MULTIPLE_MECH = 13,               // more than one mech item
  QVEL_S_MULTIPLE_USER = 14,               // more than one user item
  QVEL_S_MULTIPLE_PROFILE = 15,            // more than one profile item
  QVEL_S_UNKNOWN_PROPERTY = 16,            // unknown property, bad keyless item, or Kerberos data with authcid/password
  QVEL_S_GUID_READ = 17,                   // the user's GUID could not be read from the directory
  QVEL_S_GUID_AUDIT_ID = 18,               // the user's GUID could not be turned into an audit-trail id
  QVEL_S_NOT_AUTHORIZED = 19,              // the directory user may not access the database
  QVEL_S_PROFILE_REQUIRED = 20,            // a profile item is required (several profiles are allowed)
  QVEL_S_PROFILE_NOT_AUTHORIZED = 21,      // not authorised to use the requested profile
  QVEL_S_USER_REQUIRED = 22,               // a user item is required (several users are allowed)
  QVEL_S_USER_NOT_AUTHORIZED = 23,         // not authorised to assume the requested user's identity
  QVEL_S_USERPROPS_TOO_SMALL = 24,         // the user-properties buffer is too small
  QVEL_S_MULTIPLE_USERPROPERTIES = 25,     // more than one userproperties item
  QVEL_S_MULTIPLE_TOKEN = 26,              // more than one token item
  QVEL_S_INVALID_ARGUMENT = 27,            // an argument was not valid
  QVEL_S_MULTIPLE_CRED = 29,               // more than one cred item
  // The same values under the names the protection layer uses.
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


// A mechanism's translation of a qvel status (or of a minor code the layer
// passes on unchanged) into its own minor status.
using qvel_status_mapper_f = OM_uint32 (*)(std::int32_t status);
