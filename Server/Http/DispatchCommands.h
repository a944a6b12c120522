#pragma once
// The client command table (DispatchCommands.cpp): parses the record of a classified text and
// calls its hub operation, and says where each command runs. Internal to the dispatch.
#include <memory>
#include <string_view>

#include "Server/Http/FrontSettings.h"

class IWSSession;
namespace Processor {
class IProcessor;
}

// Where a client text of the given command type runs: a connect_request on the credential pool,
// which the session sends to the worker pool when the parsed request checks no password.
work_place client_command_place(int type);

// False for a command that must run even when its pool's queue is full (a logout: the session
// would otherwise stay registered and announced online).
bool client_command_refusable(int type);

// Handles one client text of the given command type; may throw (the caller logs).
void dispatch_client_command(Processor::IProcessor& hub, const std::shared_ptr<IWSSession>& session,
                             std::string_view text, int type);

// Answers a pool command that could not be queued (or lost its place in the line), or a logon that
// found no room: the command's error reply where it has one (a logon's result 9, busy; a join's
// result 6, busy, naming its conference; a chat batch's names the guids of its text); false when
// it has none (the caller logs the refusal).
bool answer_busy_command(IWSSession& session, int type, std::string_view text = {});

// Answers a command refused for what it is: only a logon (result 6) and a member action (refused),
// whose replies have a refusal of their own; false for every other command.
bool answer_refused_command(IWSSession& session, int type);
