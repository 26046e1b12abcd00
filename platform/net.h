// The network layer in one include: stream sockets and the TCP dial, the
// TLS client, and name resolution.
#pragma once

#include "platform/resolve.h"
#include "platform/socket.h"
#include "platform/tls.h"
