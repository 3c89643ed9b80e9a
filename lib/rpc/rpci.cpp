#include "lib/rpc/rpci.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kOpenError[] = "RpcCmd: Unable to open the communication channel";
constexpr char kSendError[] = "RpcCmd: Unable to send the RPCI command";
constexpr char kReceiveError[] = "RpcCmd: Unable to receive the result of the RPCI command";
constexpr char kFormatError[] = "RpcCmd: Invalid format for the result of the RPCI command";

// Trace points stay in the code; this build discards them and the optimiser drops the calls.
void trace(const char *format, ...) { (void)format; }

template <size_t N>
bool fail(const char (&text)[N], const char **reply, size_t *replyLength) {
    *reply = text;
    *replyLength = N - 1;
    return false;
}

// The open error text, cut to the buffer; a buffer of no bytes gets nothing.
void reportOpenFailure(char *resultBuffer, size_t resultSize) {
    if (resultBuffer == nullptr || resultSize == 0) {
        return;
    }
    size_t count = resultSize - 1 < sizeof kOpenError - 1 ? resultSize - 1 : sizeof kOpenError - 1;
    memcpy(resultBuffer, kOpenError, count);
    resultBuffer[count] = '\0';
}

char *copyReply(const char *reply, size_t replyLength) {
    char *copy = static_cast<char *>(malloc(replyLength + 1));
    if (copy != nullptr) {
        memcpy(copy, reply, replyLength);
        copy[replyLength] = '\0';
    }
    return copy;
}

}  // namespace

bool RpcCmd_Open(RpcCmd *rpcCmd, char *buffer, size_t capacity) {
    rpcCmd->isOpen = HostChannel_Open(kRpciProtocol, &rpcCmd->channel, buffer, capacity);
    if (!rpcCmd->isOpen) {
        trace("RpcCmd: couldn't open channel with RPCI protocol\n");
    }
    return rpcCmd->isOpen;
}

bool RpcCmd_Exchange(RpcCmd *rpcCmd, const char *request, size_t length, bool *rpcStatus,
                     const char **reply, size_t *replyLength) {
    if (!HostChannel_Send(&rpcCmd->channel, request, length)) {
        return fail(kSendError, reply, replyLength);
    }
    char *message = nullptr;
    size_t messageLength = 0;
    if (!HostChannel_Receive(&rpcCmd->channel, &message, &messageLength)) {
        return fail(kReceiveError, reply, replyLength);
    }
    // The length test comes first so that memcmp cannot read past a reply of 0 or 1 bytes. "1 ok"
    // gives status true and the reply "ok" of length 2; "0 " alone is valid, with an empty reply;
    // "10" is rejected.
    if (messageLength < 2 || (memcmp(message, "1 ", 2) != 0 && memcmp(message, "0 ", 2) != 0)) {
        return fail(kFormatError, reply, replyLength);
    }
    *rpcStatus = message[0] == '1';
    *reply = message + 2;
    *replyLength = messageLength - 2;
    return true;
}

bool RpcCmd_Close(RpcCmd *rpcCmd) {
    if (!rpcCmd->isOpen) {
        return true;
    }
    bool closed = HostChannel_Close(&rpcCmd->channel);
    if (!closed) {
        trace("RpcCmd: couldn't close channel\n");
    }
    // Cleared even when the close failed, so a second call returns true without touching the
    // channel again.
    rpcCmd->isOpen = false;
    return closed;
}

bool Rpci_RequestWithCopy(const char *request, size_t length, char *resultBuffer, size_t resultSize,
                          char **replyCopy, size_t *replyCopyLength) {
    trace("Rpci: Sending request='%s'\n", request);
    RpcCmd rpcCmd = {};
    if (!RpcCmd_Open(&rpcCmd, resultBuffer, resultSize)) {
        reportOpenFailure(resultBuffer, resultSize);
        if (replyCopy != nullptr) {
            *replyCopy = nullptr;
        }
        return false;
    }
    bool rpcStatus = false;
    const char *reply = nullptr;
    size_t replyLength = 0;
    bool status = RpcCmd_Exchange(&rpcCmd, request, length, &rpcStatus, &reply, &replyLength);
    trace("Rpci: Sent request='%s', reply='%s', len=%I64u, status=%d, rpcStatus=%d\n", request,
          reply, static_cast<unsigned long long>(replyLength), status, rpcStatus);
    // Copied before the close, which frees a channel-owned buffer that the reply points into.
    if (replyCopy != nullptr) {
        *replyCopy = copyReply(reply, replyLength);
        if (replyCopyLength != nullptr && *replyCopy != nullptr) {
            *replyCopyLength = replyLength;
        }
    }
    if (!RpcCmd_Close(&rpcCmd)) {
        if (replyCopy != nullptr) {
            free(*replyCopy);
            *replyCopy = nullptr;
        }
        trace("Rpci: unable to close the communication channel\n");
        return false;
    }
    return status && rpcStatus;
}

bool Rpci_Request(const char *request, size_t length, char *resultBuffer, size_t resultSize) {
    return Rpci_RequestWithCopy(request, length, resultBuffer, resultSize, nullptr, nullptr);
}
