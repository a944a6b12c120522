#pragma once
// Reading a message from a tree the caller owns: its strings are moved out instead of copied.
// For the list commands that parse a whole text themselves.
#include "protocol/Json.h"
#include "protocol/Message.h"

namespace Proto::detail {
// Message::Parse, leaving the object's strings empty.
bool ParseMessage(Message& message, JsonMap& obj);
}  // namespace Proto::detail
