// What the Diffie-Hellman mechanisms (QX2, LDAP, JWT) accept from a
// gateway, and the two settings that loosen it for an old gateway. Both
// are read from the environment at each use, so a host can change them
// between logons; the library never writes them.
#pragma once

#include <cstdint>

// QXGSS_ALLOW_LEGACY_DH_GROUPS=1: a gateway's group shorter than 2048 bits
// is taken (never when it answered with four QOPs, which name the 2048-bit
// group).
bool gssp_legacy_dh_groups_allowed();

// QXGSS_ALLOW_SHARED_NONCE_MODES=1: the cipher suites this side offers
// include CCM and GCM96, whose nonce leaves out the header's direction
// byte, so that a wrap of each side at the same sequence number shares
// key and nonce.
bool gssp_shared_nonce_modes_allowed();

inline constexpr std::uint32_t GSSP_MIN_DH_PRIME_BITS = 2048;

// The shortest prime a gateway may send: the shortest the configuration
// lists (nConfiguredBits, 0 when it lists none), and 2048 bits unless the
// legacy groups are allowed and the gateway did not answer with four QOPs.
std::uint32_t gssp_min_peer_dh_bits(std::uint32_t nConfiguredBits, bool fFourQops);
