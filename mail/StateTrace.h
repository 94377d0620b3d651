// A debug hook that sees every change of a mail client's busy state, by
// name. It is the thread's own (the clients run on the thread that owns
// them) and separate from OnDisplay, whose lines belong to the protocol.
#pragma once

#include <functional>
#include <string_view>

#include "platform/Classes.h"

namespace tarvo {

/// Client is the POP3 or SMTP client whose State changed from From to To
/// ("pop3Ready", "smtpWaitingResponse", ...).
using TMailStateTrace = std::function<void(TObject *Client, std::string_view From, std::string_view To)>;

/// Installs the calling thread's hook (an empty one removes it).
void SetMailStateTrace(TMailStateTrace Trace);

} // namespace tarvo
