// The proxy core's configuration for one node probe: a SOCKS listener on
// loopback, guarded by a user and password, whose traffic can leave only
// through the node's outbound. Written with EncodeJSON (keys sorted).
//
// Pure functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/json_object.h"
#include "core/foundation/persisted.h"

namespace kestrune {

// The node's outbound, tagged "proxy". NO_COMPATIBLE_NODES unless the node is
// compatible and carries both TCP and UDP. With an address (numeric), the
// core dials it in place of the node's host, and the host still names the
// server to TLS and WebSocket where the node sets no name of its own: the
// core then needs no DNS to reach the node.
Result<JSONObject> CompileOutbound(const ProxyNode& node, std::string_view address = {});

// The whole probe configuration: port 1024 to 65535, user 1 to 255 and password
// 16 to 255 UTF-16 units, else INVALID_INPUT; CompileOutbound's error unchanged.
Result<JSONObject> CompileProbe(int port, std::string_view user, std::string_view password, const ProxyNode& node);

// Sets the key only when the text is present, also when it is empty. A text
// that is not valid UTF-8 goes in as the JSON string JSString makes of it.
void optionalMapString(JSONObject& object, std::string_view key, const std::optional<std::string>& value);

}  // namespace kestrune
