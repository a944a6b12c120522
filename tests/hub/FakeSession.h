#pragma once
// A session as the registries see it: they only keep and compare the pointer, never read what was
// written to it.
#include "state/Client.h"
#include "tests/support/RecordingSession.h"

namespace hubtest {

inline Processor::SessionPtr NewSession()
{
    return zvtest::RecordingSession::Counting();
}

}  // namespace hubtest
