#pragma once
// Load probes of components that this program carries itself (linked
// statically or written in-house). Each probe exercises the small core that
// its layer stands on and returns false when that core does not work; none
// touches the network or writes a file. The self-check calls them; the
// layers themselves keep them next to their code as they grow.
namespace tvl::main::probes {

// Object-storage client: request signing (HMAC-SHA1, Base64) of the upload
// of recognition audio.
bool oss_client();
// Object-storage SDK core: content digests (MD5, Base64) and request nonces.
bool oss_core();
// HTTP client of the Deepgram route: libcurl with TLS (https).
bool deepgram_http();
// Typed-record validation of Deepgram replies (JSON reading with kinds).
bool deepgram_records();
// WebSocket client of the Deepgram route: the opening handshake's accept key
// (SHA-1, Base64) per the WebSocket protocol.
bool deepgram_websocket();
// ffmpeg command-line builder (argument vectors and filter-graph escaping).
bool ffmpeg_builder();
// Dense numeric arrays (float buffers, accumulation).
bool dense_arrays();

}  // namespace tvl::main::probes
