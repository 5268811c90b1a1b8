/*
 * Keeps, per thread, the client and kind that the thread marked itself with, and answers whether
 * the caller is that client's own thread, or its audio thread.
 */
#include "client/own_thread.h"

namespace zavo::client {
namespace {

thread_local const ZavoClient* ownThreadClient = nullptr;
thread_local OwnThread ownThreadKind = OwnThread::None;

}  // namespace

void markOwnThread(const ZavoClient* client, OwnThread kind) {
    ownThreadClient = client;
    ownThreadKind = kind;
}

bool onOwnThread(const ZavoClient* client) {
    // Either kind matches here; only onAudioThread also checks the kind.
    return ownThreadClient == client;
}

bool onAudioThread(const ZavoClient* client) {
    return ownThreadClient == client && ownThreadKind == OwnThread::Audio;
}

}  // namespace zavo::client
