#pragma once
// How the process's heap gives memory back to the system.

namespace Common {

// Blocks of a megabyte or more (a big message being read, a request's body) are mapped on their
// own, so that their memory goes back to the system as soon as they are freed rather than staying
// with the heap after a burst. Work areas that each call of a hot path needs anew (a password
// check's 19 MiB) are kept by their thread instead (hub/logon/Passwords.cpp): mapped anew for each
// call they would be faulted in each time. Called once, first thing in main.
void MapBigBlocksOnTheirOwn();

}  // namespace Common
