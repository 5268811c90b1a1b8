#pragma once
// Whether the calling thread is one of a client's own threads (audio or notification): calls
// that would start, join or free that thread are refused there, as it would wait for itself
// or lose the ground under its feet.

#include "zavo/zavo_client.h"

namespace zavo::client {

enum class OwnThread { None, Audio, Notification };

// Called first thing on each of the client's threads.
void markOwnThread(const ZavoClient* client, OwnThread kind);
bool onOwnThread(const ZavoClient* client);
bool onAudioThread(const ZavoClient* client);

}  // namespace zavo::client
