// The two document formats the stand-in core accepts: exactly the shapes that the client's
// sing-box and Xray document builders produce (tunnel, temporary check core, server test).
#pragma once

#include "schema.h"

namespace orvantix::stand_in {

enum class Role { SingBox, Xray };

const Schema& singbox_schema();
const Schema& xray_schema();

// Throws DocumentError at the first fault.
void validate(Role role, const Json& document);

}  // namespace orvantix::stand_in
