// The message listener receives its events; scoring comes with message protection.
#include "dovaraze/messages/message_protection.hpp"

#include "host/models.hpp"

namespace dovaraze {

MessageProtection::MessageProtection(const Context& context) : context_(context) {}

host::Async<void> MessageProtection::on_message(host::MessagePtr) { co_return; }

}  // namespace dovaraze
