/*
 * Holds references to the three registries and reads the history database path once, when
 * constructed.
 */
#include "hub/IMManager.h"

#include "foundation/Config.h"

namespace Processor {

IMManager::IMManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users)
    : clients_(clients),
      conferences_(conferences),
      users_(users),
      history_db_(kiv::config::get_string("Db", "HistoryDb", "history.db"))
{
}

}  // namespace Processor
