// RPCI: a text command to the host and the host's result text, over one message channel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/rpc/channel.h"

// "RPCI" in little-endian byte order.
constexpr uint32_t kRpciProtocol = 0x49435052;

struct RpcCmd {
    HostChannel channel;  // the message channel; zeroed before the open
    bool isOpen;          // set by RpcCmd_Open, cleared by RpcCmd_Close
};

bool RpcCmd_Open(RpcCmd *rpcCmd, char *buffer, size_t capacity);
// On true *rpcStatus says whether the host answered "1 " and *reply is the text after the two
// bytes, inside the channel's buffer; on false *reply is a static error text. The reply and its
// length are written on every path.
bool RpcCmd_Exchange(RpcCmd *rpcCmd, const char *request, size_t length, bool *rpcStatus,
                     const char **reply, size_t *replyLength);
bool RpcCmd_Close(RpcCmd *rpcCmd);

// One whole request on its own channel. resultBuffer (or null and 0) is the channel's fixed receive
// buffer; replyCopy and replyCopyLength may be null. The caller frees *replyCopy.
// True only when the host answered "1 " and the channel closed cleanly.
bool Rpci_RequestWithCopy(const char *request, size_t length, char *resultBuffer, size_t resultSize,
                          char **replyCopy, size_t *replyCopyLength);
bool Rpci_Request(const char *request, size_t length, char *resultBuffer, size_t resultSize);
