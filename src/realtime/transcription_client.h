// Settings of the WebSocket client that carries a transcription session, as
// the window and the headless transcriber use it.
#pragma once

namespace wpk {

class TwpkWebSocketClient;

// Port 443 with TLS, no time-outs, the realtime request path, buffered
// fragments, queued delivery to the main thread, and the service's
// certificate verified (chain to a trusted authority and the host name)
// because the handshake carries the API key.  Heartbeat, watchdog, proxy,
// throttle, load balancer, authentication, queues and the traffic log off.
void wpkApplyTranscriptionClientSettings(TwpkWebSocketClient& aClient);

}  // namespace wpk
